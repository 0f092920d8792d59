"""One set of feed connections per process, shared by any number of consumers.

::

    async with pelora.Hub() as hub:
        async with hub.stream(["AAPL", "MSFT"]) as quotes:
            async for quote in quotes:
                ...

    with pelora.Hub() as hub:            # the hub on a thread of its own
        with hub.stream(["AAPL"]) as quotes:
            for quote in quotes:         # from any thread
                ...

The hub holds one ``Connections`` subscribed to the union of its consumers'
symbols; a symbol is unsubscribed when its last consumer leaves. Each quote is
decoded once and the same dict is put in the buffer of every consumer of its
symbol, so the dicts are shared: read them, never change them. Each consumer
has its own bounded buffer (``pelora.buffer.QuoteBuffer``): a slow one drops
its own quotes and counts them, the feed and the other consumers go on.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import logging
import threading
import weakref
from collections.abc import Awaitable, Callable, Iterable
from typing import Any, Unpack

from . import loop_errors, process_exit
from .types import Quote
from .buffer import Overflow, QuoteBuffer, QuoteReader, check_buffer_options, ready
from .options import check_seconds
from .connections import ConnectionOptions, Connections, ConnectionsStats, SymbolStatus, symbols_of
from .streaming import StreamStats

__all__ = ["Hub", "HubStream"]

logger = logging.getLogger("pelora.hub")


class HubStream(QuoteReader):
    """One consumer of a ``Hub``: its symbols' quotes, for ``async for`` (on
    any loop) or ``for`` (on any thread), from a bounded buffer of its own.
    Made by ``Hub.stream``; ``close()`` (or leaving ``with`` / ``async
    with``, or garbage collection) takes it off the hub, and iteration ends
    once the buffer is empty. The quote dicts are shared with the hub's other
    consumers: they are read-only."""

    def __init__(self, hub: Hub, symbols: list[str], quotes: QuoteBuffer) -> None:
        self._hub = hub
        self._symbols = tuple(symbols)
        self._quotes = quotes
        super().__init__(quotes)
        # Takes it off the hub, once: by close() or when it is collected. The
        # hub knows it by its buffer's entry (``quotes.put``, one object).
        self._leave = weakref.finalize(self, hub._leave, self._symbols, quotes.put)  # pyright: ignore[reportPrivateUsage]  (this module's own)

    @property
    def symbols(self) -> tuple[str, ...]:
        """The symbols this consumer receives."""
        return self._symbols

    @property
    def closed(self) -> bool:
        """True once it has left the hub, or the hub has closed."""
        return self._quotes.ended

    # ---------------------------------------------------------- lifetime

    def close(self) -> None:
        """Leaves the hub, from any thread; a second call does nothing."""
        self._leave()

    def __enter__(self) -> HubStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    async def __aenter__(self) -> HubStream:
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()

    # ---------------------------------------------------------- status

    @property
    def stats(self) -> StreamStats:
        """This consumer's counts (``dropped``: by its own overflow policy);
        ``errors``, ``connections`` and ``reconnects`` are the hub's."""
        layer = self._hub.stats
        return StreamStats(received=self._quotes.received, delivered=self.delivered,
                           dropped=self._quotes.dropped_count(self.delivered),
                           errors=layer.errors, connections=layer.opened,
                           reconnects=max(layer.opened - layer.connections, 0))

    def status(self) -> dict[str, SymbolStatus]:
        """The ``SymbolStatus`` of this consumer's symbols that are subscribed."""
        every = self._hub.status()
        return {symbol: every[symbol] for symbol in self._symbols if symbol in every}

    @property
    def connected(self) -> bool:
        """True while the hub's connections are all open."""
        return self._hub.connected


