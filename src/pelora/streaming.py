"""Quotes as an iterator, over the connection layer (``pelora.Connections``).

::

    async with pelora.stream(["AAPL", "BTC-USD"]) as quotes:
        async for quote in quotes:
            ...

    with pelora.stream(["AAPL"]) as quotes:
        for quote in quotes:
            ...

Entered with ``async with`` (or iterated with ``async for``) on a running
loop, the stream runs its connections as guests of that loop: no thread, no
second loop. Started without a running loop (``with``, ``for``), it runs them
on a private loop in a thread of its own. Either way the layer's ``on_quote``
is a plain function that appends to a bounded buffer (no task per quote), and
the consumer is woken only when it waits on an empty buffer: on the caller's
loop by resolving the one future of that wait, from the thread once at the end
of the loop turn in which the buffer stopped being empty.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import functools
import logging
import threading
import weakref
from collections.abc import Awaitable, Callable, Generator, Iterable
from typing import Any, Never, ParamSpec, cast

from . import loop_errors, process_exit
from .buffer import Overflow, QuoteBuffer, QuoteReader, check_buffer_options, ready
from .options import check_callback, check_seconds
from .connections import CLIENT_SETTINGS, Connections, SymbolStatus, symbols_of

__all__ = ["Stream", "StreamStats", "stream"]

logger = logging.getLogger("pelora.stream")

_P = ParamSpec("_P")


@dataclasses.dataclass(frozen=True)
class StreamStats:
    """Counts since the stream started. ``received`` = ``delivered`` +
    ``dropped`` + what is still buffered."""

    received: int = 0     # quotes the client decoded
    delivered: int = 0    # quotes handed to the consumer
    dropped: int = 0      # quotes the overflow policy discarded
    errors: int = 0       # frames the client could not decode
    connections: int = 0  # connections opened
    reconnects: int = 0   # connections opened after the first of each


class Pending(concurrent.futures.Future[Any]):
    """The result of a request to the stream's connections: ``await`` it on
    any loop, or call ``result()`` from any thread."""

    def __await__(self) -> Generator[Any, None, Any]:
        return asyncio.wrap_future(self).__await__()


class _Worker:
    """The connections, the loop they run on (the caller's, or a private one
    in the worker's thread), and the buffer between them and the consumer
    (``pelora.buffer.QuoteBuffer``). Holds no reference to the ``Stream``, so
    that a dropped stream is collected and its finaliser closes the worker."""

    def __init__(self, symbols: list[str], maxsize: int, overflow: Overflow,
                 on_error: Any, layer_options: dict[str, Any], close_timeout: float) -> None:
        self.buffer = QuoteBuffer(maxsize, overflow, logger)
        self.on_error = on_error
        self.close_timeout = close_timeout
        # The start/close hand-over. Re-entrant: the SIGTERM handler closes
        # from the main thread, which it may have interrupted while holding it.
        self.lock = threading.RLock()
        # Checks every option; nothing runs until the layer is started.
        self.conns = Connections(symbols, on_quote=self.buffer.put, on_error=self._on_error,
                                 **layer_options)
        self.guest = False    # runs on the caller's loop
        self.begun = False
        self.closing = False
        self.finished = False
        self.failure: BaseException | None = None
        self.loop: asyncio.AbstractEventLoop | None = None
        self.loop_thread: threading.Thread | None = None
        self.stop: asyncio.Event | None = None           # thread form: set to begin the close
        self.closer: asyncio.Task[None] | None = None    # guest form: held, the loop holds tasks weakly
        self.started: concurrent.futures.Future[None] = concurrent.futures.Future()  # layer started
        self.done: concurrent.futures.Future[None] = concurrent.futures.Future()     # all closed
        self.thread = threading.Thread(target=self._run, name="pelora-stream", daemon=False)

    # ---------------------------------------------------------- the thread form

    def _run(self) -> None:
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(loop_errors.exception_handler)
        try:
            loop.set_default_executor(process_exit.CallThreads("pelora-stream-call"))
            loop.run_until_complete(self._serve())
            # Requests still under way (a wait_connected) end with the loop.
            left = asyncio.all_tasks(loop)
            for task in left:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.run_until_complete(loop.shutdown_default_executor())
        except BaseException as error:  # noqa: BLE001 - handed to the consumer
            self.failure = error
        finally:
            loop.close()
            self._finish()

    async def _serve(self) -> None:
        """The worker loop's one task: starts the layer, waits for the close,
        closes the layer."""
        stop = self.stop = asyncio.Event()
        try:
            await self._start_layer()
            # Closed before the loop was the layer's: no close was sent here.
            if self.closing:
                stop.set()
            await stop.wait()
        finally:
            await self.conns.aclose()

    async def _start_layer(self) -> None:
        """Starts the layer on the running loop, which becomes the worker's
        (the thread's own, or the caller's); ``started`` gets the outcome."""
        with self.lock:
            self.loop, self.loop_thread = asyncio.get_running_loop(), threading.current_thread()
            self.buffer.loop = self.loop
        try:
            await self.conns.start()
        except BaseException as error:
            self.started.set_exception(error)
            raise
        self.started.set_result(None)

    def _finish(self) -> None:
        self.finished = True
        self.buffer.end()
        if not self.done.done():
            self.done.set_result(None)

    # ---------------------------------------------------------- the guest form

    async def run_here(self) -> None:
        """Starts the layer on the running loop, as its guest."""
        self.begun = self.guest = True
        process_exit.register(self, loop=asyncio.get_running_loop())
        await self._start_layer()

    async def _close_here(self) -> None:
        try:
            await self.conns.aclose()
        finally:
            self._finish()
            self._forget()

    # ---------------------------------------------------------- the layer's callbacks

    def _on_error(self, error: BaseException) -> None:
        if self.on_error is not None:
            self.on_error(error)  # what it raises, the layer logs
        else:
            logger.warning("frame not decoded: %s", error)

    # ---------------------------------------------------------- the consumer

    def start(self, consumer_loop: asyncio.AbstractEventLoop | None = None) -> None:
        """Starts the thread; ``consumer_loop`` is the loop of an async consumer."""
        if not self.begun and not self.closing:
            self.begun = True
            process_exit.register(self, loop=consumer_loop, thread=self.thread)
            self.thread.start()

    def start_and_wait(self) -> None:
        """Starts the thread and waits until the layer has started; closes
        and raises what starting it raised."""
        self.start()
        try:
            self.started.result()
        except BaseException:
            self.close()
            raise

    async def enter(self) -> None:
        """Starts the layer on the running loop (or waits for the start under
        way); closes and raises what starting it raised."""
        if self.begun:  # started already: by start(), or by a first __anext__
            await asyncio.wrap_future(self.started)
            return
        try:
            await self.run_here()
        except BaseException:
            await self.aclose()
            raise

    # The reader's questions (see pelora.buffer.ReaderSource).

    def before_wait(self) -> None:
        if not self.begun:
            self.start_and_wait()

    async def before_wait_async(self) -> None:
        if not self.begun:
            await self.enter()

    def at_end(self) -> None:
        if self.failure is not None and not self.closing:
            raise RuntimeError("the stream's worker stopped") from self.failure

    def on_loop(self) -> bool:
        return threading.current_thread() is self.loop_thread

    def call(self, make: Callable[[], Awaitable[Any]]) -> Pending:
        """Runs ``make()``'s awaitable on the layer's loop, from any thread."""
        pending = Pending()
        loop = self.loop
        if self.closing or self.finished or loop is None:
            pending.set_exception(RuntimeError("the stream is not running"))
            return pending

        def begin() -> None:
            task = asyncio.ensure_future(make())
            task.add_done_callback(lambda t: _settle(pending, t))

        try:
            loop.call_soon_threadsafe(begin)
        except RuntimeError:  # the loop closed meanwhile
            pending.set_exception(RuntimeError("the stream is not running"))
        return pending

    def request(self, method: str, symbols: Iterable[str]) -> Pending:
        listed = symbols_of(symbols)
        return self.call(lambda: getattr(self.conns, method)(listed))

    def request_close(self) -> None:
        """Starts the orderly close (one close frame per connection) without
        waiting."""
        with self.lock:
            if self.closing:
                return
            self.closing = True
            loop = self.loop
        self.buffer.end()
        if loop is None:
            if not self.begun:
                self._finish()
            return  # or the thread closes it as soon as it has started
        try:
            if self.on_loop():
                self._begin_close()
            else:
                loop.call_soon_threadsafe(self._begin_close)
        except RuntimeError:  # the loop has closed: nothing runs on it any more
            if self.guest:
                self._finish()
                self._forget()

    def _begin_close(self) -> None:
        # On the layer's loop.
        if not self.guest:
            cast(asyncio.Event, self.stop).set()
        elif self.closer is None:
            self.closer = asyncio.get_running_loop().create_task(self._close_here())

    def close(self) -> None:
        """Begins the close; in the thread form, also joins the thread
        (bounded by close_timeout). Never blocks the caller's loop."""
        self.request_close()
        if self.guest:
            return
        if self.thread.is_alive() and threading.current_thread() is not self.thread:
            self.thread.join(self.close_timeout)
            if self.thread.is_alive():
                logger.warning("the stream's thread did not end within %.1f s", self.close_timeout)
        self._forget()

    async def aclose(self) -> None:
        """Closes in order and waits (at most close_timeout) without blocking the loop."""
        self.request_close()
        if not self.done.done():
            try:
                await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(self.done)),
                                       self.close_timeout)
            except TimeoutError:
                logger.warning("the stream did not close within %.1f s", self.close_timeout)
        if not self.guest:
            self.close()  # joins the thread, which has finished or is about to

    def _forget(self) -> None:
        if self.guest or not self.thread.is_alive():
            process_exit.unregister(self)

    def stats(self, delivered: int) -> StreamStats:
        layer = self.conns.stats
        return StreamStats(received=self.buffer.received, delivered=delivered,
                           dropped=self.buffer.dropped_count(delivered),
                           errors=layer.errors, connections=layer.opened,
                           reconnects=max(layer.opened - layer.connections, 0))


