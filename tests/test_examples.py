"""The programs in examples/, each run as a user runs it, against the local
feed for a few seconds."""

import json
import signal
import sqlite3
import subprocess
import sys
import threading
import typing
from pathlib import Path

import pytest

from pelora import Quote
from tests.support.processes import finish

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
