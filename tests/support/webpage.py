"""``python -m pelora.web`` as a child process against the local feed, and a
reader of its event stream over plain HTTP.

The fixture ``page_server`` starts it on a free port with the symbols of
``PAGE_SYMBOLS`` and the feed streaming; the test's ``PELORA_FEED_HOST`` and
``SSL_CERT_FILE`` reach it through the environment.
"""

from __future__ import annotations

import contextlib
import json
import re
import signal
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

import pytest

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


class EventReader:
    """The events of one open event stream (an httpx streaming response).
    Its line iterator closes the stream when it is collected: hold the
    reader while the stream is to stay open."""

    def __init__(self, response: Any) -> None:
        self.response = response
        self.lines = response.iter_lines()

    def next(self) -> tuple[str, Any]:
        """The next event: (kind, its parsed data)."""
        kind = None
        for line in self.lines:
            if line.startswith("event: "):
                kind = line.removeprefix("event: ")
            elif line.startswith("data: "):
                return kind or "message", json.loads(line.removeprefix("data: "))
        raise AssertionError("the event stream ended")

    def until(self, kind: str, match: Any = lambda data: True, timeout: float = 20.0) -> Any:
        """The data of the first event of ``kind`` for which ``match`` holds
        (a status event comes every second, so the wait always wakes)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got, data = self.next()
            if got == kind and match(data):
                return data
        raise AssertionError(f"no matching {kind} event within {timeout} s")
