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
import select
import signal
import socket
import threading
import time
import weakref
from collections.abc import Awaitable, Callable, Generator, Iterable
from typing import Any, Never, ParamSpec, cast

from . import loop_errors, loop_signals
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
            loop.set_default_executor(_CallThreads())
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
        _open_workers.add(self)
        _claim_sigterm(asyncio.get_running_loop())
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
            _open_workers.add(self)
            _own_threads.add(self.thread)
            _claim_sigterm(consumer_loop)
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
            _open_workers.discard(self)
            _release_sigterm()

    def stats(self, delivered: int) -> StreamStats:
        layer = self.conns.stats
        return StreamStats(received=self.buffer.received, delivered=delivered,
                           dropped=self.buffer.dropped_count(delivered),
                           errors=layer.errors, connections=layer.opened,
                           reconnects=max(layer.opened - layer.connections, 0))


class _CallThreads(concurrent.futures.ThreadPoolExecutor):
    """The worker loop's executor (host lookups, the client's thread calls:
    a few a connection): a daemon thread per call, no pool. The pool refuses
    work once the interpreter's exit has begun, and a stream read in a
    non-daemon thread lives on past that. (asyncio takes only this class.)"""

    def submit(self, fn: Any, /, *args: Any, **kwargs: Any) -> concurrent.futures.Future[Any]:
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()

        def call() -> None:
            if not future.set_running_or_notify_cancel():
                return
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:  # noqa: BLE001 - handed to the awaiting task
                future.set_exception(error)

        threading.Thread(target=call, name="pelora-stream-call", daemon=True).start()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        pass  # no pool; a call still running ends with its daemon thread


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


# ---------------------------------------------------------------- process exit

# Open workers, so that the interpreter's exit (which joins non-daemon
# threads) closes them once the program's own threads have ended, and
# SIGTERM closes them in order.
_open_workers: set[_Worker] = set()
# The streams' threads: the exit does not wait for them.
_own_threads: weakref.WeakSet[threading.Thread] = weakref.WeakSet()
# Who holds SIGTERM for the streams, from the first start in the main thread
# (when SIGTERM is at Python's default) to the last close: None, "signal"
# (signal.signal), or an async consumer's loop (its add_signal_handler). The
# loop's way also arms the loop's wakeup fd: without one, a signal that lands
# just before the loop blocks in select() (or in another thread) is handled
# only when something else wakes the loop, which may be never.
_sigterm_holder: Any = None


def _close_all() -> None:
    for worker in list(_open_workers):
        worker.close()


def _others_running() -> list[threading.Thread]:
    """The program's non-daemon threads still running, other than the main
    thread, the caller and the streams' own (which never end by themselves)."""
    ours = {threading.main_thread(), threading.current_thread(), *_own_threads}
    return [t for t in threading.enumerate() if not t.daemon and t not in ours and t.is_alive()]


def _close_when_others_end(wakeup: socket.socket | None) -> None:
    forwarded: set[int] = set()
    while others := _others_running():
        if wakeup is None:
            others[0].join()
            continue
        readable, _, _ = select.select([wakeup], [], [], _EXIT_POLL_SECS)
        # Each signal once: the forwarded ones come back through the fd too.
        for signum in set(wakeup.recv(64)) - forwarded if readable else ():
            forwarded.add(signum)
            _make_main_handle(signum)
    _close_all()


# How often the exit thread looks at the threads it waits for.
_EXIT_POLL_SECS = 0.05
# How many times our SIGINT and SIGTERM handlers have run: a forwarded signal
# is sent again until it has been taken.
_signals_taken = 0


def _make_main_handle(signum: int) -> None:
    # Once the main thread has returned, it waits in the interpreter's join of
    # the other threads, and runs a Python signal handler only if the signal
    # interrupts that very wait on that thread: one that lands on another
    # thread, or just before the wait begins, would be seen only when the
    # join ends, which may be never. The wakeup fd tells us it came; send it
    # to the main thread until our handler there has run.
    handlers: dict[int, Any] = {signal.SIGINT: _on_sigint_after_main, signal.SIGTERM: _on_sigterm}
    handler = handlers.get(signum)
    if handler is None or signal.getsignal(signum) is not handler:
        return
    taken = _signals_taken
    while _signals_taken == taken and _others_running():
        signal.pthread_kill(threading.main_thread().ident or 0, signum)
        time.sleep(_EXIT_POLL_SECS)


