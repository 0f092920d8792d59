"""The programs in examples/, each run as a user runs it, against the local
feed for a few seconds."""

import contextlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import typing
import urllib.parse
from pathlib import Path

import httpx
import pytest
import websockets.exceptions
import websockets.sync.client

from pelora import Quote
from pelora.connections import shard
from tests.support.processes import finish
from tests.support.redisserver import RedisServer, free_port

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
SYMBOLS = ["AAPL", "BTC-USD"]
SECONDS = "4"


@pytest.fixture
def streaming(feed):
    feed.start_stream(rate=20)
    return feed


def run(name: str, *args: str, **popen: typing.Any) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(EXAMPLES / name), *args], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)


def first_lines(proc: subprocess.Popen, n: int, then_stderr: str | None = None) -> list[str]:
    """The first n lines of the program's output (and, with ``then_stderr``,
    its error output up to a line holding that text); a program that does not
    print them in time is killed."""
    watchdog = threading.Timer(60, proc.kill)
    watchdog.start()
    try:
        lines = [proc.stdout.readline() for _ in range(n)]
        while then_stderr is not None and then_stderr not in proc.stderr.readline():
            pass
        return lines
    finally:
        watchdog.cancel()


def test_callback_prints_quotes_until_ctrl_c(streaming):
    proc = run("callback.py", *SYMBOLS)
    lines = first_lines(proc, 3)
    proc.send_signal(signal.SIGINT)
    code, rest, err = finish(proc)
    assert code == 0, err
    assert "Traceback" not in err
    for line in lines:
        assert line.split()[0] in SYMBOLS, lines
    # The close frame went out before the process ended.
    streaming.wait_frames("close")


def test_threads_stores_quotes_from_worker_threads(streaming, tmp_path):
    db = tmp_path / "quotes.sqlite"
    code, out, err = finish(run("threads.py", "--seconds", SECONDS, "--db", str(db), *SYMBOLS),
                            timeout=60)
    assert code == 0, err
    stored = dict(sqlite3.connect(db).execute(
        "SELECT symbol, COUNT(*) FROM quotes GROUP BY symbol").fetchall())
    assert set(stored) == set(SYMBOLS) and all(stored.values()), stored
    assert out.splitlines() == [f"{s}: {n} quotes stored" for s, n in sorted(stored.items())]


def test_recorder_writes_one_json_line_per_quote(streaming, tmp_path):
    path = tmp_path / "quotes.jsonl"
    code, out, err = finish(run("recorder.py", "--seconds", SECONDS, "--out", str(path), *SYMBOLS),
                            timeout=60)
    assert code == 0, err
    records = [json.loads(line) for line in path.read_text().splitlines()]
    assert {r["quote"]["id"] for r in records} == set(SYMBOLS)
    assert all(isinstance(r["received"], float) and set(r["quote"]) <= set(Quote.__annotations__)
               for r in records)
    assert f"{len(records)} quotes recorded to {path}, 0 frames not decoded" in err
    assert "Connected to Yahoo" in err


def test_stream_async_runs_beside_its_own_task_and_ends_on_ctrl_c(streaming):
    proc = run("stream_async.py", *SYMBOLS)
    lines = first_lines(proc, 3, then_stderr="(still here)")
    proc.send_signal(signal.SIGINT)
    code, rest, err = finish(proc)
    assert code == 0 and "Traceback" not in err, err
    assert all(line.split()[0] in SYMBOLS for line in lines), lines
    (close,) = streaming.wait_frames("close")
    assert close.close_code == 1000


def test_stream_sync_counts_and_subscribes_from_a_thread(streaming):
    code, out, err = finish(run("stream_sync.py", "--count", "40", "--add", "ETH-USD", *SYMBOLS),
                            timeout=60)
    assert code == 0, err
    lines = out.splitlines()
    assert {line.split()[0] for line in lines[:-1]} <= {*SYMBOLS, "ETH-USD"}
    assert lines[-1].startswith("StreamStats(") and "delivered=40" in lines[-1]
    streaming.wait_frames("close")
    assert any(b"ETH-USD" in f.payload for f in streaming.frames("text"))


# ------------------------------------------------------------------ one hub, many web clients

