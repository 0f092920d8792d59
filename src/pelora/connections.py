"""Any number of symbols over many feed connections, on the caller's loop.

::

    async with Connections(symbols, on_quote=handle) as conns:
        await conns.wait_connected(10)
        ...

The feed serves a limited number of symbols per connection and silently
ignores the rest, and a connection can go quiet while it still answers pings.
So the symbols are spread over as many guest clients (``Pelora(loop,
guest=True)``) as the cap needs, all on the running loop, and each connection
also carries a canary, an always-trading symbol: a connection whose canary
has been silent for ``silence_timeout`` is closed and reopened, alone. A
quiet market (equities closed, the canary streaming) is left alone.

Assignment is stable: a symbol stays on its connection while it is
subscribed, a new symbol fills a free slot before a new connection opens, and
each client resubscribes only its own symbols when it reconnects.
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import functools
import logging
import math
import time
import zlib
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, TypedDict, Unpack, cast

from . import endpoint
from .closing import close_client
from .options import check_callback, check_seconds
from .proxy import proxy_for
from .types import Quote

if TYPE_CHECKING:
    from .pelora import PeloraListener

__all__ = ["CLIENT_SETTINGS", "ClientSettings", "ConnectError", "ConnectionOptions", "Connections", "ConnectionsStats",
           "SymbolStatus", "check_symbols", "shard"]

logger = logging.getLogger("pelora.connections")


class ClientSettings(TypedDict, total=False):
    """The compiled client's settings (``CLIENT_SETTINGS``) as keywords:
    set on every client."""
    connect_timeout: float
    handshake_timeout: float
    min_backoff: float
    max_backoff: float
    backoff_multiplier: float
    backoff_jitter: float
    min_stable_secs: float


# Their names, in the order the errors list them.
CLIENT_SETTINGS: tuple[str, ...] = tuple(ClientSettings.__annotations__)


class ConnectionOptions(ClientSettings, total=False):
    """The keyword options of ``Connections`` other than its symbols and
    ``on_quote``: what a layer above it (the hub) passes on, typed, so that
    a misspelt option is a type error; at run time ``Connections`` refuses
    it with a ``TypeError`` naming it."""
    symbols_per_connection: int
    canary: str | None
    silence_timeout: float
    unserved_after: float
    connect_stagger: float
    on_error: Callable[[BaseException], object] | None
    short_floats: bool
    listener_class: type[PeloraListener] | None


# The live feed serves at most this many distinct symbols per connection.
FEED_CAP = 100
# How often silence and unserved symbols are looked for, at most.
CHECK_INTERVAL = 1.0
# After the first failed connection attempt is logged, at most one more such
# line in this many seconds.
CONNECT_FAILURE_LOG_INTERVAL = 60.0
# How the client logs a failed attempt, before the error's text.
CONNECT_ERROR_PREFIX = "Error occured on connect :: "

# Looked up once: the quote path calls them for every quote.
_wall_clock = time.time
_monotonic = time.monotonic


class ConnectError(ConnectionError, TimeoutError):
    """The feed could not be reached in time. ``host`` is the host tried,
    ``attempts`` the failed attempts and ``last_error`` the last one's text
    (None: none has failed yet, the first is still under way); the message
    begins with ``what`` (which connections are down). A ``TimeoutError``
    too, as ``wait_connected`` raised before."""

    def __init__(self, what: str, host: str, attempts: int, last_error: str | None) -> None:
        super().__init__(f"{what}: could not connect to {host}, {attempts} failed attempt(s), "
                         f"last error: {last_error or 'none yet (still connecting)'}")
        self.what = what
        self.host = host
        self.attempts = attempts
        self.last_error = last_error

    def __reduce__(self) -> tuple[Any, ...]:
        return type(self), (self.what, self.host, self.attempts, self.last_error)

    def __str__(self) -> str:
        return str(self.args[0])


@dataclasses.dataclass(frozen=True, slots=True)
class SymbolStatus:
    """One subscribed symbol: the connection it is on, when it was
    subscribed, when its last quote came (None: none yet) and how many came.
    Times are ``time.time()``."""

    connection: int
    subscribed: float
    last_quote: float | None
    quotes: int


@dataclasses.dataclass(frozen=True, slots=True)
class ConnectionsStats:
    """Counts since the start."""

    connections: int = 0  # connections the symbols are spread over now
    opened: int = 0       # connections opened, reconnections included
    silenced: int = 0     # connections reopened because their canary went silent
    quotes: int = 0       # quotes handed to on_quote
    errors: int = 0       # frames that could not be decoded


def check_symbols(symbols: object, what: str = "symbols") -> list[str]:
    """``symbols`` as a list of distinct symbols, in order, or the error a
    request the feed refuses would deserve: TypeError unless it is a list of
    ``str``, ValueError for an empty member or one with whitespace or a
    control character; the message names the member's position. The feed
    closes the connection on such a request, and a client sends its set again
    on every reconnection, so one bad member would stop it for good."""
    if not isinstance(symbols, list):
        raise TypeError(f"{what} must be a list of strings, not {type(symbols).__name__}")
    members = cast("list[object]", symbols)
    for position, symbol in enumerate(members):
        _check_symbol(symbol, f"{what}[{position}]")
    return list(dict.fromkeys(cast("list[str]", members)))


def symbols_of(symbols: object, what: str = "symbols") -> list[str]:
    """``check_symbols`` for any iterable of symbols but a string (whose
    characters would each be taken for a symbol)."""
    if isinstance(symbols, str):
        raise TypeError(f"{what} must be a list of strings, not a string")
    if not isinstance(symbols, Iterable):
        raise TypeError(f"{what} must be a list of strings, not {type(symbols).__name__}")
    return check_symbols(list(cast("Iterable[object]", symbols)), what)


def _check_symbol(symbol: object, name: str) -> None:
    if not isinstance(symbol, str):
        raise TypeError(f"{name} must be a str, not {type(symbol).__name__}")
    if not symbol:
        raise ValueError(f"{name} is empty")
    # isprintable() is False for every control character and for all
    # whitespace but the plain space.
    if not symbol.isprintable() or " " in symbol:
        raise ValueError(f"{name} has whitespace or a control character: {symbol!r}")


class _Entry:
    """A subscribed symbol's record; the quote path updates it in place."""

    __slots__ = ("link", "subscribed", "last_quote", "quotes")

    def __init__(self, link: _Link) -> None:
        self.link = link
        self.subscribed = time.time()
        self.last_quote: float | None = None
        self.quotes = 0


