"""The sinks against real servers: the local feed, a real redis-server (a
fresh one per test, with its own data directory) and real Parquet files.
The command lines run as child processes."""

import asyncio
import contextlib
import datetime
import json
import logging
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from pelora import wire
from pelora.consume import quotes as stream_quotes
from pelora.feed import SyntheticQuotes
from pelora.recording import record_line
from pelora.sinks import ParquetSink, RedisStreamSink, read_parquet
from pelora.sinks.parquet import SCHEMA, quotes_of
from tests.support.oracle import oracle_dict, random_message
from tests.support.processes import finish
from tests.support.readback import reads_back
from tests.support.redisserver import RedisServer, free_port

PASSWORD = "s3cret-pass"


def run(module, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", module, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


@pytest.fixture
def redis_server(tmp_path):
    server = RedisServer(tmp_path / "redis").start()
    yield server
    server.stop()


def stream_seqs(server, key):
    """The "time" of every quote in the stream, in stream order."""
    with server.client() as c:
        return [json.loads(fields[b"quote"])["time"] for _, fields in c.xrange(key)]


def test_client_to_redis_to_consumer_and_to_parquet(feed, redis_server, tmp_path):
    feed.start_stream(rate=40, source=SyntheticQuotes(seed=5))
    started = time.time()
    client = run("pelora", "--json", "--count", 90, "--publish", redis_server.url,
                 "--stream-key", "t:quotes", "--maxlen", 0, "--parquet", tmp_path / "pq",
                 "AAPL", "BTC-USD", "^GSPC")
    rc, out, err = finish(client)
    assert rc == 0, err
    received = [json.loads(line) for line in out.splitlines()]
    assert len(received) == 90 and {q["id"] for q in received} == {"AAPL", "BTC-USD", "^GSPC"}

    reader = run("pelora.consume", redis_server.url, "--stream-key", "t:quotes", "--from-start",
                 "--json", "--count", 90)
    rc, out, err = finish(reader)
    assert rc == 0, err
    consumed = [json.loads(line) for line in out.splitlines()]
    assert len(consumed) == 90
    assert all(wire.same_quote(a, b) for a, b in zip(consumed, received))

    table = read_parquet(tmp_path / "pq")
    recorded = list(quotes_of(table))
    assert len(recorded) == 90
    arrived = [t.timestamp() for t in table.column("received").to_pylist()]
    assert started < arrived[0] and arrived == sorted(arrived) and arrived[-1] < time.time()
    # The sinks keep the client's dicts; the command line printed 32-bit fields shortest.
    assert all(reads_back(shown, kept) for kept, shown in zip(recorded, received))


def test_sigterm_leaves_every_received_quote_in_the_sinks(feed, redis_server, tmp_path):
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=8))
    client = run("pelora", "--json", "--publish", redis_server.url, "--parquet", tmp_path,
                 "AAPL", "MSFT")
    with redis_server.client() as c:
        feed.wait_for(lambda: client.poll() is not None or c.xlen("pelora:quotes") >= 25,
                      timeout=30, what="quotes in the stream")
    client.send_signal(signal.SIGTERM)
    rc, out, err = finish(client)
    assert rc == -signal.SIGTERM, err
    received = [json.loads(line) for line in out.splitlines()]
    with redis_server.client() as c:
        published = [json.loads(f[b"quote"]) for _, f in c.xrange("pelora:quotes")]
    recorded = list(quotes_of(read_parquet(tmp_path)))
    for got in (published, recorded):
        assert len(got) == len(received)
        assert all(reads_back(shown, kept) for kept, shown in zip(got, received))