def wait_serving(proc: subprocess.Popen, base: str) -> httpx.Client:
    """A client of the service once it answers; a service that ends first
    fails the test with its error output."""
    client = httpx.Client(base_url=base, timeout=10)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            pytest.fail(f"the service ended: {proc.communicate()[1]}")
        try:
            if client.get("/stats").status_code == 200:
                return client
        except httpx.TransportError:
            pass
        time.sleep(0.1)
    proc.kill()
    pytest.fail("the service did not answer")


def sse_quotes(lines: typing.Iterator[str], n: int) -> list[dict]:
    """The next n quotes of an event stream's lines (one iterator per
    stream: httpx closes the response when its iterator is dropped)."""
    quotes = []
    for line in lines:
        if line.startswith("data: "):
            quotes.append(json.loads(line[len("data: "):]))
            if len(quotes) == n:
                return quotes
    raise AssertionError(f"the event stream ended after {len(quotes)} quotes")


@pytest.fixture
def web_service(streaming):
    port = free_port()
    proc = run("web_service.py", "--port", str(port), *SYMBOLS)
    try:
        yield proc, wait_serving(proc, f"http://127.0.0.1:{port}"), port
    finally:
        proc.kill()
        proc.wait()


CLIENT_SYMBOLS = [["AAPL"], ["MSFT", "AAPL"], ["ETH-USD", "MSFT"], ["NVDA"]]


def test_web_service_serves_many_clients_over_one_set_of_connections(streaming, web_service):
    proc, http, port = web_service
    with contextlib.ExitStack() as clients:
        streams = [clients.enter_context(http.stream("GET", "/quotes",
                                                     params={"symbols": ",".join(wanted)}))
                   for wanted in CLIENT_SYMBOLS]
        lines = [response.iter_lines() for response in streams]
        socket = clients.enter_context(websockets.sync.client.connect(
            f"ws://127.0.0.1:{port}/ws?symbols=BTC-USD,NVDA"))
        for wanted, response, events in zip(CLIENT_SYMBOLS, streams, lines):
            assert response.headers["content-type"].startswith("text/event-stream")
            assert {q["id"] for q in sse_quotes(events, 5)} <= set(wanted)
        assert {json.loads(socket.recv(10))["id"] for _ in range(5)} <= {"BTC-USD", "NVDA"}
        stats = http.get("/stats").json()
        union = sorted({*SYMBOLS, *(s for wanted in CLIENT_SYMBOLS for s in wanted)})
        # The service's own consumer, four event streams and the socket.
        assert stats == {"consumers": 6, "symbols": union, "connections": 1, "connected": True}
        assert streaming.connections == 1 and streaming.subscriptions() == set(union)
    # Each client that went away has left the hub, and its symbols the feed.
    streaming.wait_for(lambda: streaming.subscriptions() == set(SYMBOLS), timeout=30,
                       what="the clients' symbols unsubscribed")
    assert http.get("/stats").json()["consumers"] == 1
    latest = http.get("/latest").json()
    assert set(latest) == set(SYMBOLS) and all(q["id"] == s for s, q in latest.items())


@pytest.mark.parametrize("symbols,says", [
    (",".join(f"S{i}" for i in range(51)), "at most 50 symbols per client, not 51"),
    ("AAPL,a b", "symbols[1] has whitespace or a control character: 'a b'"),
    ("", "symbols[0] is empty"),
], ids=["too-many", "whitespace", "empty"])
def test_web_service_refuses_bad_symbols_with_one_clear_error(web_service, symbols, says):
    proc, http, port = web_service
    response = http.get("/quotes", params={"symbols": symbols})
    assert (response.status_code, response.text) == (400, says + "\n")
    query = urllib.parse.urlencode({"symbols": symbols})
    with websockets.sync.client.connect(f"ws://127.0.0.1:{port}/ws?{query}") as socket:
        with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
            socket.recv(10)
    assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (1008, says)
    assert http.get("/stats").json()["consumers"] == 1


def test_web_service_ends_open_streams_on_sigterm(streaming, web_service):
    proc, http, port = web_service
    with http.stream("GET", "/quotes", params={"symbols": "MSFT"}) as response:
        events = response.iter_lines()
        sse_quotes(events, 2)
        proc.send_signal(signal.SIGTERM)
        # The stream ends (the hub has closed), so the server can stop.
        with pytest.raises(AssertionError, match="the event stream ended"):
            sse_quotes(events, 10_000)
    code, out, err = finish(proc)
    assert code == -signal.SIGTERM and "Traceback" not in err, err
    (close,) = streaming.wait_frames("close")
    assert close.close_code == 1000