class _Tap:
    """One client's callbacks. Retired with its client, so that a client
    being closed hands nothing more to the owner. What it reports goes to
    the functions it is made with: ``deliver`` each quote of a subscribed
    symbol, ``not_decoded`` each frame error, ``opened`` and ``closed`` the
    link when its connection opens or ends."""

    __slots__ = ("link", "entries", "canary", "deliver", "not_decoded", "opened", "closed")

    def __init__(self, link: _Link, canary: str | None, deliver: Callable[[Quote], object],
                 not_decoded: Callable[[_Link, BaseException], None],
                 opened: Callable[[_Link], None], closed: Callable[[_Link], None]) -> None:
        self.link = link
        self.entries = link.entries
        self.canary = canary
        self.deliver = deliver
        self.not_decoded = not_decoded
        self.opened = opened
        self.closed = closed

    def retire(self) -> None:
        self.entries = {}
        self.canary = None

    def on_quote(self, quote: Quote) -> None:
        symbol = quote.get("id", "")
        if symbol == self.canary:
            self.link.canary_at = _monotonic()
        entry = self.entries.get(symbol)
        if entry is None:  # the canary alone, or a symbol this link no longer has
            return
        entry.last_quote = _wall_clock()
        entry.quotes += 1
        try:
            self.deliver(quote)
        except Exception:
            # Raised back into the client, it would drop the connection.
            logger.exception("on_quote raised")

    def on_error(self, error: BaseException) -> None:
        self.not_decoded(self.link, error)

    def on_open(self, _text: str) -> None:
        if self.entries is self.link.entries:
            self.opened(self.link)

    def on_close(self, _text: str) -> None:
        if self.entries is self.link.entries:
            self.closed(self.link)


class _Link:
    """One connection's place: its number, its symbols and its current client
    (a silenced connection gets a new client, and keeps its symbols)."""

    def __init__(self, index: int, wire: list[str]) -> None:
        self.index = index
        self.entries: dict[str, _Entry] = {}
        self.wire = set(wire)  # what its client is subscribed to, canary included
        self.client: Any = None
        self.tap: _Tap | None = None
        self.connected = False
        self.canary_at = 0.0  # monotonic: open, or the canary's last quote
        self.failed_attempts = 0  # since it was last open
        self.last_error: str | None = None
        # Requests on one client go out in the order they were made.
        self.lock = asyncio.Lock()


