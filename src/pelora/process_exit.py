"""What the process's end does to the feed connections still open in it.

Streams (``pelora.stream``) and hubs (``pelora.Hub``) register here while
they are open; each is a ``Closer``. Then:

- the interpreter's exit closes them in order, once the program's own
  non-daemon threads have ended (a consumer may read on in one after the main
  thread has returned); the closers' own threads, named to ``register``, are
  not waited for, as they end only when their closer closes;
- SIGTERM, while its disposition is Python's default, closes every one in
  order and then ends the process by SIGTERM, as the default would have;
- Ctrl-C after the main thread has returned (no ``KeyboardInterrupt`` can
  reach the program any more) closes them all.

SIGTERM is taken from the first registration in the main thread to the last
unregistration there: on the registering loop with ``add_signal_handler``
where one is given (which arms the loop's wakeup fd, so that a signal that
lands just before the loop blocks, or on another thread, still wakes it),
with ``signal.signal`` otherwise.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import select
import signal
import socket
import threading
import time
import weakref
from typing import Any, Protocol

from . import loop_signals

__all__ = ["CallThreads", "Closer", "register", "unregister"]


class Closer(Protocol):
    """What the process's end closes: a set of connections with a loop."""

    @property
    def guest(self) -> bool:
        """True when it runs on the caller's loop: its close runs there,
        after the signal handler returns."""
        ...

    @property
    def done(self) -> concurrent.futures.Future[None]:
        """Resolved once it has closed."""
        ...

    def request_close(self) -> None:
        """Begins the orderly close without waiting; from any thread, and
        from a signal handler that interrupted the closer's own code."""
        ...

    def close(self) -> None:
        """Closes; a closer on a thread of its own also waits for that
        thread (bounded). Never blocks a guest's loop."""
        ...


def register(closer: Closer, *, loop: asyncio.AbstractEventLoop | None = None,
             thread: threading.Thread | None = None) -> None:
    """Puts ``closer`` in the process's care until ``unregister``. ``loop``:
    the loop that takes SIGTERM for it (an async consumer's, or a guest's);
    ``thread``: the closer's own thread, which the exit does not wait for."""
    _open.add(closer)
    if thread is not None:
        _own_threads.add(thread)
    _claim_sigterm(loop)


def unregister(closer: Closer) -> None:
    """Takes a closed ``closer`` out of the process's care; the last one
    unregistered in the main thread gives SIGTERM back."""
    _open.discard(closer)
    _release_sigterm()


class CallThreads(concurrent.futures.ThreadPoolExecutor):
    """The executor of a closer's own loop (host lookups, the client's thread
    calls: a few a connection): a daemon thread per call, no pool. The pool
    refuses work once the interpreter's exit has begun, and a closer read in
    a non-daemon thread lives on past that. (asyncio takes only this class.)
    ``name``: its threads' name."""

    def __init__(self, name: str) -> None:
        super().__init__()
        self.name = name

    def submit(self, fn: Any, /, *args: Any, **kwargs: Any) -> concurrent.futures.Future[Any]:
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()

        def call() -> None:
            if not future.set_running_or_notify_cancel():
                return
            try:
                future.set_result(fn(*args, **kwargs))
            except BaseException as error:  # noqa: BLE001 - handed to the awaiting task
                future.set_exception(error)

        threading.Thread(target=call, name=self.name, daemon=True).start()
        return future

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        pass  # no pool; a call still running ends with its daemon thread


# The open closers.
_open: set[Closer] = set()
# The closers' own threads: the exit does not wait for them.
_own_threads: weakref.WeakSet[threading.Thread] = weakref.WeakSet()
# Who holds SIGTERM: None, "signal" (signal.signal), or a loop (its
# add_signal_handler).
_sigterm_holder: Any = None


def _close_all() -> None:
    for closer in list(_open):
        closer.close()


def _others_running() -> list[threading.Thread]:
    """The program's non-daemon threads still running, other than the main
    thread, the caller and the closers' own (which never end by themselves)."""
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
    # program: close everything, and with it the consumers' loops.
    global _signals_taken
    _signals_taken += 1
    _close_all()


def _close_at_exit() -> None:
    # The main thread has returned and the interpreter is about to wait for
    # the non-daemon threads. A consumer may still read in one of them: close
    # once the last such thread has ended, from a thread of our own, so that
    # the rest of the interpreter's exit (an executor's shutdown, which lets
    # its workers end) goes on meanwhile. SIGTERM and Ctrl-C close at once.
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
# A private hook of threading (the one concurrent.futures uses), checked on
# CPython 3.14.
threading._register_atexit(_close_at_exit)  # type: ignore[attr-defined]


def _on_sigterm(signum: int, frame: Any) -> None:
    # SIGTERM where Python's default would end the process at once: close
    # everything in order first, then end the same way. The guests close on
    # their loops, after this handler returns.
    global _signals_taken
    _signals_taken += 1
    closers = list(_open)
    on_loops = [c for c in closers if c.guest and not c.done.done()]
    for closer in closers:
        closer.request_close()
    for closer in closers:
        if not closer.guest:
            closer.close()
    if not on_loops:
        _die_by_sigterm()
        return
    left = [len(on_loops)]

    def one_closed(_: object) -> None:
        left[0] -= 1
        if not left[0]:
            _die_by_sigterm()

    for closer in on_loops:
        closer.done.add_done_callback(one_closed)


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
    if holder is None or _open or threading.current_thread() is not threading.main_thread():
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