def _on_sigint_after_main(signum: int, frame: Any) -> None:
    # The main thread has returned, so no KeyboardInterrupt can reach the
    # program: end its streams, and with them its consumers' loops.
    global _signals_taken
    _signals_taken += 1
    _close_all()


def _close_at_exit() -> None:
    # The main thread has returned and the interpreter is about to wait for
    # the non-daemon threads. A consumer may still read in one of them: close
    # the streams once the last such thread has ended, from a thread of our
    # own, so that the rest of the interpreter's exit (an executor's shutdown,
    # which lets its workers end) goes on meanwhile. SIGTERM and Ctrl-C close
    # them at once.
    if not _others_running():
        _close_all()
        return
    wakeup = None
    try:
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_sigterm)
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, _on_sigint_after_main)
        wakeup = _signal_wakeup()
    except ValueError:  # not the main interpreter
        pass
    try:
        threading.Thread(target=_close_when_others_end, args=(wakeup,), name="pelora-exit").start()
    except RuntimeError:  # no thread can start any more: close now
        _close_all()


def _signal_wakeup() -> socket.socket | None:
    """A socket that receives the number of each signal that arrives, or None
    where the program has a wakeup fd of its own."""
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    theirs = signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
    if theirs != -1:
        signal.set_wakeup_fd(theirs)
        reader.close()
        writer.close()
        return None
    _exit_sockets.append(writer)  # open while the fd is set
    return reader


# The write end of the exit's wakeup socket, kept for the rest of the process.
_exit_sockets: list[socket.socket] = []


# Runs before the interpreter joins non-daemon threads (atexit runs after).
threading._register_atexit(_close_at_exit)  # type: ignore[attr-defined]


def _on_sigterm(signum: int, frame: Any) -> None:
    # SIGTERM where Python's default would end the process at once: close
    # every stream in order first, then end the same way. The streams on the
    # caller's loop close there, after this handler returns.
    global _signals_taken
    _signals_taken += 1
    workers = list(_open_workers)
    on_loops = [w for w in workers if w.guest and not w.done.done()]
    for worker in workers:
        worker.request_close()
    for worker in workers:
        if not worker.guest:
            worker.close()
    if not on_loops:
        _die_by_sigterm()
        return
    left = [len(on_loops)]

    def one_closed(_: object) -> None:
        left[0] -= 1
        if not left[0]:
            _die_by_sigterm()

    for worker in on_loops:
        worker.done.add_done_callback(one_closed)


def _die_by_sigterm() -> None:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.raise_signal(signal.SIGTERM)


def _claim_sigterm(loop: asyncio.AbstractEventLoop | None) -> None:
    global _sigterm_holder
    if threading.current_thread() is not threading.main_thread():
        return
    if isinstance(_sigterm_holder, asyncio.AbstractEventLoop) and _sigterm_holder.is_closed():
        _sigterm_holder = None  # closing the loop removed its handler
    if _sigterm_holder is not None:
        return
    try:
        if signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
            return
        if loop is not None:
            try:
                loop.add_signal_handler(signal.SIGTERM, _on_sigterm, signal.SIGTERM, None)
                _sigterm_holder = loop
                return
            except (NotImplementedError, RuntimeError):  # a loop without signal support
                pass
        signal.signal(signal.SIGTERM, _on_sigterm)
        _sigterm_holder = "signal"
    except ValueError:  # not the main interpreter
        pass


def _release_sigterm() -> None:
    global _sigterm_holder
    holder = _sigterm_holder
    if holder is None or _open_workers or threading.current_thread() is not threading.main_thread():
        return
    _sigterm_holder = None
    if holder == "signal":
        if signal.getsignal(signal.SIGTERM) is _on_sigterm:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
    elif not holder.is_closed() and _loop_holds_ours(holder):
        holder.remove_signal_handler(signal.SIGTERM)


def _loop_holds_ours(loop: asyncio.AbstractEventLoop) -> bool:
    # Not if the program has put its own SIGTERM handler on the loop since; a
    # loop that does not show its handlers is taken to hold ours still.
    callback = loop_signals.registered_callback(loop, signal.SIGTERM)
    return callback is loop_signals.NOT_SHOWN or callback is _on_sigterm