def _settle(pending: Pending, task: asyncio.Task[Any]) -> None:
    if task.cancelled():
        pending.cancel()
        pending.set_running_or_notify_cancel()
    elif task.exception() is not None:
        pending.set_exception(task.exception())
    else:
        pending.set_result(task.result())


class Stream(QuoteReader):
    """Quotes for any number of symbols, for ``async for`` or ``for``.

    Use it as a context manager (``async with`` or ``with``): leaving the
    block, ``close()`` or garbage collection closes the connections in order
    (and joins the worker thread of the sync form). The quotes are the same
    dicts the callback API gives. See ``pelora.stream`` for the options.
    """

    def __init__(self, symbols: Iterable[str] = (), *, maxsize: int = 100_000,
                 overflow: Overflow = "drop_oldest",
                 on_error: Callable[[BaseException], object] | None = None,
                 close_timeout: float = 10.0, symbols_per_connection: int = 100,
                 canary: str | None = "BTC-USD", silence_timeout: float = 60.0,
                 unserved_after: float = 30.0, connect_stagger: float = 0.1,
                 connect_timeout: float | None = None, handshake_timeout: float | None = None,
                 min_backoff: float | None = None, max_backoff: float | None = None,
                 backoff_multiplier: float | None = None, backoff_jitter: float | None = None,
                 min_stable_secs: float | None = None, short_floats: bool = False,
                 **unknown: Never) -> None:
        if unknown:
            raise TypeError(f"unknown option(s) {', '.join(sorted(unknown))}; the client's "
                            f"settings are {', '.join(CLIENT_SETTINGS)}")
        check_buffer_options(maxsize, overflow)
        check_callback("on_error", on_error)
        given = {"connect_timeout": connect_timeout, "handshake_timeout": handshake_timeout,
                 "min_backoff": min_backoff, "max_backoff": max_backoff,
                 "backoff_multiplier": backoff_multiplier, "backoff_jitter": backoff_jitter,
                 "min_stable_secs": min_stable_secs}
        layer_options: dict[str, Any] = {k: v for k, v in given.items() if v is not None}
        layer_options.update(symbols_per_connection=symbols_per_connection, canary=canary,
                             silence_timeout=silence_timeout, unserved_after=unserved_after,
                             connect_stagger=connect_stagger, short_floats=short_floats)
        self._worker = _Worker(symbols_of(symbols), maxsize, overflow, on_error,
                               layer_options, check_seconds("close_timeout", close_timeout, zero=True))
        super().__init__(self._worker.buffer, self._worker)
        self._finalizer = weakref.finalize(self, self._worker.close)

    # ---------------------------------------------------------- lifetime

    def start(self) -> Stream:
        """Starts the worker thread (entering ``with`` does this) and waits
        until the connections have started; raises what starting them raised."""
        self._worker.start_and_wait()
        return self

    def close(self) -> None:
        """Closes the connections in order; in the sync form also joins the
        worker thread. From any thread; a second call does nothing. On the
        caller's loop (the async form) it only begins the close: ``await
        aclose()`` to wait for it."""
        self._worker.close()

    async def aclose(self) -> None:
        """Closes in order and waits for it, without blocking the loop."""
        await self._worker.aclose()

    def __enter__(self) -> Stream:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> Stream:
        await self._worker.enter()
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    # ---------------------------------------------------------- requests

    def subscribe(self, symbols: Iterable[str]) -> Pending:
        """Adds symbols; from any thread. ``await`` the result or call its
        ``result()``. A bad member raises at once (see
        ``pelora.connections.check_symbols``)."""
        return self._worker.request("subscribe", symbols)

    def unsubscribe(self, symbols: Iterable[str]) -> Pending:
        """Removes symbols; from any thread, like ``subscribe``."""
        return self._worker.request("unsubscribe", symbols)

    def wait_connected(self, timeout: float | None = None) -> Awaitable[None]:
        """Returns once every connection is open, or raises
        ``pelora.ConnectError`` (the host, the failed attempts, the last
        error) after ``timeout`` seconds. On the stream's own loop (the async
        form) ``await`` it; elsewhere it blocks, unless called on a running
        loop, where it returns an awaitable instead."""
        worker = self._worker
        if not worker.begun:
            raise RuntimeError("the stream is not started")
        if worker.guest and worker.on_loop():
            return worker.conns.wait_connected(timeout)
        worker.started.result()
        pending = worker.call(lambda: worker.conns.wait_connected(timeout))
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            pending.result()
            return ready(None)
        return pending

    # ---------------------------------------------------------- status

    @property
    def connected(self) -> bool:
        """True while the connections to the feed are all open."""
        return self._worker.conns.connected

    def status(self) -> dict[str, SymbolStatus]:
        """Each subscribed symbol's ``SymbolStatus`` (its connection, when
        it was subscribed, its last quote, its count). Any thread."""
        return self._worker.conns.status()

    @property
    def stats(self) -> StreamStats:
        return self._worker.stats(self.delivered)


