"""``python -m pelora.web`` as a child process against the local feed, a
reader of its page stream, and a bare WebSocket handshake.

The fixture ``page_server`` starts it on a free port with the symbols of
``PAGE_SYMBOLS`` and the feed streaming; the test's ``PELORA_FEED_HOST`` and
``SSL_CERT_FILE`` reach it through the environment.
"""

from __future__ import annotations

import contextlib
import json
import re
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from websockets.sync.client import connect

from tests.support.processes import finish

PAGE_SYMBOLS = ("AAPL", "MSFT")
FEED_RATE = 10.0  # quotes per second per symbol


@dataclass
class PageServer:
    proc: subprocess.Popen
    port: int

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    def stop(self, signum: int = signal.SIGINT) -> tuple[int, str, str]:
        """Sends ``signum``; the exit status and the rest of its output."""
        if self.proc.poll() is None:
            self.proc.send_signal(signum)
        return finish(self.proc)


def start_page_server(*args: str) -> PageServer:
    """The command on port 0 with ``args``; returns once it listens (its
    first line names the URL)."""
    proc = subprocess.Popen([sys.executable, "-m", "pelora.web", "--port", "0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    found = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if found is None:
        proc.kill()
        _, out, err = finish(proc)
        pytest.fail(f"the page server did not start: {line}{out}{err}")
    return PageServer(proc, int(found.group(1)))


@contextlib.contextmanager
def running_page_server(feed, *args: str) -> Iterator[PageServer]:
    """The command against ``feed`` (streaming); killed at the end if the
    test has not stopped it."""
    feed.start_stream(FEED_RATE)
    server = start_page_server(*args)
    try:
        yield server
    finally:
        if server.proc.poll() is None:
            server.proc.kill()
            finish(server.proc)


@pytest.fixture
def page_server(feed) -> Iterator[PageServer]:
    """The page of PAGE_SYMBOLS, each tab adding at most 3; at the end it
    must stop on Ctrl-C with status 130."""
    with running_page_server(feed, "--max-symbols", "3", *PAGE_SYMBOLS) as server:
        yield server
        status, _, err = server.stop()
        assert status == 130, err
        assert "Traceback" not in err, err


class StreamReader:
    """The messages of one open page stream (a WebSocket, as a tab opens it)."""

    def __init__(self, server: PageServer) -> None:
        self.server = server

    def __enter__(self) -> StreamReader:
        self.opened = connect(f"ws://127.0.0.1:{self.server.port}/stream",
                              origin=f"http://127.0.0.1:{self.server.port}",
                              open_timeout=10, max_size=None)
        self.socket = self.opened.__enter__()
        return self

    def __exit__(self, *exc: object) -> None:
        self.opened.__exit__(None, None, None)

    def until(self, kind: str, match: Any = lambda data: True, timeout: float = 20.0) -> Any:
        """The first message of ``kind`` for which ``match`` holds (a status
        message comes every second, so the wait always wakes);
        ConnectionClosed when the stream ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = json.loads(self.socket.recv(timeout=10))
            if data["type"] == kind and match(data):
                return data
        raise AssertionError(f"no matching {kind} message within {timeout} s")


def handshake_status(port: int, headers: dict[str, str]) -> int:
    """The HTTP status that answers a WebSocket handshake for the page
    stream with ``headers`` (Host and Origin as given, or none of Origin)."""
    fields = {"Host": f"127.0.0.1:{port}", "Upgrade": "websocket", "Connection": "Upgrade",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13",
              **headers}
    request = "GET /stream HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items())
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall((request + "\r\n").encode())
        status_line = sock.makefile("rb").readline().decode()
    return int(status_line.split()[1])
