"""Quotes as an iterator: the client on a loop of its own, in a thread of its own.

::

    async with pelora.stream(["AAPL", "BTC-USD"]) as quotes:
        async for quote in quotes:
            ...

    with pelora.stream(["AAPL"]) as quotes:
        for quote in quotes:
            ...

The ``Pelora`` client owns the loop it runs on: its shutdown cancels every
other task there and stops the loop. So the stream gives it a private loop in
a worker thread and never touches the caller's loop or tasks. Quotes cross
from that thread in batches through a bounded buffer: the client's callback
is a plain function that appends (no task per quote), and the consumer is
woken once when the buffer goes from empty to non-empty.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import dataclasses
import logging
import signal
import threading
import types
import weakref
from collections.abc import Iterable
from typing import Any, Literal

__all__ = ["Stream", "StreamStats", "stream"]

logger = logging.getLogger("pelora.stream")

Overflow = Literal["drop_oldest", "conflate"]
OVERFLOW_POLICIES = ("drop_oldest", "conflate")
CLIENT_SETTINGS = ("connect_timeout", "handshake_timeout", "min_backoff", "max_backoff",
                   "backoff_multiplier", "backoff_jitter", "min_stable_secs")
# After the close frame the cycle ends with the connection; if that does not
# happen in this time (a handshake that never answers), the client's own stop
# path ends it.
CLOSE_GRACE = 2.0


@dataclasses.dataclass(frozen=True)
class StreamStats:
    """Counts since the stream started. ``received`` = ``delivered`` +
    ``dropped`` + what is still buffered."""

    received: int = 0     # quotes the client decoded
    delivered: int = 0    # quotes handed to the consumer
    dropped: int = 0      # quotes the overflow policy discarded
    errors: int = 0       # frames the client could not decode
    connections: int = 0  # connections opened
    reconnects: int = 0   # connections opened after the first


class Pending(concurrent.futures.Future):
    """The result of a request to the stream's client: ``await`` it on any
    loop, or call ``result()`` from any thread."""

    def __await__(self):  # type: ignore[override]
        return asyncio.wrap_future(self).__await__()


class _Worker:
    """The thread, its loop and client, and the buffer between them. Holds no
    reference to the ``Stream``, so that a dropped stream is collected and its
    finaliser closes the worker."""

    def __init__(self, symbols: list[str], maxsize: int, overflow: Overflow,
                 on_error: Any, settings: dict[str, float], close_timeout: float) -> None:
        self.symbols = symbols
        self.maxsize = maxsize
        self.conflate = overflow == "conflate"
        self.on_error = on_error
        self.settings = settings
        self.close_timeout = close_timeout
        self.lock = threading.Lock()
        self.ready = threading.Condition(self.lock)  # the sync consumer waits here
        self.buffer: collections.deque[dict] | dict[Any, dict] = {} if self.conflate else collections.deque()
        self.waiting = False          # a consumer waits for the buffer to fill
        self.wake_async: Any = None   # set while an async consumer waits
        self.taken = self.dropped = self.errors = self.connections = 0
        self.connected = False
        self.closing = False
        self.finished = False
        self.failure: BaseException | None = None
        self.loop: asyncio.AbstractEventLoop | None = None
        self.client: Any = None
        self.started = concurrent.futures.Future()  # the client exists (or failed)
        self.done = concurrent.futures.Future()     # the thread is about to end
        self.thread = threading.Thread(target=self._run, name="pelora-stream", daemon=False)

    # ---------------------------------------------------------- worker thread

    def _run(self) -> None:
        from pelora.pelora import Pelora

        loop = asyncio.new_event_loop()
        try:
            try:
                # In this thread the client installs no signal handlers: Ctrl-C
                # and SIGTERM stay with the caller's main thread.
                client = Pelora(loop)
                for name, value in self.settings.items():
                    setattr(client, name, value)
                client.start_websocket(self._on_quote, self._on_error, self._on_open, self._on_close)
                if self.symbols:
                    loop.create_task(client.subscribe(self.symbols))
                with self.lock:
                    self.loop, self.client = loop, client
                    closed_early = self.closing
                if closed_early:  # before the cycle's first step: it connects to nothing
                    client.close_websocket()
            except BaseException as error:
                self.started.set_exception(error)
                raise
            self.started.set_result(None)
            loop.run_forever()  # the client's shutdown stops it
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        except BaseException as error:  # noqa: BLE001 - handed to the consumer
            self.failure = error
        finally:
            loop.close()
            with self.lock:
                self.finished = True
                self.connected = False
                self._wake_consumer()
            self.done.set_result(None)

    # The client's callbacks: plain functions on the worker thread, no task each.

    def _on_quote(self, quote: dict) -> None:
        # The hot path: one call per quote on the worker thread. What the
        # consumer took is counted when it takes it, not here.
        with self.lock:
            buffer = self.buffer
            if self.conflate:
                key = quote.get("id")
                if key in buffer:
                    self.dropped += 1
                buffer[key] = quote
            else:
                if len(buffer) >= self.maxsize:
                    buffer.popleft()
                    self.dropped += 1
                buffer.append(quote)
            if self.waiting:
                self._wake_consumer()

    def _on_error(self, error: BaseException) -> None:
        with self.lock:
            self.errors += 1
        if self.on_error is not None:
            try:
                self.on_error(error)
            except Exception:
                logger.exception("on_error raised")
        else:
            logger.warning("frame not decoded: %s", error)

    def _on_open(self, _text: str) -> None:
        with self.lock:
            self.connections += 1
            self.connected = True

    def _on_close(self, _text: str) -> None:
        with self.lock:
            self.connected = False

    def _wake_consumer(self) -> None:
        # Called with the lock held.
        self.waiting = False
        self.ready.notify_all()
        if self.wake_async is not None:
            loop, future = self.wake_async
            self.wake_async = None
            loop.call_soon_threadsafe(_resolve, future)

    # ---------------------------------------------------------- any thread

    def start(self) -> None:
        if not self.thread.is_alive() and not self.started.done() and not self.closing:
            _open_workers.add(self)
            _claim_sigterm()
            self.thread.start()

    def take(self) -> collections.deque | None:
        """Everything buffered (and an empty buffer left behind); None when
        nothing is."""
        with self.lock:
            return self._take_locked()

    def _take_locked(self) -> collections.deque | None:
        buffer = self.buffer
        if not buffer:
            return None
        if self.conflate:
            self.buffer = {}
            batch = collections.deque(buffer.values())
        else:
            self.buffer = collections.deque()
            batch = buffer
        self.taken += len(batch)
        return batch

    def wait_sync(self) -> collections.deque | None:
        """Blocks until quotes are buffered (returns them) or the stream has
        ended (returns None)."""
        with self.lock:
            while True:
                batch = self._take_locked()
                if batch is not None or self.closing or self.finished:
                    return batch
                self.waiting = True
                self.ready.wait()

    def arm_async(self, loop: asyncio.AbstractEventLoop) -> asyncio.Future | None:
        """A future of ``loop`` that resolves when quotes are buffered or the
        stream has ended; None when that is already so."""
        with self.lock:
            if self.buffer or self.closing or self.finished:
                return None
            future = loop.create_future()
            self.waiting = True
            self.wake_async = (loop, future)
            return future

    def request(self, method: str, symbols: Iterable[str]) -> Pending:
        pending = Pending()
        symbols = _symbols(symbols)
        if self.closing or self.finished or self.loop is None:
            pending.set_exception(RuntimeError("the stream is not running"))
            return pending

        def begin() -> None:
            task = self.loop.create_task(getattr(self.client, method)(symbols))
            task.add_done_callback(lambda t: _settle(pending, t))

        try:
            self.loop.call_soon_threadsafe(begin)
        except RuntimeError:  # the loop closed meanwhile
            pending.set_exception(RuntimeError("the stream is not running"))
        return pending

    def request_close(self) -> None:
        """Starts the orderly close (one close frame) without waiting."""
        with self.lock:
            if self.closing:
                return
            self.closing = True
            self._wake_consumer()
            loop, client = self.loop, self.client
        if loop is None:
            return  # not started, or the thread closes it as soon as it starts

        def close() -> None:
            client.close_websocket()
            loop.call_later(CLOSE_GRACE, force_stop)

        def force_stop() -> None:
            loop.create_task(client.stop_signal_handler())

        try:
            loop.call_soon_threadsafe(close)
        except RuntimeError:
            pass  # the loop has closed: the thread is ending by itself

    def close(self) -> None:
        """Closes in order and joins the thread (bounded by close_timeout)."""
        self.request_close()
        if self.thread.is_alive() and threading.current_thread() is not self.thread:
            self.thread.join(self.close_timeout)
            if self.thread.is_alive():
                logger.warning("the stream's thread did not end within %.1f s", self.close_timeout)
        self._forget()

    def _forget(self) -> None:
        if not self.thread.is_alive():
            _open_workers.discard(self)
            _release_sigterm()

    def stats(self) -> tuple[int, int, int, int, int]:
        """(taken by the consumer, still buffered, dropped, errors, connections)"""
        with self.lock:
            return self.taken, len(self.buffer), self.dropped, self.errors, self.connections


@types.coroutine
def _ready(value: Any) -> Any:
    return value
    yield  # a generator: awaitable, done at its first step


def _resolve(future: asyncio.Future) -> None:
    if not future.done():
        future.set_result(None)


def _settle(pending: Pending, task: asyncio.Task) -> None:
    if task.cancelled():
        pending.cancel()
        pending.set_running_or_notify_cancel()
    elif task.exception() is not None:
        pending.set_exception(task.exception())
    else:
        pending.set_result(task.result())


def _symbols(symbols: Iterable[str]) -> list[str]:
    if isinstance(symbols, str):
        raise TypeError("symbols must be a list of strings, not a string")
    out = list(symbols)
    if not all(isinstance(s, str) for s in out):
        raise TypeError("symbols must be strings")
    return out


class Stream:
    """Quotes from one feed connection, for ``async for`` or ``for``.

    Use it as a context manager (``async with`` or ``with``): leaving the
    block, ``close()`` or garbage collection closes the connection in order
    and joins the worker thread. The quotes are the same dicts the callback
    API gives. See ``pelora.stream`` for the options.
    """

    def __init__(self, symbols: Iterable[str] = (), *, maxsize: int = 100_000,
                 overflow: Overflow = "drop_oldest", on_error: Any = None,
                 close_timeout: float = 10.0, **settings: float) -> None:
        unknown = sorted(set(settings) - set(CLIENT_SETTINGS))
        if unknown:
            raise TypeError(f"unknown option(s) {', '.join(unknown)}; the client's settings are "
                            f"{', '.join(CLIENT_SETTINGS)}")
        if overflow not in OVERFLOW_POLICIES:
            raise ValueError(f"overflow must be one of {OVERFLOW_POLICIES}, not {overflow!r}")
        if not isinstance(maxsize, int) or maxsize < 1:
            raise ValueError("maxsize must be a positive int")
        if on_error is not None and not callable(on_error):
            raise TypeError("on_error must be callable")
        self._worker = _Worker(_symbols(symbols), maxsize, overflow, on_error,
                               {k: float(v) for k, v in settings.items()}, float(close_timeout))
        self._batch: collections.deque = collections.deque()  # taken, not yet handed out
        self._finalizer = weakref.finalize(self, self._worker.close)

    # ---------------------------------------------------------- lifetime

    def start(self) -> Stream:
        """Starts the worker (entering the block does this) and waits until the
        client exists; raises what its construction raised."""
        self._worker.start()
        try:
            self._worker.started.result()
        except BaseException:
            self._worker.close()
            raise
        return self

    def close(self) -> None:
        """Closes the connection in order and joins the worker thread. From
        any thread; a second call does nothing."""
        self._worker.close()

    async def aclose(self) -> None:
        """``close()`` without blocking the caller's loop."""
        worker = self._worker
        worker.request_close()
        if worker.thread.is_alive():
            try:
                await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(worker.done)),
                                       worker.close_timeout)
            except TimeoutError:
                logger.warning("the stream's thread did not end within %.1f s", worker.close_timeout)
        worker.close()  # joins the thread, which has finished or is about to

    def __enter__(self) -> Stream:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Stream:
        self._worker.start()
        try:
            await asyncio.wrap_future(self._worker.started)
        except BaseException:
            await self.aclose()
            raise
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    # ---------------------------------------------------------- iteration

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> dict:
        batch = self._batch
        if batch:
            return batch.popleft()
        worker = self._worker
        if not worker.thread.is_alive() and not worker.finished:
            self.start()
        batch = worker.wait_sync()
        if batch is None:
            self._raise_end()
            raise StopIteration
        self._batch = batch
        return batch.popleft()

    def __aiter__(self) -> Stream:
        return self

    def __anext__(self) -> Any:
        # Not a coroutine function: while a batch lasts, the next quote is
        # ready and costs no coroutine of its own.
        batch = self._batch
        if batch:
            return _ready(batch.popleft())
        return self._next_batch()

    async def _next_batch(self) -> dict:
        worker = self._worker
        if not worker.thread.is_alive() and not worker.finished:
            await self.__aenter__()
        while True:
            batch = worker.take()
            if batch is not None:
                self._batch = batch
                return batch.popleft()
            if worker.closing or worker.finished:
                self._raise_end()
                raise StopAsyncIteration
            waiter = worker.arm_async(asyncio.get_running_loop())
            if waiter is not None:
                try:
                    await waiter
                finally:
                    with worker.lock:
                        worker.wake_async = None

    def _raise_end(self) -> None:
        failure = self._worker.failure
        if failure is not None and not self._worker.closing:
            raise RuntimeError("the stream's client stopped") from failure

    # ---------------------------------------------------------- requests

    def subscribe(self, symbols: Iterable[str]) -> Pending:
        """Adds symbols; from any thread. ``await`` the result or call its
        ``result()``."""
        return self._worker.request("subscribe", symbols)

    def unsubscribe(self, symbols: Iterable[str]) -> Pending:
        """Removes symbols; from any thread, like ``subscribe``."""
        return self._worker.request("unsubscribe", symbols)

    # ---------------------------------------------------------- status

    @property
    def connected(self) -> bool:
        """True while a connection to the feed is open."""
        return self._worker.connected

    @property
    def stats(self) -> StreamStats:
        taken, buffered, dropped, errors, connections = self._worker.stats()
        delivered = taken - len(self._batch)
        return StreamStats(received=taken + buffered + dropped, delivered=delivered, dropped=dropped,
                           errors=errors, connections=connections,
                           reconnects=max(connections - 1, 0))