class Connections:
    """Spreads symbols over guest clients on the running loop; see the
    module's docstring. Use with ``async with`` (or ``start()`` and
    ``aclose()``), on the loop it is to run on.

    ``on_quote`` is a plain function, called on the loop with each quote of a
    subscribed symbol; it must not block. ``on_error``, a plain function too,
    gets each frame that could not be decoded (without it they are logged).
    ``client_settings`` are set on every client (``connect_timeout``,
    ``min_backoff``, ...); ``short_floats`` is the clients' decoder option
    (each 32-bit field as the double nearest its shortest decimal);
    ``listener_class`` is the clients' listener class (``Pelora.listener_class``:
    a subclass of ``PeloraListener`` that sees every frame of every connection).
    """

    def __init__(self, symbols: list[str], *, symbols_per_connection: int = FEED_CAP,
                 canary: str | None = "BTC-USD", silence_timeout: float = 60.0,
                 unserved_after: float = 30.0, connect_stagger: float = 0.1,
                 on_quote: Callable[[Quote], object] | None = None,
                 on_error: Callable[[BaseException], object] | None = None,
                 short_floats: bool = False,
                 listener_class: type[PeloraListener] | None = None,
                 **client_settings: Unpack[ClientSettings]) -> None:
        unknown = sorted(set(client_settings) - set(CLIENT_SETTINGS))
        if unknown:
            raise TypeError(f"unknown option(s) {', '.join(unknown)}; the client's settings are "
                            f"{', '.join(CLIENT_SETTINGS)}")
        if canary is not None:
            _check_symbol(canary, "canary")
        self._cap = _connection_cap(symbols_per_connection, canary is not None)
        self._silence_timeout = check_seconds("silence_timeout", silence_timeout)
        self._unserved_after = check_seconds("unserved_after", unserved_after)
        self._connect_stagger = check_seconds("connect_stagger", connect_stagger, zero=True)
        check_callback("on_quote", on_quote)
        check_callback("on_error", on_error)
        self._canary = canary
        self._deliver = on_quote
        self._on_error = on_error
        self._next_failure_log = 0.0  # monotonic: when a failed attempt may be logged again
        self._settings = {k: _check_client_setting(k, v) for k, v in client_settings.items()}
        self._short_floats = bool(short_floats)
        self._listener_class = listener_class
        self._initial = check_symbols(symbols)
        self._entries: dict[str, _Entry] = {}
        # Entries not yet quoted nor reported: the ones the unserved check reads.
        self._awaiting: dict[str, _Entry] = {}
        self._links: list[_Link] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self._tasks: set[asyncio.Task[Any]] = set()
        self._closing: list[Any] = []  # retired clients, until they have closed
        self._next_connect = 0.0  # loop time before which no connection opens
        self._all_connected = asyncio.Event()
        self._all_connected.set()
        self._started = self._closed = False
        self._errors = 0
        self._unsubscribed_quotes = 0  # quotes of symbols since unsubscribed
        self._spare: Any = None  # a client made by start(), for the first connection
        self._opened = self._silenced = 0

    # ---------------------------------------------------------- lifetime

    async def start(self) -> Connections:
        """Opens the connections for the initial symbols, one every
        ``connect_stagger`` seconds, in the background."""
        if self._closed:
            raise RuntimeError("the connections are closed")
        if not self._started:
            self._loop = asyncio.get_running_loop()
            # Made now, so that a bad feed host (PELORA_FEED_HOST) or proxy
            # setting raises here rather than in every connection's task.
            self._spare = self._make_client()
            proxy_for(endpoint.feed_url())
            self._started = True
            self._spawn(self._watch())
            if self._initial:
                await self.subscribe(self._initial)
        return self

    async def aclose(self) -> None:
        """Closes every connection in order and waits until they have closed
        (each within the client's close grace). A second call does nothing."""
        if self._closed:
            return
        self._closed = True
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        clients = [link.client for link in self._links if link.client is not None]
        self._spare = None  # never started: nothing to close
        for link in self._links:
            if link.tap is not None:
                link.tap.retire()
            link.connected = False
        await asyncio.gather(*(_close(client) for client in clients + self._closing),
                             return_exceptions=True)
        self._closing.clear()

    async def __aenter__(self) -> Connections:
        try:
            return await self.start()
        except BaseException:
            await self.aclose()
            raise

    async def __aexit__(self, *exc: object) -> None:
        await self.aclose()

    # ---------------------------------------------------------- requests

    async def subscribe(self, symbols: list[str]) -> None:
        """Adds symbols: each new one fills a free slot of an open connection,
        in the order of the connections, before a new connection opens.
        Symbols already subscribed stay where they are. Raises TypeError or
        ValueError as ``check_symbols`` does, and then nothing changes."""
        wanted = check_symbols(symbols)
        self._require_running()
        batches: dict[_Link, list[str]] = {}
        for symbol in wanted:
            if symbol in self._entries:
                continue
            link = self._place(symbol)
            entry = _Entry(link)
            link.entries[symbol] = entry
            self._entries[symbol] = entry
            self._awaiting[symbol] = entry
            if symbol not in link.wire:
                link.wire.add(symbol)
                batches.setdefault(link, []).append(symbol)
        await asyncio.gather(*(self._request(link, "subscribe", batch)
                               for link, batch in batches.items()))

    async def unsubscribe(self, symbols: list[str]) -> None:
        """Removes symbols, each on its own connection, freeing its slot.
        Symbols not subscribed are ignored. The canary stays on every
        connection; only its quotes stop reaching ``on_quote``."""
        unwanted = check_symbols(symbols)
        self._require_running()
        batches: dict[_Link, list[str]] = {}
        for symbol in unwanted:
            entry = self._entries.pop(symbol, None)
            if entry is None:
                continue
            self._awaiting.pop(symbol, None)
            link = entry.link
            del link.entries[symbol]
            self._unsubscribed_quotes += entry.quotes
            if symbol != self._canary:
                link.wire.discard(symbol)
                batches.setdefault(link, []).append(symbol)
        await asyncio.gather(*(self._request(link, "unsubscribe", batch)
                               for link, batch in batches.items()))

    async def wait_connected(self, timeout: float | None = None) -> None:
        """Returns once every connection is open; after ``timeout`` seconds
        (None: no limit) raises ``ConnectError`` with the host, the failed
        attempts and the last error of the connection that has failed most."""
        try:
            async with asyncio.timeout(timeout):
                await self._all_connected.wait()
        except TimeoutError:
            down = [link for link in self._links if not link.connected]
            worst = max(down, key=lambda link: link.failed_attempts, default=None)
            raise ConnectError(f"connections {[link.index for link in down]} not open after "
                               f"{timeout} s", endpoint.feed_host(),
                               worst.failed_attempts if worst else 0,
                               worst.last_error if worst else None) from None

    @property
    def connected(self) -> bool:
        """True while there is a connection and every one is open."""
        return bool(self._links) and all(link.connected for link in self._links)

    # ---------------------------------------------------------- status

    def status(self) -> dict[str, SymbolStatus]:
        """Each subscribed symbol's ``SymbolStatus``."""
        # A copy first: another thread may read this while the loop subscribes.
        return {symbol: SymbolStatus(e.link.index, e.subscribed, e.last_quote, e.quotes)
                for symbol, e in list(self._entries.items())}

    def unserved(self) -> list[str]:
        """The subscribed symbols that have had no quote at all, not even the
        on-subscribe snapshot, ``unserved_after`` seconds after their
        subscribe: what an invalid or capped symbol looks like from outside."""
        due = time.time() - self._unserved_after
        return [symbol for symbol, e in list(self._entries.items())
                if not e.quotes and e.subscribed <= due]

    @property
    def stats(self) -> ConnectionsStats:
        return ConnectionsStats(connections=len(self._links), opened=self._opened,
                                silenced=self._silenced,
                                quotes=self._unsubscribed_quotes
                                + sum(e.quotes for e in list(self._entries.values())),
                                errors=self._errors)

    # ---------------------------------------------------------- the clients' reports

    def _link_opened(self, link: _Link) -> None:
        """A tap's report: ``link``'s client has connected and resubscribed."""
        self._opened += 1
        link.connected = True
        link.failed_attempts = 0
        link.canary_at = time.monotonic()
        if all(other.connected for other in self._links):
            self._all_connected.set()

    def _link_closed(self, link: _Link) -> None:
        """A tap's report: ``link``'s connection has ended."""
        link.connected = False
        self._all_connected.clear()

    def _not_decoded(self, link: _Link, error: BaseException) -> None:
        """A tap's report: a frame on ``link`` could not be decoded."""
        self._errors += 1
        report = self._on_error
        if report is None:
            logger.warning("connection %d: frame not decoded: %s", link.index, error)
            return
        try:
            report(error)
        except Exception:
            logger.exception("on_error raised")

    def _attempt_failed(self, link: _Link) -> None:
        """A client's report, before its backoff: an attempt failed (or its
        connection did not last ``min_stable_secs``). Logged with the host
        the first time, then at most once every
        ``CONNECT_FAILURE_LOG_INTERVAL`` seconds over all connections."""
        link.failed_attempts += 1
        link.last_error = _connect_errors.last or link.last_error
        _connect_errors.last = None
        now = time.monotonic()
        if now >= self._next_failure_log:
            self._next_failure_log = now + CONNECT_FAILURE_LOG_INTERVAL
            logger.warning("connection %d: cannot connect to %s (%d failed attempt(s)): %s",
                           link.index, endpoint.feed_host(), link.failed_attempts,
                           link.last_error or "the connection did not last")

    # ---------------------------------------------------------- inside

    def _require_running(self) -> None:
        if not self._started or self._closed:
            raise RuntimeError("the connections are not running")

    def _place(self, symbol: str) -> _Link:
        """The link a new symbol goes to: the first with room (the canary's
        own symbol takes no room where the canary already is), else a new one."""
        for link in self._links:
            if symbol in link.wire or len(link.wire) < self._cap:
                return link
        link = _Link(len(self._links), [] if self._canary is None else [self._canary])
        self._links.append(link)
        self._all_connected.clear()
        self._spawn(self._open(link))
        return link

    async def _request(self, link: _Link, method: str, symbols: list[str]) -> None:
        async with link.lock:
            if link.client is not None:
                await getattr(link.client, method)(symbols)

    def _make_client(self) -> Any:
        if self._spare is not None:
            client, self._spare = self._spare, None
            return client
        client = _client_class()(self._loop, guest=True, short_floats=self._short_floats)
        client.attempt_failed = _ignore_failure
        client.released = asyncio.Event()
        client.before_connect = functools.partial(self._connect_turn, client.released)
        client.listener_class = self._listener_class
        for name, value in self._settings.items():
            setattr(client, name, value)
        return client

    async def _open(self, link: _Link) -> None:
        """Gives ``link`` a new client with its symbols, and starts it: its
        cycle waits for a free connect slot before each attempt."""
        async with link.lock:
            client = self._make_client()
            tap = _Tap(link, self._canary, self._deliver or _ignore, self._not_decoded,
                       self._link_opened, self._link_closed)
            link.client, link.tap = client, tap
            client.attempt_failed = functools.partial(self._attempt_failed, link)
            await client.subscribe(sorted(link.wire))
        if link.tap is tap and not self._closed:
            # Plain functions: the client makes no task for what returns None.
            client.start_websocket(cast(Any, tap.on_quote), cast(Any, tap.on_error),
                                   cast(Any, tap.on_open), cast(Any, tap.on_close))

    async def _connect_turn(self, released: asyncio.Event) -> None:
        """Waits for the next connect slot, or until ``released`` (its client
        is closing): at most one connection opens every ``connect_stagger``
        seconds, on start and on every reconnection."""
        loop = asyncio.get_running_loop()
        now = loop.time()
        turn = max(now, self._next_connect)
        self._next_connect = turn + self._connect_stagger
        if turn > now and not released.is_set():
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(released.wait(), turn - now)

    def _reopen(self, link: _Link, silent_for: float) -> None:
        logger.warning("connection %d: canary %s silent for %.1f s; reopening it",
                       link.index, self._canary, silent_for)
        self._silenced += 1
        old = link.client
        if link.tap is not None:
            link.tap.retire()
        link.client = link.tap = None
        link.connected = False
        self._all_connected.clear()
        if old is not None:
            self._closing.append(old)
            self._spawn(self._retire(old))
        self._spawn(self._open(link))

    async def _retire(self, client: Any) -> None:
        await _close(client)
        self._closing.remove(client)

    async def _watch(self) -> None:
        """Looks for silent connections and unserved symbols."""
        interval = min(self._silence_timeout, self._unserved_after, CHECK_INTERVAL * 4) / 4
        while True:
            await asyncio.sleep(interval)
            if self._canary is not None:
                now = time.monotonic()
                for link in self._links:
                    if link.connected and now - link.canary_at >= self._silence_timeout:
                        self._reopen(link, now - link.canary_at)
            self._report_unserved()

    def _report_unserved(self) -> None:
        due = time.time() - self._unserved_after
        unserved: list[str] = []
        for symbol, entry in list(self._awaiting.items()):
            if entry.quotes or entry.subscribed <= due:
                del self._awaiting[symbol]
                if not entry.quotes:
                    unserved.append(symbol)
        if not unserved:
            return
        # repr: a name is shown quoted, its control characters escaped.
        logger.warning("no quote %g s after subscribing (invalid, or not served): %s",
                       self._unserved_after, ", ".join(map(repr, unserved)))

    def _spawn(self, coro: Any) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._task_done)

    def _task_done(self, task: asyncio.Task[Any]) -> None:
        self._tasks.discard(task)
        if not task.cancelled() and task.exception() is not None:
            logger.error("connection task failed", exc_info=task.exception())


