"""What every sink shares: a non-blocking ``publish`` into a bounded buffer,
and a thread of the sink's own that drains it.

The quote path (a client callback, a ``for`` loop over quotes) only appends to
a deque; the thread does the slow work (encoding, network, disk). The sink's
thread survives the client's shutdown, which cancels every task on the
client's loop, so what is buffered still goes out on ``close``.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import concurrent.futures
import logging
import threading
from typing import Any, Self

logger = logging.getLogger("pelora.sinks")


class SinkError(Exception):
    """A sink could not start: the message is one line, fit to show a user."""


class BufferedSink:
    """Base of the sinks.

    ``publish`` may be called from any thread, never blocks and never raises
    for a full buffer: the oldest waiting quote makes room and ``dropped``
    counts it.

    A subclass is the drain side. It implements ``drain`` (the thread's
    body: set up, call ``ready``, then take quotes with ``take`` until
    ``closing`` is set and nothing is ``pending``; ``give_up`` counts the
    quotes it could not write) and ``wake`` (rouse ``drain`` from a wait).
    While ``drain`` waits for quotes it sets ``idle``, so that ``publish``
    wakes it once rather than at every quote. ``thread_name`` names the
    thread.
    """

    thread_name = "pelora-sink"

    def __init__(self, bound: int, wake_at: int = 1) -> None:
        if bound < 1:
            raise ValueError("the buffer bound must be at least 1")
        self._buffer: collections.deque[Any] = collections.deque()
        self._bound = bound
        self._wake_at = wake_at
        # True while the thread waits for quotes; publish wakes it once.
        self._idle = False
        self._closing = False
        self._close_timeout = 0.0
        self._thread: threading.Thread | None = None
        self._started: concurrent.futures.Future[None] = concurrent.futures.Future()
        # Written by publish (buffer overflow) and by the thread (quotes it
        # gave up on) respectively, so neither increment races the other.
        self._dropped_waiting = 0
        self._dropped_sending = 0
        self._drop_lock = threading.Lock()
        self.written: int = 0

    # --- the quote path ----------------------------------------------------

    def publish(self, quote: Any, received: float | None = None) -> None:
        """Hand one quote to the sink; returns at once. ``received`` is when
        its frame arrived (seconds since the epoch), for the sinks that keep
        it (Parquet: None means now); the others ignore it."""
        buffer = self._buffer
        if len(buffer) >= self._bound:
            try:
                buffer.popleft()
            except IndexError:
                pass  # the thread took everything meanwhile
            else:
                with self._drop_lock:
                    self._dropped_waiting += 1
        buffer.append(quote)
        if self._idle and len(buffer) >= self._wake_at:
            self._idle = False
            self.wake()

    @property
    def dropped(self) -> int:
        """Quotes published but never written (buffer overflow, or given up on)."""
        return self._dropped_waiting + self._dropped_sending

    @property
    def pending(self) -> int:
        """Quotes waiting in the buffer."""
        return len(self._buffer)

    @property
    def bound(self) -> int:
        """How many quotes the buffer holds at most."""
        return self._bound

    @property
    def overflowed(self) -> int:
        """Quotes dropped because the buffer was full (a part of ``dropped``)."""
        return self._dropped_waiting

    # --- lifecycle ---------------------------------------------------------

    def start(self, timeout: float | None = None) -> Self:
        """Start the sink's thread and wait until it is ready; SinkError
        when it cannot start."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._thread_main, name=self.thread_name,
                                            daemon=True)
            self._thread.start()
            # A program that ends without close() still gets its quotes written.
            atexit.register(self.close)
        try:
            self._started.result(timeout)
        except concurrent.futures.TimeoutError:
            raise SinkError(f"{self.thread_name}: not ready after {timeout:g} s") from None
        return self

    def close(self, timeout: float = 5.0) -> None:
        """Write what is buffered (for up to ``timeout`` seconds while the
        destination is unreachable; the rest counts as dropped) and stop."""
        if self._thread is None:
            return
        atexit.unregister(self.close)
        self._close_timeout = timeout
        self._closing = True
        self._idle = False
        self.wake()
        self._thread.join(timeout + 10.0)
        if self._thread.is_alive():
            logger.error("%s: did not stop in time", self.thread_name)

    async def astart(self, timeout: float | None = None) -> Self:
        return await asyncio.to_thread(self.start, timeout)

    async def aclose(self, timeout: float = 5.0) -> None:
        await asyncio.to_thread(self.close, timeout)

    def __enter__(self) -> Self:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Self:
        return await self.astart()

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    # --- the drain side ----------------------------------------------------

    @property
    def closing(self) -> bool:
        """``close`` was called: write what is left, then return from ``drain``."""
        return self._closing

    @property
    def close_timeout(self) -> float:
        """How long ``close`` lets an unreachable destination hold the rest."""
        return self._close_timeout

    @property
    def idle(self) -> bool:
        """Set by ``drain`` while it waits for quotes: ``publish`` then wakes it."""
        return self._idle

    @idle.setter
    def idle(self, waiting: bool) -> None:
        self._idle = waiting

    def _thread_main(self) -> None:
        try:
            self.drain()
        except BaseException as error:
            if not self._started.done():
                self._started.set_exception(
                    error if isinstance(error, SinkError) else SinkError(f"{self.thread_name}: {error}"))
            else:
                logger.exception("%s stopped", self.thread_name)
        finally:
            if not self._started.done():
                self._started.set_exception(SinkError(f"{self.thread_name}: stopped"))
            lost = len(self._buffer)
            if lost:
                self.give_up(self.take(lost))

    def ready(self) -> None:
        """Tell ``start`` that the sink is ready (connected, directory writable)."""
        self._started.set_result(None)

    def take(self, n: int) -> list[Any]:
        """Up to n quotes from the front of the buffer."""
        buffer, out = self._buffer, list[Any]()
        try:
            for _ in range(min(n, len(buffer))):
                out.append(buffer.popleft())
        except IndexError:
            pass  # publish made room meanwhile
        return out

    def give_up(self, items: list[Any]) -> None:
        """Count taken quotes that will never be written as dropped."""
        self._dropped_sending += len(items)

    def drain(self) -> None:
        """The sink's thread: write what ``publish`` buffers until closed."""
        raise NotImplementedError

    def wake(self) -> None:
        """Rouse ``drain`` from a wait; called from any thread."""
        raise NotImplementedError