def test_a_group_splits_the_stream_and_a_plain_reader_sees_all(redis_server):
    sent = [{"id": f"S{i % 3}", "time": i, "price": i / 4} for i in range(300)]

    async def take(iterator, into):
        async with contextlib.aclosing(iterator) as entries:
            async for quote in entries:
                into.append(quote)

    async def main():
        first, second, everything = [], [], []
        tasks = [asyncio.create_task(take(stream_quotes(
                     redis_server.url, "t:g", group="g", consumer=name, from_start=True, batch=7),
                     into)) for name, into in (("a", first), ("b", second))]
        tasks.append(asyncio.create_task(take(stream_quotes(redis_server.url, "t:g",
                                                            from_start=True), everything)))
        with RedisStreamSink(redis_server.url, "t:g", batch=20) as sink:
            for quote in sent:
                sink.publish(quote)
                if quote["time"] % 50 == 0:
                    await asyncio.sleep(0.01)
            end = time.monotonic() + 60
            while (len(first) + len(second) < 300 or len(everything) < 300) \
                    and time.monotonic() < end:
                await asyncio.sleep(0.02)
            await asyncio.sleep(0.2)  # nothing more comes
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return first, second, everything

    first, second, everything = asyncio.run(main())
    assert everything == sent
    assert first and second  # both members got work
    a, b = [q["time"] for q in first], [q["time"] for q in second]
    assert not set(a) & set(b)
    assert sorted(a + b) == list(range(300))
    assert a == sorted(a) and b == sorted(b)
    with redis_server.client() as c:  # everything acknowledged
        assert c.xpending("t:g", "g")["pending"] == 0

    # A reader that stops after --count acknowledges just what it showed.
    rc, out, err = finish(run("pelora.consume", redis_server.url, "--stream-key", "t:g",
                              "--group", "g2", "--from-start", "--json", "--count", 100))
    assert rc == 0, err
    assert [json.loads(line) for line in out.splitlines()] == sent[:100]
    with redis_server.client() as c:
        shown = {entry_id for entry_id, _ in c.xrange("t:g", count=100)}
        pending = {p["message_id"] for p in c.xpending_range("t:g", "g2", "-", "+", 1000)}
        assert not shown & pending


def test_a_group_reader_with_a_symbol_filter_is_refused_and_loses_nothing(redis_server):
    sent = [{"id": ["AAPL", "MSFT"][i % 2], "time": i} for i in range(40)]
    with RedisStreamSink(redis_server.url, "t:f", batch=8) as sink:
        for quote in sent:
            sink.publish(quote)
    common = [redis_server.url, "--stream-key", "t:f", "--group", "g", "--from-start", "--json"]
    filtered = run("pelora.consume", *common, "--consumer", "filtered", "AAPL")
    rc, out, err = finish(filtered)
    assert (rc, out) == (2, "")
    assert len(err.splitlines()) == 1 and "a consumer group hands each entry" in err, err

    async def refused():
        with pytest.raises(ValueError, match="a consumer group hands each entry"):
            async for _ in stream_quotes(redis_server.url, "t:f", group="g", consumer="x",
                                         symbols=["AAPL"]):
                pass
    asyncio.run(refused())

    # The group's one reader gets every entry, and nothing is left pending.
    rc, out, err = finish(run("pelora.consume", *common, "--consumer", "plain", "--count", 40))
    assert rc == 0, err
    assert [json.loads(line) for line in out.splitlines()] == sent
    with redis_server.client() as c:
        assert c.xpending("t:f", "g")["pending"] == 0
        assert [g["consumers"] for g in c.xinfo_groups("t:f")] == [1]  # the refused one never read


@pytest.mark.parametrize("case", ["redis-refuses", "redis-stalls", "disk-full"])
def test_quotes_a_sink_did_not_write_fail_the_run_and_are_counted(feed, redis_server, request,
                                                                    case):
    if case == "disk-full":
        directory = request.getfixturevalue("full_disk")
        args, where = ["--parquet", directory], f"Parquet files in {directory}"
    else:
        args, where = ["--publish", redis_server.url], \
            f"the Redis stream pelora:quotes at {redis_server.url}"
    if case == "redis-refuses":
        with redis_server.client() as c:
            c.config_set("maxmemory-policy", "noeviction")
            c.config_set("maxmemory", 1)
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=9))
    started = time.monotonic()
    proc = run("pelora", "--json", "--duration", 3, *args, "AAPL")
    try:
        if case == "redis-stalls":
            with redis_server.client() as c:
                feed.wait_for(lambda: proc.poll() is not None or c.xlen("pelora:quotes") >= 10,
                              timeout=30, what="quotes in the stream")
            redis_server.proc.send_signal(signal.SIGSTOP)
        rc, out, err = finish(proc)
    finally:
        if case == "redis-stalls":
            redis_server.proc.send_signal(signal.SIGCONT)
    # The run, then at most the stated close time (5 s) and a little.
    assert time.monotonic() - started < 3 + 5 + 3, err
    assert rc == 1, err
    shown = len(out.splitlines())
    last = re.fullmatch(rf"python -m pelora: (\d+) quotes not written to {re.escape(where)}",
                        err.splitlines()[-1])
    assert last, err
    lost = int(last[1])
    assert 0 < lost <= shown
    assert lost == shown or case == "redis-stalls"
    assert "Traceback" not in err, err