def stream(symbols: Iterable[str] = (), **options: Any) -> Stream:
    """Quotes for ``symbols`` as an async or sync iterator (see ``Stream``).

    Options: ``maxsize`` (buffered quotes, default 100,000), ``overflow``
    (``"drop_oldest"``, the default, or ``"conflate"``: only the newest quote
    per symbol is kept), ``on_error`` (a plain function called on the
    stream's thread with each decode error; without it they are logged on the
    ``pelora.stream`` logger; either way ``stats.errors`` counts them),
    ``close_timeout`` (seconds to wait for the thread on close, default 10),
    and the client's settings (``connect_timeout``, ``min_backoff``, ...).
    """
    return Stream(symbols, **options)


# ---------------------------------------------------------------- process exit

# Open workers, so that the interpreter's exit (which joins non-daemon
# threads) closes them first, and SIGTERM closes them in order.
_open_workers: set[_Worker] = set()
_sigterm_claimed = False


def _close_all() -> None:
    for worker in list(_open_workers):
        worker.close()


threading._register_atexit(_close_all)  # runs before the interpreter joins threads


def _on_sigterm(signum: int, frame: Any) -> None:
    # SIGTERM where Python's default would end the process at once: close
    # every stream in order first, then end the same way.
    _close_all()
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.raise_signal(signal.SIGTERM)


def _claim_sigterm() -> None:
    global _sigterm_claimed
    if _sigterm_claimed or threading.current_thread() is not threading.main_thread():
        return
    try:
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_sigterm)
            _sigterm_claimed = True
    except ValueError:  # not the main interpreter
        pass


def _release_sigterm() -> None:
    global _sigterm_claimed
    if not _sigterm_claimed or _open_workers or threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is _on_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    _sigterm_claimed = False