class Hub:
    """One ``Connections`` for any number of consumers (``stream()``).

    Entered with ``async with`` on a running loop, its connections are guests
    of that loop; started with ``with`` (or ``start()``) elsewhere, they run on
    a loop in a thread of the hub's own ("pelora-hub"). Either way they are
    closed in order by ``close()``, leaving the block, the interpreter's exit,
    or SIGTERM at Python's default (see ``pelora.process_exit``). The options
    are those of ``pelora.Connections`` (``symbols_per_connection``,
    ``canary``, ``on_error``, the client's settings, ...), except the symbols
    and ``on_quote``, which are the consumers'.
    """

    def __init__(self, *, close_timeout: float = 10.0,
                 **connection_options: Unpack[ConnectionOptions]) -> None:
        for taken in ("symbols", "on_quote"):
            if taken in connection_options:
                raise TypeError(f"{taken} is the consumers' (hub.stream()), not an option of the hub")
        # Checks every option; nothing runs until the hub starts.
        self._conns = Connections([], on_quote=self._fan_out, **connection_options)
        self._close_timeout = check_seconds("close_timeout", close_timeout, zero=True)
        # Symbol -> its consumers' buffers' entries. Replaced, never changed in place, so the
        # loop reads it without a lock while other threads add and remove.
        self._routes: dict[str, tuple[Callable[[Quote], None], ...]] = {}
        # Consumers in and out, start and close. Re-entrant: the SIGTERM
        # handler closes from the main thread, which it may have interrupted
        # while holding it.
        self._lock = threading.RLock()
        # Each consumer's entry -> its buffer (not the consumer: a dropped
        # consumer is collected, and leaves).
        self._members: dict[Callable[[Quote], None], QuoteBuffer] = {}
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._stop: asyncio.Event | None = None
        self._tasks: set[asyncio.Task[Any]] = set()
        self._started = self._closed = self._guest = False
        self._done: concurrent.futures.Future[None] = concurrent.futures.Future()

    # ---------------------------------------------------------- lifetime

    async def __aenter__(self) -> Hub:
        with self._lock:
            self._claim()
            self._guest = True
            self._loop = asyncio.get_running_loop()
            process_exit.register(self, loop=self._loop)
        try:
            await self._conns.start()
        except BaseException:
            await self.aclose()
            raise
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    def start(self) -> Hub:
        """Starts the hub's thread and waits until its connections have
        started; raises what starting them raised."""
        started: concurrent.futures.Future[None] = concurrent.futures.Future()
        with self._lock:
            self._claim()
            # Not a daemon: the interpreter's exit closes the hub in order and
            # then waits for its thread.
            self._thread = threading.Thread(target=self._run, args=(started,),
                                            name="pelora-hub", daemon=False)
            process_exit.register(self, thread=self._thread)
            self._thread.start()
        try:
            started.result()
        except BaseException:
            self.close()
            raise
        return self

    def __enter__(self) -> Hub:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends every consumer and closes the connections in order, from any
        thread. A hub on its own thread is waited for (at most
        ``close_timeout``); on the caller's loop, ``await aclose()`` to wait."""
        self.request_close()
        thread = self._thread
        if thread is None:  # a guest: the close runs on its loop
            return
        if thread.is_alive() and threading.current_thread() is not thread:
            thread.join(self._close_timeout)
            if thread.is_alive():
                logger.warning("the hub's thread did not end within %.1f s", self._close_timeout)
        if not thread.is_alive():
            process_exit.unregister(self)

    async def aclose(self) -> None:
        """Closes in order and waits for it without blocking the running loop."""
        if self._thread is not None:
            await asyncio.to_thread(self.close)
            return
        self.request_close()
        if self._loop is not None:
            # Also when close() began it: the connections are closed on return.
            await asyncio.wrap_future(self._done)

    def request_close(self) -> None:
        """Ends every consumer and begins the close of the connections
        without waiting for it; from any thread."""
        first, loop = self._begin_close()
        if loop is None:  # never started, or its thread sees the close as it starts
            return
        if self._thread is None:
            if first:
                self._close_soon(loop)
            return
        try:
            loop.call_soon_threadsafe(self._stop_thread)
        except RuntimeError:  # the loop has ended already
            pass

    @property
    def guest(self) -> bool:
        """True when the hub runs on the caller's loop (``async with``)."""
        return self._guest

    @property
    def done(self) -> concurrent.futures.Future[None]:
        """Resolved once the hub has closed."""
        return self._done

    def _claim(self) -> None:
        if self._started:
            raise RuntimeError("the hub has been started already")
        self._started = True

    def _begin_close(self) -> tuple[bool, asyncio.AbstractEventLoop | None]:
        """Ends the consumers; whether this is the first close, and the hub's
        loop (None: it never started, nothing to close)."""
        with self._lock:
            first = not self._closed
            self._closed = True
            members, self._members = self._members, {}
            self._routes = {}
        for buffer in members.values():
            buffer.end()
        return first, self._loop

    def _close_soon(self, loop: asyncio.AbstractEventLoop) -> None:
        """A guest's close, on its loop, from any thread."""
        def begin() -> None:
            task = loop.create_task(self._conns.aclose())
            self._tasks.add(task)
            task.add_done_callback(self._closed_on_loop)

        try:
            loop.call_soon_threadsafe(begin)
        except RuntimeError:  # the loop has closed: nothing runs on it any more
            self._closed_on_loop(None)

    def _closed_on_loop(self, _task: object) -> None:
        if not self._done.done():
            self._done.set_result(None)
        process_exit.unregister(self)

    def _run(self, started: concurrent.futures.Future[None]) -> None:
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(loop_errors.exception_handler)
        try:
            loop.set_default_executor(process_exit.CallThreads("pelora-hub-call"))
            loop.run_until_complete(self._serve(loop, started))
        except BaseException as error:  # noqa: BLE001 - reported to start()
            if not started.done():
                started.set_exception(error)
            else:
                logger.error("the hub's loop failed", exc_info=error)
        finally:
            for buffer in list(self._members.values()):
                buffer.end()
            loop.close()
            if not self._done.done():
                self._done.set_result(None)

    async def _serve(self, loop: asyncio.AbstractEventLoop,
                     started: concurrent.futures.Future[None]) -> None:
        stop = self._stop = asyncio.Event()
        with self._lock:
            self._loop = loop
            if self._closed:  # before the loop was the hub's: no stop was sent here
                stop.set()
        try:
            await self._conns.start()
            started.set_result(None)
            await stop.wait()
        finally:
            await self._conns.aclose()
            left = [t for t in asyncio.all_tasks(loop) if t is not asyncio.current_task()]
            for task in left:
                task.cancel()
            await asyncio.gather(*left, return_exceptions=True)

    def _stop_thread(self) -> None:
        if self._stop is not None:
            self._stop.set()

    # ---------------------------------------------------------- consumers

    def stream(self, symbols: Iterable[str], *, maxsize: int = 100_000,
               overflow: Overflow = "drop_oldest") -> HubStream:
        """A new consumer of ``symbols``, from any thread while the hub runs:
        its quotes start as soon as the hub's connections have the symbols
        (at once for those another consumer has already). ``maxsize`` and
        ``overflow`` (``"drop_oldest"`` or ``"conflate"``) are its own
        buffer's, as in ``pelora.stream``. Raises TypeError or ValueError for
        bad symbols (see ``pelora.connections.check_symbols``) or options,
        RuntimeError when the hub is not running."""
        wanted = symbols_of(symbols)
        check_buffer_options(maxsize, overflow)
        buffer = QuoteBuffer(maxsize, overflow, logger)
        with self._lock:
            loop = self._running_loop()
            buffer.loop = loop
            consumer = HubStream(self, wanted, buffer)
            routes = dict(self._routes)
            new = [s for s in wanted if s not in routes]
            for symbol in wanted:
                routes[symbol] = (*routes.get(symbol, ()), buffer.put)
            self._routes = routes
            self._members[buffer.put] = buffer
            if new:
                self._request(loop, "subscribe", new)
        return consumer

    def _leave(self, symbols: tuple[str, ...], put: Callable[[Quote], None]) -> None:
        """Takes a consumer off the hub, from any thread (its close, or its
        collection): the symbols no other consumer has are unsubscribed."""
        with self._lock:
            buffer = self._members.pop(put, None)
            if buffer is None:  # the hub has closed
                return
            routes = dict(self._routes)
            gone: list[str] = []
            for symbol in symbols:
                left = tuple(other for other in routes.get(symbol, ()) if other is not put)
                if left:
                    routes[symbol] = left
                else:
                    routes.pop(symbol, None)
                    gone.append(symbol)
            self._routes = routes
            if gone and self._loop is not None:
                self._request(self._loop, "unsubscribe", gone)
        buffer.end()

    @property
    def consumers(self) -> int:
        """How many consumers the hub has now."""
        return len(self._members)

    def _running_loop(self) -> asyncio.AbstractEventLoop:
        if not self._started or self._closed or self._loop is None:
            raise RuntimeError("the hub is not running")
        return self._loop

    def _request(self, loop: asyncio.AbstractEventLoop, method: str, symbols: list[str]) -> None:
        # Under the lock, so that requests reach the loop in the order the
        # union changed; the loop begins them in that order.
        def begin() -> None:
            if self._closed:
                return
            task = loop.create_task(getattr(self._conns, method)(symbols))
            self._tasks.add(task)
            task.add_done_callback(self._request_done)

        try:
            loop.call_soon_threadsafe(begin)
        except RuntimeError:  # the hub's loop has closed
            pass

    def _request_done(self, task: asyncio.Task[Any]) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error("a subscription request failed", exc_info=task.exception())

    def _fan_out(self, quote: Quote) -> None:
        # The connections' on_quote, on the hub's loop: the one dict to every
        # consumer of its symbol.
        for put in self._routes.get(quote.get("id", ""), ()):
            try:
                put(quote)
            except Exception:
                logger.exception("a consumer's buffer refused a quote")

    # ---------------------------------------------------------- status

    def wait_connected(self, timeout: float | None = None) -> Awaitable[None]:
        """Returns once every connection is open, or raises
        ``pelora.ConnectError`` after ``timeout`` seconds. On the hub's own
        loop ``await`` it; on another thread it blocks, unless that thread
        runs a loop, where it returns an awaitable."""
        loop = self._running_loop()
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            return self._conns.wait_connected(timeout)
        future = asyncio.run_coroutine_threadsafe(self._conns.wait_connected(timeout), loop)
        if running is None:
            future.result()
            return ready(None)
        return asyncio.wrap_future(future)

    @property
    def connected(self) -> bool:
        """True while there is a connection and every one is open."""
        return self._conns.connected

    def status(self) -> dict[str, SymbolStatus]:
        """Each subscribed symbol's ``SymbolStatus``, from any thread."""
        return self._conns.status()

    @property
    def stats(self) -> ConnectionsStats:
        """The connections' counts (``pelora.ConnectionsStats``)."""
        return self._conns.stats

    def subscribed(self) -> frozenset[str]:
        """The union of the consumers' symbols."""
        return frozenset(self._routes)

