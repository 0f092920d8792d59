"""Replay of recorded frames through the local feed: its schedule, its routing
by symbol, and the round trip from python -m pelora --record through
python -m pelora.feed --replay back into the client."""

import asyncio
import json
import math
import os
import signal
import random
import subprocess
import sys
import time

import orjson
import pytest
from websockets.asyncio.client import connect

from pelora import wire
from pelora.feed import replay_offsets
from pelora.recording import Recorded
from tests.support.oracle import oracle_dict, random_message
from tests.support.processes import finish
from tests.support.readback import reads_back

INF = math.inf


@pytest.mark.parametrize("times,speed,max_gap,offsets", [
    ([100.0, 100.5, 102.0], 1, 5, [0.0, 0.5, 2.0]),
    ([100.0, 100.5, 102.0], 4, 5, [0.0, 0.125, 0.5]),
    ([100.0, 101.0, 4000.0, 4000.5], 1, 5, [0.0, 1.0, 6.0, 6.5]),   # sessions appended later
    ([100.0, 99.0, 99.5], 1, 5, [0.0, 0.0, 0.5]),                   # the clock went back
    ([100.0, 100.5, 102.0], INF, 5, [0.0, 0.0, 0.0]),
    ([], 1, 5, []),
])
def test_replay_keeps_the_recorded_pace(times, speed, max_gap, offsets):
    assert replay_offsets(times, speed, max_gap) == pytest.approx(offsets)


def envelope(fields):
    return wire.envelope(wire.encode(fields))


def test_replay_goes_to_the_subscribers_of_each_symbol(feed):
    aapl = [envelope({"id": "AAPL", "price": p}) for p in (1.0, 2.0)]
    btc = envelope({"id": "BTC-USD", "price": 3.0})
    no_symbol = b'{"type":"pricing","message":"' + b"FQAAgD8=" + b'"}'  # a price, no id
    recording = [Recorded(0.0, "text", aapl[0]), Recorded(0.1, "text", btc),
                 Recorded(0.2, "text", no_symbol), Recorded(0.3, "close", b"\x03\xe8"),
                 Recorded(0.4, "text", aapl[1])]

    async def main():
        async with connect(feed.url, ping_interval=None) as a, \
                connect(feed.url, ping_interval=None) as b:
            await a.send(orjson.dumps({"subscribe": ["AAPL", "MSFT"]}).decode())
            await b.send(orjson.dumps({"subscribe": ["BTC-USD"]}).decode())
            await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL", "MSFT", "BTC-USD"})
            played = feed.start_replay(recording, speed=10)
            got_a = [(await a.recv()).encode() for _ in range(3)]
            got_b = [(await b.recv()).encode() for _ in range(2)]
            return played.result(5), got_a, got_b

    played, got_a, got_b = asyncio.run(asyncio.wait_for(main(), 20))
    assert played == 4
    assert got_a == [aapl[0], no_symbol, aapl[1]]
    assert got_b == [btc, no_symbol]


def cli(*args, env=None):
    return subprocess.Popen([sys.executable, "-m", *map(str, args)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def quotes_of(proc, timeout=30):
    """The JSON lines a command-line child printed, once it ended well."""
    rc, out, err = finish(proc, timeout)
    assert rc == 0, err
    return [json.loads(line) for line in out.splitlines()]


def test_recorded_frames_replay_into_the_same_dicts(feed, tls, tmp_path):
    symbols = ["AAPL", "BTC-USD", "AAPL270115C00200000"]
    rng = random.Random(11)
    sent = []
    for i in range(24):
        msg = random_message(rng)
        msg.id = symbols[i % 3]
        sent.append((msg.id, msg.SerializeToString(), oracle_dict(msg)))
    record = tmp_path / "frames.jsonl"

    recorder = cli("pelora", "--json", "--count", len(sent), "--record", record, *symbols)
    feed.wait_for(lambda: recorder.poll() is not None or feed.subscriptions() >= set(symbols),
                  timeout=20, what="the recorder's subscription")
    for symbol, pb, _ in sent:
        assert feed.push(pb, symbol) == 1
    first = quotes_of(recorder)

    # The recording played back by a feed of its own, at 50x.
    env_file = tmp_path / "feed.env"
    player = cli("pelora.feed", "--port", 0, "--tls-dir", tls.directory, "--env-file", env_file,
                 "--replay", record, "--speed", 50)
    try:
        deadline = time.monotonic() + 20
        while not env_file.exists() and player.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert env_file.exists(), player.communicate(timeout=5)
        env = dict(os.environ)
        for line in env_file.read_text().splitlines():
            name, _, value = line.removeprefix("export ").partition("=")
            env[name] = value
        second = quotes_of(cli("pelora", "--json", "--count", len(sent), *symbols, env=env))
    finally:
        player.terminate()
        player.wait(10)
    assert player.returncode == -signal.SIGTERM  # in order, then by the signal, as its default

    assert len(first) == len(second) == len(sent)
    for a, b, (_, _, expected) in zip(first, second, sent):
        assert reads_back(a, expected) and reads_back(b, expected), (a, b, expected)

