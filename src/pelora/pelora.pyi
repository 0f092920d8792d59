"""Real-time quote streaming client for asyncio.
Author: The pelora developers
Created: 2026-12-18"""

# Types and docstrings of the compiled module. The extension shows these
# docstrings (scripts/stub_docstrings.py writes them into its C++), and
# scripts/typecheck.sh checks the types against it with stubtest; docs/api.md
# is the reference.

import asyncio
import logging
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, ParamSpec, TypeVar

import picows
from typing_extensions import disjoint_base

from pelora.types import ErrorCallback, MessageCallback, Quote, StatusCallback

_P = ParamSpec("_P")
_R = TypeVar("_R")

__author__: str
logger: logging.Logger

def decode_frame(payload: bytes, /, *, short_floats: bool = False) -> Quote:
    """Decodes one text frame's payload (bytes) as the client does: returns the quote dict the
    message callback would receive, or raises the exception the error callback would receive
    (ValueError for a frame that is no pricing envelope or does not decode). short_floats as
    on Pelora: each 32-bit field by the double nearest its shortest decimal."""

# Instances have a fixed layout (no __dict__), so no class can derive from
# both this and another such base.
@disjoint_base
class Pelora:
    """Streaming client of the real-time quote feed, bound to one asyncio event loop.

    `loop` must be an asyncio.AbstractEventLoop (TypeError otherwise). Making the client does
    not connect: it installs the client's SIGINT and SIGTERM handlers on `loop`
    (where the loop supports them) and reads the feed host from the environment variable
    PELORA_FEED_HOST (a host or host:port; ValueError for text no host has), by default
    Yahoo Finance's streamer. The URL is wss://HOST/?version=2; the server's certificate is
    verified with the default TLS context (SSL_CERT_FILE names another CA file).

    start_websocket() stores the callbacks and starts the connection cycle, subscribe() and
    unsubscribe() change the symbols, close_websocket() ends it. The cycle reconnects after
    failures with a capped, jittered exponential backoff (the settings below) and keeps the
    link alive with an empty ping after 3 s without traffic. Its log goes to the logger
    "pelora.pelora".

    When the client closes (close_websocket(), Ctrl-C, SIGTERM), it cancels every other task on
    its loop and stops the loop, so run it on a loop of its own. After a signal it then hands the
    signal back to the handler found at construction: one more turn of the loop raises
    KeyboardInterrupt for Ctrl-C. A client stops once and is not restarted.

    A guest client (guest=True) shares a loop that its host owns (asyncio.run, a notebook's
    kernel, other clients): it installs no signal handlers, and its close sends the close frame
    and ends only its own connection cycle; it never cancels another task, stops the loop or
    raises a signal. Close it with close_websocket(), then await wait_closed().

    With short_floats=True each 32-bit field of a quote is the double nearest its shortest
    decimal (542.02704, not the exact widening 542.0270385742188).
    """

    IS_CONNECTED: asyncio.Event
    """An asyncio.Event, set while a connection is open and cleared when it ends and when the
    shutdown starts: await client.IS_CONNECTED.wait() to wait for a connection. Any object may
    be assigned; deleting stores None.
    """
    connect_timeout: float
    """Seconds one connection attempt may take, TLS and WebSocket handshakes included
    (default 8.0). A longer attempt fails and the client backs off.
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    handshake_timeout: float
    """Seconds the WebSocket handshake may take, handed to picows (default 4.0).
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    min_backoff: float
    """Seconds of the backoff delay after the first failed or short-lived connection in a row
    (default 0.25). The n-th delay in a row is min_backoff * backoff_multiplier ** (n - 1)
    (n - 1 at most 30), capped at max_backoff, then spread by backoff_jitter.
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    max_backoff: float
    """Cap, in seconds, on the backoff delay before jitter (default 5.0); with jitter a delay
    may reach max_backoff * (1 + backoff_jitter).
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    backoff_multiplier: float
    """Factor by which the backoff delay grows with each further failure in a row (default 2.0).
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    backoff_jitter: float
    """Half-width of the random spread around each backoff delay, as a fraction of the delay
    (default 0.3: up to 30 % shorter or longer).
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    min_stable_secs: float
    """Seconds a connection must last to count as stable (default 10.0): one lost after that
    is reopened at once and resets the failure count; a shorter one is followed by a backoff.
    A float, read at each use: any number >= 0, infinity included (TypeError for a non-number,
    ValueError for NaN or a negative one); deleting it raises NotImplementedError.
    """
    before_connect: Callable[[], Awaitable[object] | None] | None
    """None (the default), or a function without arguments that the connection cycle calls
    before every connection attempt, the first and each reconnection included, awaiting what
    it returns (a plain function may return None): a wait for a connect slot, so that many
    clients do not all reconnect at once. A close request during the wait takes effect when it
    returns, and the attempt is then not made; a wait that outlasts the close grace (2 s) is
    cancelled. An exception from it counts as a failed attempt:
    logged, then the backoff. Assigning anything but a callable or None raises TypeError;
    deleting stores None.
    """
    listener_class: type[PeloraListener] | None
    """None (the default: the module's PeloraListener, looked up at each attempt), or a
    subclass of PeloraListener: the connection cycle makes each attempt's listener as
    listener_class(client, loop), so that one client's frames can be seen (a recorder
    overrides on_ws_frame and calls the base). Assigning anything else raises TypeError;
    deleting stores None.
    """

    @property
    def guest(self) -> bool:
        """True for a guest client (Pelora(loop, guest=True)): it leaves the loop and the signals to
        their owner. Read-only.
        """
    @property
    def short_floats(self) -> bool:
        """True when each 32-bit field is handed out as the double nearest its shortest decimal
        (Pelora(loop, short_floats=True)). Read-only.
        """
    def __init__(self, loop: asyncio.AbstractEventLoop, *, guest: bool = False, short_floats: bool = False) -> None: ...
    def start_websocket(
        self,
        message_update_callback: MessageCallback | None = None,
        error_callback: ErrorCallback | None = None,
        open_callback: StatusCallback | None = None,
        close_callback: StatusCallback | None = None,
    ) -> None:
        """Stores the callbacks given (None keeps the current one) and starts the connection cycle
        as a task on the client's loop. Returns None at once; the cycle runs when the loop does.
        A callback that is neither callable nor None raises TypeError, and none is stored; a
        proxy setting no connection could go through (pelora.proxy) raises ValueError, naming
        the variable, and nothing changes.

        Each callback takes one positional argument:
          message_update_callback(quote): each decoded quote, a dict of only the fields the
            feed sent, keyed by their camelCase names, in wire order (default: logged at debug
            level).
          error_callback(error): the exception object of each frame that did not decode, a
            ValueError (a MemoryError when its buffer could not grow); default: logged at error
            level.
          open_callback(text): the text "Socket opened." each time a connection opens, after
            the subscriptions have been resent.
          close_callback(text): the text "Socket closed." each time a connection ends.
        The coroutine an async def callback returns becomes a task that the client never awaits:
        an exception raised in it reaches only the loop's exception handler. A callback that
        returns None (a plain function) makes no task. Another awaitable it returns is scheduled
        with asyncio.ensure_future; any other value is ignored. An exception the callback raises
        fails the frame in picows, which drops the connection (the cycle then reconnects).
        Connection failures never reach
        error_callback: they are logged (logger "pelora.pelora") and retried with backoff.
        While a cycle runs, a further call only replaces the callbacks it is given (and logs a
        warning); no second cycle starts.
        """
    def close_websocket(self) -> None:
        """Asks the client to close: sends a close frame (code 1000, "Connection closed by the
        user.") on the open connection, ends a running backoff at once and lets the connection
        cycle end with the current connection. picows sends one close frame per connection: a
        further call sends nothing more. When the peer has not ended the connection 2 s after the
        first call (no answer to the close, or a connect still under way), the client drops it
        itself, so the cycle ends within that grace. Then the shutdown follows: on a guest client
        it ends only the client's own work; otherwise it cancels every other task on the client's
        loop and stops the loop. Returns None. Callable from any thread: off the loop's thread it
        hands the close to the loop. A closed client cannot be restarted.
        """
    async def wait_closed(self) -> None:
        """Coroutine: returns once close_websocket() has been called and the connection cycle, if
        one was started, has ended: within the close grace (2 s) of the close, whether or not
        the peer answers. On a client that is not a guest, the shutdown that follows the cycle
        may cancel this wait with the loop's other tasks.
        """
    async def subscribe(self, instruments: list[str]) -> None:
        """Coroutine: adds the symbols of `instruments` to the client's subscriptions and, when
        connected, sends the subscribe request; every new connection resends all subscriptions.
        The request is encoded in a worker thread, so it may be awaited on any loop and thread;
        the send happens on the client's loop. Returns None. Raises TypeError unless instruments
        is exactly a list of str, ValueError for an empty symbol or one holding whitespace or a
        control character (the feed closes the connection on such a member, and every
        reconnection would resend it) and for a request above 10 MiB; the errors name the
        member's index, and the subscriptions then stay as they were and nothing is sent.
        """
    async def unsubscribe(self, instruments: list[str]) -> None:
        """Coroutine: removes the symbols of `instruments` from the client's subscriptions and,
        when connected, sends the unsubscribe request. Runs, and raises, as subscribe() does.
        Returns None.
        """
    async def check_round_trip_time(self, count: int = 5) -> list[float]:
        """Coroutine: measures `count` ping round trips of the open connection and returns their
        times, a list of floats in seconds. A float count is truncated; one measurement runs at
        a time, bounded by 5 s. Raises TypeError when count is no number, AttributeError when no
        connection is open, TimeoutError after 5 s, RuntimeError while another measurement runs.
        """
    async def start_ticker(self, reconnect: bool = False) -> None:
        """Coroutine: the connection cycle that start_websocket() runs as a task. Awaits
        before_connect when it is set, connects (bounded by connect_timeout), waits until the connection ends, then reconnects at once after a
        stable connection (min_stable_secs), backs off after a failed or short one, or, once a
        close was requested, ends and starts the client's shutdown. Returns None when it ends.
        `reconnect` is accepted and has no effect.
        """
    async def stop_signal_handler(self, signum: int = 0) -> None:
        """Coroutine: the stop that SIGINT and SIGTERM start. Closes the client (close_websocket()),
        waits up to 2 s for the connection cycle to end and starts the shutdown itself if it has
        not. With a signal number, the shutdown then hands that signal back to the handler that
        was installed before the client and delivers it there (KeyboardInterrupt for Ctrl-C);
        with 0, the default, it only stops the loop. Runs once: later calls return at once.
        Returns None.
        """
    @staticmethod
    def run_in_thread() -> Callable[[Callable[_P, _R]], Callable[_P, Coroutine[Any, Any, _R]]]:
        """Returns a decorator that turns a blocking function into a coroutine function: each await
        runs the function with the arguments given in a worker thread (asyncio.to_thread) and
        returns its result or raises its exception. Static: Pelora.run_in_thread()(func).
        """

    # Steps the client calls through the instance, so a subclass may replace them.
    @staticmethod
    async def _dummy_callback(msg: object) -> None:
        """The default message, open and close callback: logs msg at debug level."""
    @staticmethod
    async def _dummy_error_callback(err: object) -> None:
        """The default error callback: logs err at error level."""
    def _on_signal(self, signum: int) -> None:
        """The loop's handler of SIGINT and SIGTERM: runs stop_signal_handler(signum) as a task."""
    def _send_payload(self, payload: bytes | None) -> None:
        """Sends payload (bytes) as one text frame when connected; drops it otherwise."""
    def _apply_subscribe(self, instruments: list[str] | None, p: bytes | None) -> None:
        """On the loop thread: adds instruments to the subscriptions, then sends the request p."""
    def _apply_unsubscribe(self, instruments: list[str] | None, p: bytes | None) -> None:
        """On the loop thread: removes instruments from the subscriptions, then sends the request p."""
    async def _sleep_backoff(self) -> None:
        """Coroutine: counts one more failure in a row and waits its backoff delay, less when a close
        is requested.
        """
    def _schedule_async_shutdown(self) -> None:
        """Runs _async_shutdown() as a task on the client's loop."""
    async def _async_shutdown(self) -> None:
        """Coroutine: cancels and gathers every other task on the loop, stops the loop, and hands a
        signal that caused the stop back to the handler found at construction.
        """