@pytest.mark.parametrize("bound,kill", [(100_000, False), (100_000, True), (50, False)],
                         ids=["bound-covers-gap", "killed-mid-batch", "small-bound"])
def test_publishing_survives_a_redis_restart(redis_server, caplog, bound, kill):
    caplog.set_level(logging.WARNING, "pelora.sinks")
    sink = RedisStreamSink(redis_server.url, "t:restart", buffer=bound, batch=100).start()
    published = 0

    def publish_until(done, timeout=60):
        nonlocal published
        end = time.monotonic() + timeout
        while not done() and time.monotonic() < end:
            for _ in range(5):
                sink.publish({"id": "SEQ", "time": published})
                published += 1
            time.sleep(0.001)

    publish_until(lambda: sink.written >= 300)
    redis_server.stop(kill=kill)  # a kill may leave a batch written but unanswered
    down = time.monotonic()
    publish_until(lambda: time.monotonic() > down + 2.5)
    redis_server.start()
    before = sink.written
    publish_until(lambda: sink.written > before)  # the publisher is back
    last = published
    publish_until(lambda: published >= last + 200)
    sink.close(timeout=30)

    seqs = stream_seqs(redis_server, "t:restart")
    assert "is back" in caplog.text
    assert sink.written == len(seqs) == published - sink.dropped
    assert seqs == sorted(set(seqs))  # in order, nothing twice
    if bound >= published:
        assert sink.dropped == 0 and seqs == list(range(published))
    else:
        assert sink.dropped > 0
        # The newest were kept: everything published after the outage is there.
        assert seqs[-200:] == list(range(published - 200, published))


def test_parquet_keeps_every_field_type_and_value(tmp_path):
    rng = random.Random(11)
    sent = [oracle_dict(random_message(rng)) for _ in range(120)] + [{}]
    with ParquetSink(tmp_path, roll_rows=50) as sink:
        for quote in sent:
            sink.publish(quote)
    assert len(sink.files) == 3 and sink.written == len(sent) and sink.dropped == 0
    table = read_parquet(tmp_path)
    assert table.schema == SCHEMA
    assert str(table.schema.field("quoteType").type) == "int32"
    assert str(table.schema.field("dayVolume").type) == "int64"
    assert str(table.schema.field("price").type) == "double"
    assert str(table.schema.field("indices").type) == "list<item: string>"
    assert table.column("id").null_count == sum("id" not in q for q in sent)
    back = list(quotes_of(table))
    assert len(back) == len(sent)
    assert all(wire.same_quote(a, b) for a, b in zip(back, sent))


