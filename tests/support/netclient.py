"""A real client against the local feed, run on a loop of its own in the test
thread.

The client's shutdown cancels every task on its loop and stops the loop, so a
scenario is one task on that loop and the loop runs until the client stops it
(or, for scenarios that leave the client running, until the scenario ends).
"""

from __future__ import annotations

import asyncio
import logging
import re
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar

import pytest

from pelora.pelora import Pelora

T = TypeVar("T")

LOGGER = "pelora.pelora"
PREFIX_CONNECT_ERROR = "Error occured on connect :: "
BACKOFF = re.compile(r"Reconnect failed/unstable \((\d+) in a row\) :: backing off (\d+\.\d\d)s")
CLOSE_REASON = b"Connection closed by the user."
# Lines the client logs at the steps of its cycle.
CONNECTED = "Connected to Yahoo"
DISCONNECTED = "Websocket disconnected."
ABORTED = "Backoff aborted early -- close requested"

# Short waits so that a test sees many attempts; a long stability threshold so
# that every drop counts as unstable unless a test says otherwise.
FAST = dict(min_backoff=0.02, max_backoff=0.1, connect_timeout=3.0, handshake_timeout=3.0,
            min_stable_secs=60.0)


class LogLines(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)

    def lines(self, level: int | None = None) -> list[str]:
        return [r.getMessage() for r in self.records if level is None or r.levelno == level]

    def leveled(self, *, skip_debug: bool = True) -> list[tuple[int, str]]:
        return [(r.levelno, r.getMessage()) for r in self.records
                if not (skip_debug and r.levelno == logging.DEBUG)]

    def backoffs(self) -> list[tuple[int, str]]:
        """(count, delay text) of every backoff warning, in order."""
        out = []
        for r in self.records:
            m = BACKOFF.fullmatch(r.getMessage())
            if m:
                assert r.levelno == logging.WARNING, r.getMessage()
                out.append((int(m[1]), m[2]))
        return out

    def tail(self, n: int = 15) -> str:
        return "\n".join(f"  {r.levelname} {r.getMessage()}" for r in self.records[-n:])


class Session:
    """One client, the callbacks' events and the module's log lines."""

    def __init__(self, cls: type = Pelora, **settings: float) -> None:
        self.loop = asyncio.new_event_loop()
        self.loop_errors: list[dict[str, Any]] = []
        self.loop.set_exception_handler(lambda loop, ctx: self.loop_errors.append(ctx))
        self.log = LogLines()
        self._logger = logging.getLogger(LOGGER)
        self._old_level = self._logger.level
        self._logger.setLevel(logging.DEBUG)
        self._logger.addHandler(self.log)
        self.client = cls(self.loop)
        for name, value in {**FAST, **settings}.items():
            setattr(self.client, name, value)
        self.events: list[tuple[str, Any]] = []
        # Errors the loop reported (tasks, callbacks); a test that expects
        # some from the network layer names their messages here.
        self.allowed_loop_errors: set[str] = set()

    # callbacks

    async def on_msg(self, msg: Any) -> None:
        self.events.append(("msg", msg))

    async def on_err(self, err: Any) -> None:
        self.events.append(("err", err))

    async def on_open(self, text: Any) -> None:
        self.events.append(("open", text))

    async def on_close(self, text: Any) -> None:
        self.events.append(("close", text))

    def start(self) -> None:
        self.client.start_websocket(self.on_msg, self.on_err, self.on_open, self.on_close)

    def of(self, kind: str) -> list[Any]:
        return [v for k, v in self.events if k == kind]

    # waiting, from inside a scenario

    async def until(self, cond: Callable[[], T], what: str, timeout: float = 5.0) -> T:
        deadline = self.loop.time() + timeout
        while not (value := cond()):
            if self.loop.time() > deadline:
                raise AssertionError(f"no {what} within {timeout}s; log tail:\n{self.log.tail()}")
            await asyncio.sleep(0.005)
        return value

    async def logged(self, text: str, n: int = 1, timeout: float = 5.0) -> None:
        await self.until(lambda: self.log.lines().count(text) >= n, f"{n}x log line {text!r}",
                         timeout)

    async def opened(self, n: int, feed: Any = None, timeout: float = 5.0) -> None:
        """n open callbacks, and (given the feed) n connections the feed has seen
        open: the two ends learn of a connection on different threads."""
        await self.until(lambda: len(self.of("open")) >= n, f"{n} open callbacks", timeout)
        if feed is not None:
            await feed.wait_for_async(lambda: feed.accepted >= n, timeout)

    # running

    def run(self, scenario: Callable[[], Coroutine[Any, Any, Any]], *, ends_client: bool = True,
            timeout: float = 20.0) -> None:
        """Run ``scenario()`` on the client's loop.

        ends_client: the scenario makes the client stop (close_websocket), and
        the loop runs until the client's shutdown stops it; the scenario must
        have finished by then. Otherwise the loop stops when the scenario ends.
        """
        loop = self.loop
        task = loop.create_task(scenario())
        timed_out = False

        def on_done(t: asyncio.Task[Any]) -> None:
            if not ends_client or t.cancelled() or t.exception() is not None:
                loop.stop()

        def on_timeout() -> None:
            nonlocal timed_out
            timed_out = True
            loop.stop()

        task.add_done_callback(on_done)
        timer = loop.call_later(timeout, on_timeout)
        loop.run_forever()
        timer.cancel()
        if task.done() and not task.cancelled() and task.exception() is not None:
            raise task.exception()
        if timed_out:
            pytest.fail(f"scenario did not end within {timeout}s; log tail:\n{self.log.tail()}")
        if task.cancelled():
            pytest.fail("the client's shutdown cancelled the scenario before it finished")

    def close(self) -> None:
        loop = self.loop
        try:
            pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
            for t in pending:
                t.cancel()
            if pending:
                loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_default_executor())
        finally:
            loop.close()
            self._logger.removeHandler(self.log)
            self._logger.setLevel(self._old_level)


@pytest.fixture
def make_session(tls):
    """Sessions for the test; construct them after the feed is up, since the
    client reads PELORA_FEED_HOST when it is made."""
    made: list[Session] = []

    def make(cls: type = Pelora, **settings: float) -> Session:
        s = Session(cls, **settings)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()
    for s in made:
        unexpected = [c for c in s.loop_errors if c.get("message") not in s.allowed_loop_errors]
        assert not unexpected, [(c.get("message"), c.get("exception")) for c in unexpected]