@disjoint_base
class PeloraListener(picows.WSListener):
    """Reports one connection to its client `parent` (a Pelora, or None); the
    connection cycle makes one per attempt, and picows calls its methods on
    the loop thread.
    """

    def __init__(self, parent: Pelora | None, loop: asyncio.AbstractEventLoop) -> None: ...
    def send_user_specific_ping(self, transport: picows.WSTransport) -> None:
        """Sends a ping with an empty payload: picows's auto-ping asks for one after 3 s without
        traffic and expects the pong within 2 s.
        """
    def on_ws_connected(self, transport: picows.WSTransport) -> None:
        """The connection is open. Unless a close was requested (then it only sends the close frame):
        stores the transport in the client, sets IS_CONNECTED, resends the subscriptions and fires
        the open callback with "Socket opened.".
        """
    def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame) -> None:
        """One received frame. A text frame is decoded: its quote dict goes to the message callback,
        a decode error to the error callback. A text message sent in fragments is put together first
        (up to 10 MiB); a stray continuation, a message cut short or one too large is an error for
        the error callback. A pong answers the auto-ping; a close frame is logged, answered with a
        close frame unless the client sent one, and the connection disconnected. Other frames are
        ignored.
        """
    def on_ws_disconnected(self, transport: picows.WSTransport) -> None:
        """The connection has ended: when it is the client's current one, releases it and clears
        IS_CONNECTED; in every case fires the close callback with "Socket closed.".
        """
    def pause_writing(self) -> None:
        """The peer is not reading: the client withholds its requests."""
    def resume_writing(self) -> None:
        """The peer reads again: the withheld requests go out."""
