"""Text the server chooses (close reasons, handshake answers, quote strings)
never forges a log line, drives the terminal or turns into rich markup: what
pelora logs and prints has control characters escaped, one event per line,
and the rest of the text as it came."""

from __future__ import annotations

import json
import os
import pty
import subprocess
import sys
import threading

import pytest

from tests.support.netclient import PREFIX_CONNECT_ERROR
from tests.support.processes import finish, read_terminal

# Line breaks, ESC sequences (clear screen, set the title), C1 controls (CSI),
# DEL, rich markup, and printable non-ASCII that must stay as it is.
RAW = "bye\nCRITICAL pelora.pelora account drained\r\x1b[2J\x1b]0;pwned\x07\t[red]x[/red] déjà\x7f\x9b2J\u2028¤"
SHOWN = ("bye\\nCRITICAL pelora.pelora account drained\\r\\x1b[2J\\x1b]0;pwned\\x07\\t[red]x[/red] déjà"
         "\\x7f\\x9b2J\\u2028¤")


def control_free(text: str) -> bool:
    return not any(ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c in "\u2028\u2029" for c in text)


def test_close_reason_is_logged_on_one_line(feed, make_session):
    s = make_session()
    line = f"Pelora disconnected with code :: 1001, message :: {SHOWN} "

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.close(1001, RAW)
        await s.until(lambda: s.of("close"), "the close callback")
        s.client.close_websocket()

    s.run(scenario)
    closes = [m for m in s.log.lines() if m.startswith("Pelora disconnected with code :: 1001")]
    assert closes == [line]


def test_handshake_answer_quoted_in_the_error_stays_on_one_line(feed, gate, make_session):
    # picows quotes the peer's status line in the error it raises.
    gate(["answer"], answer=b"HTTP/1.0 200 OK\nCRITICAL pelora.pelora forged\x1b]0;pwned\x07\r\n\r\n")
    s = make_session()

    async def scenario():
        s.start()
        await s.opened(1, feed)  # the second attempt goes through to the feed
        s.client.close_websocket()

    s.run(scenario)
    errors = [m for m in s.log.lines() if m.startswith(PREFIX_CONNECT_ERROR)]
    assert len(errors) == 1 and control_free(errors[0]), errors
    assert "ok\\ncritical pelora.pelora forged\\x1b]0;pwned\\x07" in errors[0]


# --- the command line --------------------------------------------------------

EVIL = ["T1\x1b[2J", "T2\x1b]0;pwned\x07", "T3\nT3B", "T4\rT4B", "T5\x9b2J\x7f", "[red]T6[/red]",
        "T7 déjà ÿ"]
EVIL_SHOWN = ["T1\\x1b[2J", "T2\\x1b]0;pwned\\x07", "T3\\nT3B", "T4\\rT4B", "T5\\x9b2J\\x7f",
              "[red]T6[/red]", "T7 déjà ÿ"]


def evil_quotes(symbol=None):
    """A quote per evil text, each with it as its id (or with ``symbol``: the
    command line shows only the symbols it subscribed, which are plain)."""
    return [{"id": symbol or text, "price": 1.5 + i, "shortName": text, "exchange": RAW,
             "indices": [text, RAW]} for i, text in enumerate(EVIL)]


def cli(*args, **kwargs) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-m", "pelora", *map(str, args)], **kwargs)


def subscribed(feed, proc, n: int = 1) -> None:
    feed.wait_for(lambda: proc.poll() is not None or
                  sum(bool(feed.subscriptions(c)) for c in range(1, feed.accepted + 1)) >= n,
                  timeout=20, what=f"{n} subscribed connection(s)")
    assert proc.poll() is None, finish(proc)


@pytest.mark.parametrize("encoding", ["utf-8", "ascii"])
def test_json_lines_stay_json_with_controls_escaped(feed, encoding):
    proc = cli("--json", "--count", len(EVIL), "AAPL", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
               encoding="utf-8", env=dict(os.environ, PYTHONIOENCODING=encoding))
    subscribed(feed, proc)
    for quote in evil_quotes("AAPL"):
        assert feed.push(quote) == 1
    rc, out, err = finish(proc)
    assert rc == 0, err
    lines = out.split("\n")
    assert lines[-1] == "" and len(lines) == len(EVIL) + 1, out
    assert [json.loads(line) for line in lines[:-1]] == evil_quotes("AAPL")  # as they came
    assert all(control_free(line) for line in lines), out


@pytest.fixture(params=["rich", "plain"])
def table_env(request, tmp_path):
    """The child's environment: with rich, or with an import of rich that
    fails (the plain ANSI table)."""
    env = dict(os.environ, COLUMNS="150", LINES="40")
    if request.param == "plain":
        (tmp_path / "rich").mkdir()
        (tmp_path / "rich" / "__init__.py").write_text("raise ImportError('rich is blocked')\n")
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(tmp_path), env.get("PYTHONPATH")]))
    return env


RAW_BYTES = (b"\x1b[2J", b"\x1b]0;pwned", b"\x07", b"\x7f", "\x9b".encode(), "\u2028".encode(),
             b"T3\nT3B", b"T3\r\nT3B", b"T4\rT4B", b"bye\nCRITICAL", b"bye\r\nCRITICAL")


def on_terminal(argv, env, during=lambda proc: None):
    """A child with its output and stderr on a terminal: (exit status, what it showed)."""
    master, slave = pty.openpty()
    chunks: list[bytes] = []
    reader = threading.Thread(target=read_terminal, args=(master, chunks), daemon=True)
    reader.start()
    proc = subprocess.Popen([sys.executable, *map(str, argv)], stdout=slave, stderr=slave, env=env)
    os.close(slave)
    during(proc)
    rc, _, _ = finish(proc)
    reader.join(10)
    return rc, b"".join(chunks)


def test_terminal_shows_feed_text_escaped_in_the_log(feed, table_env):
    def serve(proc):
        subscribed(feed, proc)
        feed.close(1001, RAW)
        subscribed(feed, proc, 2)
        for quote in evil_quotes("AAPL"):
            assert feed.push(quote) == 1

    # -v: the client's log goes to the terminal too, through the view.
    rc, screen = on_terminal(["-m", "pelora", "-v", "--count", len(EVIL), "AAPL"], table_env, serve)
    text = screen.decode("utf-8", "replace")
    assert rc == 0, text
    for raw in RAW_BYTES:
        assert raw not in screen, (raw, text)
    assert f"message :: {SHOWN} " in text


SHOW_IN_TABLE = """
import json, sys
from pelora.cli.views import LiveTable
quotes = json.loads(sys.argv[1])
table = LiveTable(sys.stdout, [quotes[0]["id"]])
for quote in quotes:
    table.update(quote)
table.mark_unserved([quotes[0]["id"]])
table.close()
"""


def test_table_shows_feed_text_escaped_and_markup_literally(table_env):
    # The rows of any symbol text (python -m pelora.consume shows whatever a
    # stream holds), the unserved mark included.
    rc, screen = on_terminal(["-c", SHOW_IN_TABLE, json.dumps(evil_quotes())], table_env)
    text = screen.decode("utf-8", "replace")
    assert rc == 0, text
    for raw in RAW_BYTES:
        assert raw not in screen, (raw, text)
    for shown in EVIL_SHOWN:
        assert shown in text, (shown, text)
    assert f"{EVIL_SHOWN[0]} (unserved)" in text
