"""A bounded buffer of quotes between the loop that receives them and one
consumer, on that loop or on any other thread or loop.

The loop appends with a plain function (no task per quote); the consumer takes
quotes a batch at a time and sleeps only when the buffer is empty, woken on
its own loop by resolving the one future of that wait, from another thread
once at the end of the loop turn in which the buffer stopped being empty.
"""

from __future__ import annotations

import asyncio
import collections
import logging
import queue
import threading
import time
import types
from collections.abc import Awaitable, Callable
from typing import Any, Literal, Protocol, cast

from .options import check_count
from .types import Quote

__all__ = ["DROP_WARNING_INTERVAL", "OVERFLOW_POLICIES", "Overflow", "QuoteBuffer", "QuoteReader",
           "ReaderSource", "SIGNAL_CHECK", "check_buffer_options", "ready"]

Overflow = Literal["drop_oldest", "conflate"]
OVERFLOW_POLICIES = ("drop_oldest", "conflate")
# Longest a sync consumer sleeps before it looks for a signal to handle.
SIGNAL_CHECK = 0.25
# At most one warning about dropped or conflated quotes in this many seconds.
DROP_WARNING_INTERVAL = 10.0


def check_buffer_options(maxsize: object, overflow: object) -> None:
    """Raises TypeError or ValueError for a ``maxsize`` that is not a
    positive int, ValueError for an unknown ``overflow`` policy."""
    if overflow not in OVERFLOW_POLICIES:
        raise ValueError(f"overflow must be one of {OVERFLOW_POLICIES}, not {overflow!r}")
    check_count("maxsize", maxsize)


class QuoteBuffer:
    """With "drop_oldest" a deque with a maximum length, to which the loop
    appends and from which the consumer pops, each one atomic step, so
    neither side takes a lock per quote (a lock taken per quote on one side
    starves the other); with "conflate" a dict by symbol under a lock, taken
    by the consumer a batch at a time. ``put`` is the loop's function;
    ``loop`` must be set to the loop it runs on before the first quote, and
    ``end()`` wakes the consumer for good. Drops are warned on ``logger`` at
    most every ``DROP_WARNING_INTERVAL`` seconds."""

    def __init__(self, maxsize: int, overflow: Overflow, logger: logging.Logger) -> None:
        check_buffer_options(maxsize, overflow)
        self.conflate = overflow == "conflate"
        self.maxsize = maxsize
        self.logger = logger
        self.lock = threading.Lock()  # the conflated dict
        self.latest: collections.deque[Quote] = collections.deque(maxlen=maxsize)
        self.conflated: dict[Any, Quote] = {}
        self.put: Callable[[Quote], None] = self.put_conflated if self.conflate else self.put_latest
        self.loop: asyncio.AbstractEventLoop | None = None
        self.ended = False
        # The sync consumer sleeps on it; a token wakes it. A C queue, not an
        # Event: a Ctrl-C raised inside Event.wait can leave the Event's own
        # lock held, and the close then blocks on it for good.
        self.wakeup: queue.SimpleQueue[None] = queue.SimpleQueue()
        self.waiting = False             # the consumer sleeps: wake it on the next quote
        self.wake_due = False            # a wake is scheduled for the end of this loop turn
        self.wake_async: Any = None      # (loop, future) of a sleeping async consumer
        # How the loop wakes the consumer: chosen by each wait, for where it waits.
        self.wake: Callable[[], None] = self.wake_at_turn_end
        # Each written by the loop's thread only (dropped, for conflate, under the lock).
        self.received = self.dropped = 0
        # Drops not yet warned about, and when the next warning may go out.
        self.unreported_drops = 0
        self.next_drop_warning = 0.0
        self.drop_warning_due = False

    # ---------------------------------------------------------- the loop's side

    def put_latest(self, quote: Quote) -> None:
        latest = self.latest
        if len(latest) == self.maxsize:
            self.note_drop()  # the append below drops the oldest
        latest.append(quote)
        self.received += 1
        if self.waiting and not self.wake_due:
            self.wake()

    def put_conflated(self, quote: Quote) -> None:
        with self.lock:
            pending = self.conflated
            key = quote.get("id")
            replaced = key in pending
            if replaced:
                self.dropped += 1
            pending[key] = quote
            self.received += 1
        if replaced:
            self.note_drop()
        if self.waiting and not self.wake_due:
            self.wake()

    def note_drop(self) -> None:
        self.unreported_drops += 1
        if self.drop_warning_due:
            return
        now = time.monotonic()
        if now >= self.next_drop_warning:
            self.warn_drops()
        else:  # the warning for this window goes out at its end
            self.drop_warning_due = True
            cast(asyncio.AbstractEventLoop, self.loop).call_later(
                self.next_drop_warning - now, self.warn_drops)

    def warn_drops(self) -> None:
        count, self.unreported_drops = self.unreported_drops, 0
        self.drop_warning_due = False
        self.next_drop_warning = time.monotonic() + DROP_WARNING_INTERVAL
        if count:
            how = "conflated" if self.conflate else "dropped (buffer full)"
            self.logger.warning("%d quote(s) %s since the last warning; the consumer is "
                                "slower than the feed", count, how)

    def wake_here(self) -> None:
        """The consumer waits on the buffer's own loop: resolving its one
        future is enough, and it runs after the rest of this loop turn's
        frames have joined."""
        self.waiting = False
        waiter = self.wake_async
        if waiter is not None:
            self.wake_async = None
            _resolve(waiter[1])

    def wake_at_turn_end(self) -> None:
        # The rest of this loop turn's frames join the buffer first; woken at
        # once, the consumer would wait for the GIL while this thread goes on
        # decoding (up to the 5 ms switch interval), then sleep again.
        self.wake_due = True
        cast(asyncio.AbstractEventLoop, self.loop).call_soon(self._wake_if_waiting)

    def _wake_if_waiting(self) -> None:
        self.wake_due = False
        if self.waiting:
            self.wake_consumer()

    def wake_consumer(self) -> None:
        """Wakes the consumer, from any thread. Two wakers at once are
        harmless: a spare token only wakes the sync consumer once more (and
        an async consumer never takes them, hence one at most), the future
        is resolved once."""
        self.waiting = False
        if not self.wakeup.qsize():
            self.wakeup.put(None)
        waiter = self.wake_async
        if waiter is not None:
            self.wake_async = None
            loop, future = waiter
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:
                pass  # the consumer's loop has closed

    def end(self) -> None:
        """No more quotes: the consumer takes what is left, then stops."""
        self.ended = True
        self.wake_consumer()

    # ---------------------------------------------------------- the consumer's side

    def buffered(self) -> int:
        return len(self.conflated) if self.conflate else len(self.latest)

    def take(self) -> collections.deque[Quote] | None:
        """Quotes to hand out (popped by the consumer), or None when there are
        none now."""
        if not self.conflate:
            return self.latest if self.latest else None
        with self.lock:
            pending = self.conflated
            if not pending:
                return None
            self.conflated = {}
        return collections.deque(pending.values())

    def sleep(self) -> None:
        """Waits for a quote or the end, unless one is there already. Returns
        now and then regardless: a signal that lands just before the wait
        blocks does not interrupt it, and its Python handler (Ctrl-C,
        SIGTERM) runs only once this thread runs Python code again."""
        wakeup = self.wakeup
        while wakeup.qsize():  # tokens from earlier wakes
            wakeup.get_nowait()
        self.wake = self.wake_at_turn_end
        self.waiting = True
        if self.buffered() or self.ended:
            self.waiting = False
            return
        try:
            wakeup.get(timeout=SIGNAL_CHECK)
        except queue.Empty:
            pass

    def arm_async(self, loop: asyncio.AbstractEventLoop) -> asyncio.Future[None] | None:
        """A future of ``loop`` that resolves at the next quote or the end;
        None when one is there already."""
        future = loop.create_future()
        self.wake_async = (loop, future)
        self.wake = self.wake_here if loop is self.loop else self.wake_at_turn_end
        self.waiting = True
        if self.buffered() or self.ended:
            self.waiting = False
            self.wake_async = None
            return None
        return future

    def dropped_count(self, delivered: int) -> int:
        """Quotes the overflow policy discarded, given how many the consumer
        has taken."""
        if self.conflate:
            return self.dropped
        return max(self.received - delivered - self.buffered(), 0)