def test_analysts_read_timestamps_and_nullable_integers_with_every_library(tmp_path):
    import duckdb
    import pandas
    import polars

    sent = [{"id": "AAPL", "time": 1_700_000_000_123, "price": 1.5, "dayVolume": 7,
             "quoteType": 8},
            {"id": "MSFT", "price": 2.5}]  # no time, no integers
    with ParquetSink(tmp_path, roll_seconds=3600) as sink:
        sink.publish(sent[0], 1_700_000_000.25)
        sink.publish(sent[1], 1_700_000_001.5)
    (path,) = sink.files
    meta = pq.read_schema(path).metadata
    assert meta[b"pelora.schema_version"] == b"2"
    assert {"name": "received", "type": "timestamp[us, tz=UTC]"} in \
        json.loads(meta[b"pelora.schema"])["columns"]
    utc = datetime.timezone.utc
    stamps = [datetime.datetime(2023, 11, 14, 22, 13, 20, 250000, tzinfo=utc),
              datetime.datetime(2023, 11, 14, 22, 13, 21, 500000, tzinfo=utc)]
    quote_time = datetime.datetime(2023, 11, 14, 22, 13, 20, 123000, tzinfo=utc)

    df = pandas.read_parquet(path)
    assert str(df["time"].dtype).endswith(", UTC]") and str(df["received"].dtype).endswith(", UTC]")
    assert (str(df["dayVolume"].dtype), str(df["quoteType"].dtype)) == ("Int64", "Int32")
    assert list(df["received"]) == stamps and df["time"][0] == quote_time
    assert pandas.isna(df["dayVolume"][1]) and df["dayVolume"][0] == 7

    frame = polars.read_parquet(path)
    assert frame.schema["time"] == polars.Datetime("ms", "UTC")
    assert frame.schema["received"] == polars.Datetime("us", "UTC")
    assert (frame.schema["dayVolume"], frame.schema["quoteType"]) == (polars.Int64, polars.Int32)
    assert frame["dayVolume"].to_list() == [7, None]

    types = dict(duckdb.sql(f"DESCRIBE SELECT * FROM '{path}'").fetchall()[i][:2]
                 for i in range(len(SCHEMA)))
    assert types["time"] == types["received"] == "TIMESTAMP WITH TIME ZONE"
    assert (types["dayVolume"], types["quoteType"]) == ("BIGINT", "INTEGER")
    assert duckdb.sql(f"SELECT epoch_ms(time), dayVolume FROM '{path}'").fetchall() == \
        [(1_700_000_000_123, 7), (None, None)]

    assert list(quotes_of(read_parquet(path))) == sent


def test_files_of_the_first_schema_still_read(tmp_path):
    first = pa.schema([pa.field("time", pa.int64()) if f.name == "time" else f
                       for f in SCHEMA if f.name != "received"])
    sent = [{"id": "AAPL", "time": 1_700_000_000_123, "dayVolume": 3}, {"id": "MSFT"}]
    pq.write_table(pa.Table.from_pylist(sent, schema=first), tmp_path / "quotes-20240101T000000-1-00001.parquet")
    with ParquetSink(tmp_path) as sink:
        sink.publish({"id": "SPY", "time": 5}, 1.0)
    table = read_parquet(tmp_path)
    assert table.schema == SCHEMA
    assert table.column("received").to_pylist()[:2] == [None, None]
    assert [q for q in quotes_of(table)] == [*sent, {"id": "SPY", "time": 5}]
    assert read_parquet(tmp_path, columns=["id", "time"]).column_names == ["id", "time"]


KILLED_RECORDER = textwrap.dedent("""
    import sys, time
    from pelora.sinks import ParquetSink
    sink = ParquetSink(sys.argv[1], roll_rows=40, roll_seconds=3600, buffer=10**7).start()
    i = 0
    while True:
        sink.publish({"id": "SEQ", "time": i, "price": i / 8})
        i += 1
        if i % 200 == 0:
            time.sleep(0.001)
""")


def test_a_killed_recorder_leaves_whole_files(tmp_path):
    proc = subprocess.Popen([sys.executable, "-c", KILLED_RECORDER, str(tmp_path)])
    try:
        end = time.monotonic() + 60
        while len(list(tmp_path.glob("*.parquet"))) < 20 and time.monotonic() < end:
            time.sleep(0.02)
        assert proc.poll() is None
        os.kill(proc.pid, signal.SIGKILL)  # likely while a file is being written
    finally:
        proc.kill()
        proc.wait()
    seqs = read_parquet(tmp_path).column("time").cast(pa.int64()).to_pylist()
    assert len(seqs) >= 20 * 40 and len(seqs) % 40 == 0
    assert seqs == list(range(len(seqs)))


SHARED_DIRECTORY_WRITER = textwrap.dedent("""
    import sys, threading
    from pelora.sinks import ParquetSink
    directory, process = sys.argv[1], int(sys.argv[2])
    sinks = [ParquetSink(directory, roll_rows=50, roll_seconds=3600, buffer=500).start()
             for _ in range(3)]
    go = threading.Barrier(len(sinks))

    def write(number, sink):
        go.wait()
        for i in range(500):
            sink.publish({"id": f"P{process}S{number}", "time": i})
        sink.close()

    threads = [threading.Thread(target=write, args=(n, s)) for n, s in enumerate(sinks)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(s.written == 500 and not s.dropped for s in sinks)
""")