def _maker(cls: Callable[_P, Stream]) -> Callable[_P, Stream]:
    # One signature for both: stream() takes exactly what Stream() takes.
    @functools.wraps(cls, assigned=("__module__", "__qualname__"), updated=())
    def stream(*args: _P.args, **kwargs: _P.kwargs) -> Stream:
        """Quotes for ``symbols`` as an async or sync iterator (see ``Stream``).

        Options, all keywords: ``maxsize`` (buffered quotes, default 100,000),
        ``overflow`` (``"drop_oldest"``, the default, or ``"conflate"``: only
        the newest quote per symbol is kept; either way a warning on the
        ``pelora.stream`` logger says how many were lost, at most every 10 s),
        ``on_error`` (a plain function called on the connections' loop with
        each decode error; without it they are logged on the ``pelora.stream``
        logger; either way ``stats.errors`` counts them), ``close_timeout``
        (seconds to wait for the close, default 10), the connection layer's
        ``symbols_per_connection``, ``canary``, ``silence_timeout``,
        ``unserved_after`` and ``connect_stagger`` (see
        ``pelora.Connections``), and the client's settings
        (``connect_timeout``, ``min_backoff``, ...; None: the client's
        default), and ``short_floats`` (each 32-bit field of a quote as the
        double nearest its shortest decimal, as ``Pelora(loop,
        short_floats=True)`` hands it out; off by default).
        """
        return cls(*args, **kwargs)

    stream.__name__ = stream.__qualname__ = "stream"
    return stream


stream = _maker(Stream)