class ReaderSource(Protocol):
    """What feeds a ``QuoteReader``'s buffer, asked when the reader has to
    wait: to start if it has not (``before_wait``, or ``before_wait_async``
    on a loop), and, at the end, to raise what ended it (``at_end``)."""

    def before_wait(self) -> None: ...

    def before_wait_async(self) -> Awaitable[None]: ...

    def at_end(self) -> None: ...


class QuoteReader:
    """The consumer's side of a ``QuoteBuffer``: ``for`` on any thread, ``async
    for`` on any loop. A quote already buffered is handed out with no wait
    and, for ``async for``, no coroutine of its own; iteration ends once the
    buffer has ended and is empty. ``source``, when given, is asked before a
    wait and at the end (see ``ReaderSource``)."""

    def __init__(self, buffer: QuoteBuffer, source: ReaderSource | None = None) -> None:
        self._buffer = buffer
        self._source = source
        # Where the next quote comes from: the buffer's deque itself, or a
        # conflated batch taken from it.
        self._batch: collections.deque[Quote] = (collections.deque() if buffer.conflate
                                                 else buffer.latest)
        self._delivered = 0

    @property
    def delivered(self) -> int:
        """Quotes handed to the consumer so far."""
        return self._delivered

    def __iter__(self) -> QuoteReader:
        return self

    def __next__(self) -> Quote:
        try:
            quote = self._batch.popleft()
        except IndexError:
            quote = self._wait_sync()
        self._delivered += 1
        return quote

    def _wait_sync(self) -> Quote:
        source, buffer = self._source, self._buffer
        if source is not None:
            source.before_wait()
        while True:
            batch = buffer.take()
            if batch:
                self._batch = batch
                return batch.popleft()
            if buffer.ended:
                if source is not None:
                    source.at_end()
                raise StopIteration
            buffer.sleep()

    def __aiter__(self) -> QuoteReader:
        return self

    def __anext__(self) -> Awaitable[Quote]:
        # Not a coroutine function: while quotes are buffered, the next one
        # is ready and costs no coroutine of its own.
        try:
            quote = self._batch.popleft()
        except IndexError:
            return self._wait_async()
        self._delivered += 1
        return ready(quote)

    async def _wait_async(self) -> Quote:
        source, buffer = self._source, self._buffer
        if source is not None:
            await source.before_wait_async()
        while True:
            batch = buffer.take()
            if batch:
                self._batch = batch
                self._delivered += 1
                return batch.popleft()
            if buffer.ended:
                if source is not None:
                    source.at_end()
                raise StopAsyncIteration
            waiter = buffer.arm_async(asyncio.get_running_loop())
            if waiter is not None:
                try:
                    await waiter
                finally:
                    buffer.wake_async = None


@types.coroutine
def ready(value: Any) -> Any:
    """An awaitable that is done at once with ``value``: what ``__anext__``
    returns while quotes are buffered, at no coroutine's cost."""
    return value
    yield  # a generator: awaitable, done at its first step


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)