def test_sinks_and_processes_sharing_a_directory_keep_every_file(tmp_path):
    procs = [subprocess.Popen([sys.executable, "-c", SHARED_DIRECTORY_WRITER, str(tmp_path),
                               str(n)], stderr=subprocess.PIPE, text=True) for n in range(3)]
    for proc in procs:
        rc, _, err = finish(proc, timeout=120)
        assert rc == 0, err
    # A second run into the same directory, in the same second, replaces nothing either.
    proc = subprocess.Popen([sys.executable, "-c", SHARED_DIRECTORY_WRITER, str(tmp_path), "3"],
                            stderr=subprocess.PIPE, text=True)
    rc, _, err = finish(proc, timeout=120)
    assert rc == 0, err
    rows = sorted((q["id"], q["time"]) for q in quotes_of(read_parquet(tmp_path)))
    assert rows == sorted((f"P{p}S{s}", i) for p in range(4) for s in range(3) for i in range(500))
    assert len(list(tmp_path.glob("*.parquet"))) == 4 * 3 * 10
    assert not list(tmp_path.glob(".*"))  # no partial file left behind


def test_a_program_that_never_closes_its_sink_still_writes_it(tmp_path):
    script = ("from pelora.sinks import ParquetSink\n"
              "sink = ParquetSink(__import__('sys').argv[1], roll_seconds=3600).start()\n"
              "for i in range(10): sink.publish({'id': 'A', 'time': i})\n")
    subprocess.run([sys.executable, "-c", script, str(tmp_path)], check=True, timeout=60)
    assert read_parquet(tmp_path).column("time").cast(pa.int64()).to_pylist() == list(range(10))


def test_a_recording_converts_through_the_client(tmp_path):
    rng = random.Random(4)
    sent = []
    with open(tmp_path / "rec.jsonl", "w") as rec:
        for i in range(60):
            msg = random_message(rng)
            msg.id = ["AAPL", "EURUSD=X", "^N225"][i % 3]
            sent.append(oracle_dict(msg))
            rec.write(record_line("text", wire.envelope(msg.SerializeToString()), 1000.0 + i))
            if i == 30:
                rec.write(record_line("text", b'{"type":"pricing","message":"%%%"}', 1000.0))
                rec.write(record_line("ping", b"", 1000.0))
    proc = run("pelora.sinks.parquet", tmp_path / "rec.jsonl", tmp_path / "pq")
    rc, out, err = finish(proc, timeout=120)
    assert rc == 0, err
    assert out.strip() == f"60 quotes into {tmp_path / 'pq'}; 1 frames not decoded"
    table = read_parquet(tmp_path / "pq")
    back = list(quotes_of(table))
    assert len(back) == 60
    assert all(wire.same_quote(a, b) for a, b in zip(back, sent))
    # Each quote with the receive time of its frame.
    assert [t.timestamp() for t in table.column("received").to_pylist()] == \
        [1000.0 + i for i in range(60)]


@pytest.fixture(scope="module")
def locked_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("locked"), password=PASSWORD).start()
    yield server
    server.stop()


@pytest.mark.parametrize("command", [["pelora", "--json", "--publish"], ["pelora.consume"]],
                         ids=["publish", "consume"])
@pytest.mark.parametrize("case,status,text", [
    ("localhost:6379", 2, "not a Redis URL"),
    ("redis://127.0.0.1:6379/zero", 2, "the database must be a number"),
    ("refused", 1, "connection refused"),
    ("wrong-password", 1, "refused the login"),
    ("no-password", 1, "refused the login"),
])
def test_bad_servers_give_one_line_and_a_failure_status(feed, locked_server, command, case,
                                                        status, text):
    url = {"refused": f"redis://127.0.0.1:{free_port()}/0",
           "wrong-password": f"redis://:wrong-{PASSWORD}@127.0.0.1:{locked_server.port}/0",
           "no-password": f"redis://127.0.0.1:{locked_server.port}/0"}.get(case, case)
    args = [*command, url] + (["AAPL"] if command[0] == "pelora" else [])
    rc, out, err = finish(run(*args), timeout=60)
    assert rc == status, err
    assert len(err.splitlines()) == 1 and text in err, err
    assert PASSWORD not in err
    assert not feed.connections  # the client never started
