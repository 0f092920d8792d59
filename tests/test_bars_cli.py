"""Candles where they leave the library: the async source with its clock,
python -m pelora --bars against the local feed, python -m pelora.recording
--bars, and bar files of the Parquet sink."""

import asyncio
import csv
import io
import json
import os
import pty
import subprocess
import sys
import threading
import time
from datetime import UTC, datetime

import pytest

from pelora import bars, wire
from pelora.bars import Bars
from pelora.recording import record_line
from tests.support.processes import finish, read_terminal
from tests.test_bars import EXPECTED, MIDNIGHT, QUOTES
from tests.test_cli import cli, subscribed


async def _quotes(items, error=None):
    for item in items:
        await asyncio.sleep(0)
        yield item
    if error is not None:
        raise error


def _counting_tasks(loop):
    made = []

    def factory(loop, coro, **kwargs):
        made.append(coro)
        return asyncio.Task(coro, loop=loop, **kwargs)
    loop.set_task_factory(factory)
    return made


def test_a_clocked_async_source_makes_no_task_per_quote():
    many = QUOTES * 200  # the same minutes again: late after the first pass, but read

    async def main():
        made = _counting_tasks(asyncio.get_running_loop())
        got = [b async for b in Bars("1m").afeed(_quotes(many), clock=lambda: MIDNIGHT - 3600.0)]
        return got, len(made)
    got, tasks = asyncio.run(main())
    assert got == list(bars.from_quotes(many, "1m"))
    assert tasks <= 2  # main, and the one that reads the source


@pytest.mark.parametrize("delay", [None, 1.0], ids=["no-clock", "clock"])
def test_an_async_source_that_fails_raises_its_error_after_its_bars(delay):
    async def main():
        got = []
        with pytest.raises(ConnectionResetError, match="gone"):
            async for bar in Bars("1m").afeed(_quotes(QUOTES[:5], ConnectionResetError("gone")),
                                              delay=delay, clock=lambda: MIDNIGHT - 3600.0):
                got.append(bar)
        return got
    assert asyncio.run(main()) == list(bars.from_quotes(QUOTES[:5], "1m"))[:2]


def test_a_slow_consumer_leaves_the_quotes_unread():
    # The reader stops once it has made a bar the consumer has not taken.
    read = []

    async def source():
        for q in QUOTES:
            read.append(q)
            yield q

    async def main():
        feed = Bars("1m").afeed(source(), clock=lambda: MIDNIGHT - 3600.0)
        first = await anext(feed)
        for _ in range(20):
            await asyncio.sleep(0)
        held = len(read)
        await feed.aclose()
        return first, held
    first, held = asyncio.run(main())
    assert first == bars.from_quotes(QUOTES, "1m").__next__()
    assert held < len(QUOTES)


# --- python -m pelora --bars, against the local feed ------------------------

def _iso(start):
    return datetime.fromtimestamp(start, UTC).isoformat().replace("+00:00", "Z")


def _run(feed, *args, symbols=("AAPL", "MSFT"), push=(), **kwargs):
    """The command with ``args``, ``push`` sent once it has subscribed:
    (exit status, stdout, stderr)."""
    proc = cli(*args, *symbols, **kwargs)
    subscribed(feed, proc, list(symbols))
    for fields in push:
        feed.push(wire.encode(fields), fields["id"])
    return finish(proc)


def _live_quotes():
    """Quotes of this second for two symbols, after a snapshot days old:
    (quotes, the bars' start)."""
    now = time.time()
    ms = int(now * 1000)
    return [{"id": "AAPL", "price": 9.0, "time": ms - 3 * 86_400_000, "dayVolume": 10},
            {"id": "AAPL", "price": 542.02704, "time": ms, "dayVolume": 500},
            {"id": "AAPL", "price": 543.5, "time": ms, "dayVolume": 530},
            {"id": "AAPL", "price": 541.25, "time": ms, "dayVolume": 531},
            {"id": "MSFT", "price": 0.1, "time": ms, "lastSize": 7}], int(now)