async def _close(client: Any) -> None:
    client.released.set()
    await close_client(client)


@functools.cache
def _client_class() -> type:
    from pelora import pelora as compiled
    from pelora.pelora import Pelora

    compiled.logger.addFilter(_connect_errors)

    class StaggeredClient(Pelora):
        """A guest client whose every connection attempt, the first and each
        reconnection (after a backoff or none), waits for its connect slot
        (``before_connect``), so that a feed that comes back is not met by
        every connection at once, and which counts its failed attempts."""

        attempt_failed: Callable[[], None]
        released: asyncio.Event  # set when the client is being closed: no more waiting

        async def _sleep_backoff(self) -> None:
            # Each backoff follows a failed attempt: the count that
            # wait_connected reports.
            self.attempt_failed()
            await super()._sleep_backoff()

    return StaggeredClient


def _ignore(quote: Quote) -> None:
    pass


def _ignore_failure() -> None:
    pass


class _ConnectErrors(logging.Filter):
    """Keeps the text of the client's latest "Error occured on connect" line:
    the client logs it and then, in the same step, begins its backoff, where
    the failure is counted for its connection. Filters nothing out."""

    def __init__(self) -> None:
        super().__init__()
        self.last: str | None = None

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.msg, str) and record.msg.startswith(CONNECT_ERROR_PREFIX):
            self.last = record.getMessage()[len(CONNECT_ERROR_PREFIX):]
        return True