# ------------------------------------------------------------------ candles to pandas

def notebook_run(interval: str, seconds: str) -> list[str]:
    """The candles example cell by cell in one namespace, as a notebook runs
    it (no command line: the settings cell's values, then ours)."""
    text = (EXAMPLES / "candles.py").read_text(encoding="utf-8")
    cells = ["# %%" + cell for cell in text.split("\n# %%")[1:]]
    settings = f"symbols = {SYMBOLS!r}; interval = {interval!r}; seconds = {seconds}"
    code = ("namespace = {'__name__': 'notebook'}\n"
            f"for cell in {[cells[0], settings, *cells[1:]]!r}:\n"
            "    exec(compile(cell, 'cell', 'exec'), namespace)\n")
    return [sys.executable, "-c", code]


@pytest.mark.parametrize("form", ["script", "cells"])
def test_candles_become_a_dataframe(streaming, form):
    argv = (notebook_run("1s", SECONDS) if form == "cells" else
            [sys.executable, str(EXAMPLES / "candles.py"), "--interval", "1s",
             "--seconds", SECONDS, *SYMBOLS])
    code, out, err = finish(subprocess.Popen(argv, text=True, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE), timeout=60)
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0].split() == ["symbol", "start", "open", "high", "low", "close", "volume",
                                "quotes", "final"]
    pivot = next(n for n, line in enumerate(lines) if n and line.split()[0] == "symbol")
    rows = [line.split() for line in lines[1:pivot]]
    assert rows and f"{len(rows)} bars, 0 late quotes left out" in err
    for symbol, day, clock, o, h, l, c, volume, quotes, final in rows:
        assert symbol in SYMBOLS and final == "True" and int(quotes) >= 1 and int(volume) >= 0
        assert float(l) <= min(float(o), float(c)) <= max(float(o), float(c)) <= float(h)
    for symbol in SYMBOLS:
        starts = [f"{r[1]} {r[2]}" for r in rows if r[0] == symbol]
        assert starts and starts == sorted(set(starts)), starts
    # The closes pivoted: a column per symbol.
    assert lines[pivot].split() == ["symbol", *sorted(SYMBOLS)]


def test_candles_refuse_a_bad_interval_before_connecting(feed):
    code, out, err = finish(run("candles.py", "--interval", "7m", *SYMBOLS))
    assert code == 2 and "interval '7m' does not divide a day evenly" in err, err
    assert feed.connections == 0 and not feed.handshakes


# ------------------------------------------------------------------ two collectors, one Redis stream

COLLECTED = ["AAPL", "MSFT", "NVDA", "BTC-USD", "ETH-USD", "SPY"]


def test_two_collectors_share_one_redis_stream(streaming, tmp_path):
    server = RedisServer(tmp_path / "redis", persist=False).start()
    try:
        collectors = subprocess.Popen(
            [str(EXAMPLES / "redis" / "collectors.sh"), server.url, *COLLECTED], text=True,
            stderr=subprocess.PIPE, cwd=tmp_path, env=dict(os.environ, PYTHON=sys.executable))
        # Each collector on a connection of its own, holding its shard and the
        # connection's canary (BTC-USD, which shard 2 also collects).
        shards = {frozenset(shard(COLLECTED, k, 2)) | {"BTC-USD"} for k in (1, 2)}
        streaming.wait_for(lambda: {streaming.subscriptions(c) for c in streaming.connection_ids()}
                           == shards, timeout=60, what="a connection per shard")
        code, out, err = finish(run("redis/reader.py", "--count", "60", "--from-start",
                                    server.url, *COLLECTED), timeout=60)
        assert code == 0, err
        counts = {line.split()[0]: line.split() for line in out.splitlines()}
        assert set(counts) == set(COLLECTED), out
        for symbol, (_, _, k, n, *_rest) in counts.items():
            assert symbol in shard(COLLECTED, int(k), 2) and int(n) > 0, out
        collectors.send_signal(signal.SIGTERM)
        code, _, err = finish(collectors)
        assert code == 0 and "Traceback" not in err, err
        assert len(streaming.wait_frames("close", 2)) == 2
        for k in (1, 2):
            written = [json.loads(line)["id"]
                       for line in (tmp_path / f"collector-{k}.jsonl").read_text().splitlines()]
            assert written and set(written) <= set(shard(COLLECTED, k, 2))
    finally:
        server.stop()