def test_json_lines_are_bars_closed_by_the_clock(feed):
    # No quote after them: the clock ends the second, the delay, and both bars.
    pushed, start = _live_quotes()
    rc, out, err = _run(feed, "--bars", "1s", "--count", 2, push=pushed)
    assert rc == 0, err
    got = sorted(out.splitlines())
    assert got == sorted([
        f'{{"symbol": "AAPL", "start": "{_iso(start)}", "open": 542.02704, "high": 543.5, '
        f'"low": 541.25, "close": 541.25, "volume": 31}}',
        f'{{"symbol": "MSFT", "start": "{_iso(start)}", "open": 0.1, "high": 0.1, "low": 0.1, '
        f'"close": 0.1, "volume": 7}}'])
    assert [list(json.loads(line)) for line in got] == [list(bars.JSON_FIELDS)] * 2


def test_running_bars_follow_each_quote_then_the_bar_closes(feed):
    pushed, start = _live_quotes()
    aapl = [q for q in pushed if q["id"] == "AAPL"][1:]
    rc, out, err = _run(feed, "--json", "--bars", "1s", "--bars-running", "--count", 4,
                        symbols=["AAPL"], push=aapl)
    assert rc == 0, err
    got = [json.loads(line) for line in out.splitlines()]
    assert [(b["start"], b["open"], b["high"], b["low"], b["close"], b["volume"]) for b in got] \
        == [(_iso(start), 542.02704, 542.02704, 542.02704, 542.02704, 0),
            (_iso(start), 542.02704, 543.5, 542.02704, 543.5, 30),
            (_iso(start), 542.02704, 543.5, 541.25, 541.25, 31),
            (_iso(start), 542.02704, 543.5, 541.25, 541.25, 31)]  # the closed one