_connect_errors = _ConnectErrors()


def _connection_cap(value: object, canary: bool) -> float:
    """``symbols_per_connection`` as a cap: 0 is none (a local feed only);
    with a canary a connection needs room for it and one symbol more."""
    lowest = 2 if canary else 1
    if not isinstance(value, int) or isinstance(value, bool) or not (
            value == 0 or lowest <= value <= FEED_CAP):
        raise ValueError(f"symbols_per_connection must be {lowest}..{FEED_CAP} "
                         f"{'with' if canary else 'without'} a canary, "
                         f"or 0 for no cap (a local feed only), not {value!r}")
    return value or math.inf


def _check_client_setting(name: str, value: object) -> float:
    """The client's rule for its settings (``Pelora.connect_timeout``, ...),
    checked here so that a bad one is refused at the call rather than when
    the first client is made: a number >= 0."""
    if not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number >= 0, not {type(value).__name__}")
    if not value >= 0:  # NaN too
        raise ValueError(f"{name} must be a number >= 0, not {value!r}")
    return float(value)


def shard(symbols: Iterable[str], k: int, n: int) -> list[str]:
    """The symbols of shard ``k`` of ``n`` (1 <= k <= n): those whose crc32 of
    their UTF-8 text, mod ``n``, is ``k - 1``. Stable across versions,
    processes and machines (Python's own str hash is salted per process), so
    ``n`` collectors given one list take it without overlap or gaps."""
    if not 1 <= k <= n:
        raise ValueError(f"shard {k} of {n}: need 1 <= k <= n")
    return [s for s in symbols if zlib.crc32(s.encode()) % n == k - 1]