def test_the_end_of_a_run_gives_the_open_bars_and_says_how_many_arrived(feed):
    pushed, start = _live_quotes()
    rc, out, err = _run(feed, "--bars", "1h", "--count", 3, "--duration", 1.5, push=pushed)
    assert rc == 0, err
    assert sorted(json.loads(line)["symbol"] for line in out.splitlines()) == ["AAPL", "MSFT"]
    assert {json.loads(line)["start"] for line in out.splitlines()} == {_iso(start // 3600 * 3600)}
    assert err.splitlines() == ["python -m pelora: 2 of 3 bars arrived"]


def test_a_terminal_gets_a_table_of_the_latest_bars(feed):
    pushed, _ = _live_quotes()
    master, slave = pty.openpty()
    chunks = []
    reader = threading.Thread(target=lambda: read_terminal(master, chunks), daemon=True)
    reader.start()
    rc, _, err = _run(feed, "--bars", "1s", "--count", 2, push=pushed, stdout=slave,
                      env=dict(os.environ, COLUMNS="120", LINES="30"))
    os.close(slave)
    reader.join(10)
    screen = b"".join(chunks).decode("utf-8", "replace")
    assert rc == 0, err
    assert "start (UTC)" in screen and "542.02704" in screen and "541.25" in screen, screen
    assert "{" not in screen


@pytest.mark.parametrize("args,named", [
    (["--bars", "7m"], "'7m'"), (["--bars", "1x"], "'1x'"), (["--bars", "0s"], "'0s'"),
    (["--bars", ""], "''"), (["--bars", "1 m"], "'1 m'"), (["--bars-running"], "--bars"),
    (["--bars", "1m", "--publish", "redis://127.0.0.1:1/0"], "--publish"),
], ids=["not-dividing-a-day", "unknown-unit", "zero", "empty", "space", "running-alone",
        "with-publish"])
def test_bad_bar_options_exit_2_with_one_line_naming_them(args, named):
    rc, out, err = finish(cli(*args, "AAPL"))
    assert (rc, out) == (2, "")
    assert len(err.splitlines()) == 1 and err.startswith("python -m pelora: error: "), err
    assert named in err, err


# --- python -m pelora.recording --bars ---------------------------------------

@pytest.fixture
def recording(tmp_path):
    """QUOTES as recorded, each received a tenth of a second after its time,
    with a frame that does not decode."""
    path = tmp_path / "frames.jsonl"
    lines = [record_line("text", wire.envelope(wire.encode(q)), q["time"] / 1000 + 0.1)
             for q in QUOTES]
    lines.insert(2, record_line("text", b'{"type":"pricing","message":"%%%"}', MIDNIGHT - 100))
    path.write_text("".join(lines), encoding="utf-8")
    return path


BAR_PRICES = ("open", "high", "low", "close")


def _bar_fields(bar):
    return {"symbol": bar.symbol, "start": _iso(bar.start), "open": bar.open, "high": bar.high,
            "low": bar.low, "close": bar.close, "volume": bar.volume}


@pytest.mark.parametrize("to", ["jsonl", "csv"])
def test_a_recording_becomes_bars(recording, to):
    done = subprocess.run([sys.executable, "-m", "pelora.recording", recording, "--bars", "1m",
                           "--to", to], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    expected = [_bar_fields(bar) for bar in EXPECTED]
    if to == "jsonl":
        assert [json.loads(line) for line in done.stdout.splitlines()] == expected
    else:
        rows = list(csv.DictReader(io.StringIO(done.stdout)))
        assert [{k: float(v) if k in BAR_PRICES else int(v) if k == "volume" else v
                 for k, v in row.items()} for row in rows] == expected
    assert "frame 3 not decoded" in done.stderr
    assert done.stderr.splitlines()[-1].endswith(": 4 bars written, 1 frames not decoded")



# --- bars into Parquet -------------------------------------------------------

def test_bars_go_to_parquet_bar_files_of_their_own_schema(feed, tmp_path):
    import pyarrow.parquet as pq
    from pelora.sinks import read_bars, read_parquet

    pushed, start = _live_quotes()
    directory = tmp_path / "pq"
    rc, out, err = _run(feed, "--bars", "1s", "--count", 2, "--parquet", directory, push=pushed)
    assert rc == 0, err
    (path,) = directory.glob("*.parquet")
    assert path.name.startswith("bars-")
    table = pq.read_table(path)
    assert table.schema.metadata[b"pelora.bars_schema_version"] == b"1"
    assert json.loads(table.schema.metadata[b"pelora.bars_schema"])["columns"][1] == \
        {"name": "start", "type": "timestamp[s, tz=UTC]"}
    rows = sorted(table.to_pylist(), key=lambda r: r["symbol"])
    assert [(r["symbol"], r["start"].timestamp(), r["open"], r["close"], r["volume"], r["quotes"],
             r["final"]) for r in rows] == [
        ("AAPL", start, 542.0270385742188, 541.25, 31, 3, True),
        ("MSFT", start, 0.10000000149011612, 0.10000000149011612, 7, 1, True)]
    # What the JSON lines showed, the files hold.
    assert sorted(json.loads(line)["symbol"] for line in out.splitlines()) == ["AAPL", "MSFT"]
    assert read_bars(directory).to_pylist() == table.to_pylist()
    assert read_parquet(directory).num_rows == 0  # a reader of quotes leaves bar files out


def test_a_bar_sink_and_a_quote_sink_share_a_directory(tmp_path):
    from pelora.sinks import BarParquetSink, ParquetSink, read_bars, read_parquet

    made = list(bars.from_quotes(QUOTES, "1m"))
    with BarParquetSink(tmp_path) as bar_sink, ParquetSink(tmp_path) as quote_sink:
        for bar in made:
            bar_sink.publish(bar)
        for q in QUOTES:
            quote_sink.publish(q)
    assert [tuple(r.values()) for r in read_bars(tmp_path).to_pylist()] == [
        (b.symbol, datetime.fromtimestamp(b.start, UTC), *b[2:]) for b in made]
    assert read_parquet(tmp_path, columns=["price"]).column("price").to_pylist() == \
        [q["price"] for q in QUOTES]
