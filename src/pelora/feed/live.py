"""The live feed's behaviours, modelled on the local feed.

Public measurements of the live feed (2026, by a canary method: one
always-trading symbol subscribed last on each connection) show behaviours
that a plain local feed does not have. The local feed has them by default
(``FeedServer(live=LiveSettings())``), so that every client, test and
benchmark meets them; ``live=None`` is the plain feed of old, which takes
any request and any number of symbols.

The symbol cap (LiveRequests)
    Measured: a connection is served at most 100 distinct symbols, counted
    over all of its subscribe requests, first come first served; the rest are
    never served, silently (no error, no close). Symbols the feed does not
    know take slots too; an unsubscribe frees its slot. Modelled: each
    connection's slots, in request order; a symbol beyond the cap is dropped
    from the request, and is not served later when a slot frees (it must be
    asked for again). ``symbols_per_connection=0``: no cap.

The refusals (LiveRequests)
    Measured: a request the feed cannot take closes the connection with a
    close frame without a status code (1005 at the client): a member that is
    not a string, a value that is not a list, text that is not JSON, an
    unknown action. ``{"subscribe":[]}`` and ``{}`` are harmless. Modelled:
    the same checks, with ``FeedConnection.refuse()``; nothing of a refused
    request is applied.

The snapshot on subscribe (LiveQuotes.snapshot)
    Measured: on subscribe the feed sends a snapshot of each symbol at once;
    when the symbol's market is closed its ``time`` is that of the last
    trade, days old over a weekend. Modelled: the symbol's last quote (a
    fresh one for a symbol not quoted yet), its ``time`` the last close of
    the session when the market is closed.

The market (Market)
    Measured: equities go quiet, legitimately, when their market closes,
    while crypto streams on. Modelled: a state per instrument type, open,
    closed or following the clock (the New York session, 9:30 to 16:00 on
    weekdays, for every type but crypto; crypto is always open). A closed
    type gets no quotes but the snapshot; ``marketHours`` says the session.
    ``FeedServer.market`` switches a type open or closed at any time.

Silence (FeedServer.set_silent, silence_random_connection, silence_at_random)
    Measured: an open connection can go silent, no quotes while its pings
    are still answered (seen after 20 to 25 minutes on one connection).
    Modelled: one chosen connection, or one picked at random now or every so
    often, stops getting quotes for the rest of its life; it answers pings.

Bid and ask (LiveQuotes)
    Measured: the feed never sends bid, ask or their sizes. Modelled: those
    fields are taken out of every quote.
"""

from __future__ import annotations

import asyncio
import random
import threading
from collections.abc import Collection, Mapping
from dataclasses import dataclass, field
from datetime import datetime, time as clock_time, timedelta
from typing import TYPE_CHECKING, Any, cast
from zoneinfo import ZoneInfo

import orjson

from .requests import Change, LenientRequests
from .synthetic import POST_MARKET, PRE_MARKET, QUOTE_TYPES, REGULAR_MARKET, classify

if TYPE_CHECKING:
    from .server import FeedConnection, FeedServer
    from .sources import QuoteSource

SYMBOLS_PER_CONNECTION = 100
"""The live feed's cap of distinct symbols per connection."""

MARKET_STATES = ("open", "closed", "clock")
"""open and closed: as they say; clock: open during the type's session."""

ALWAYS_OPEN = frozenset({"crypto"})
"""Instrument types that trade around the clock: never closed."""

NEVER_SENT = ("bid", "ask", "bidSize", "askSize")
"""Fields the live feed never sends."""

SESSION_ZONE = ZoneInfo("America/New_York")
SESSION_OPEN = clock_time(9, 30)
SESSION_CLOSE = clock_time(16, 0)


@dataclass(frozen=True)
class LiveSettings:
    """Which of the live feed's behaviours the local feed has.

    ``symbols_per_connection``: the cap (0: none). ``market``: the starting
    state of every type that closes (see MARKET_STATES). ``unknown``: symbols
    the feed does not know: they take slots and are never quoted, not even a
    snapshot. ``snapshot``: a snapshot of each symbol on subscribe.
    ``strict``: refuse the requests the live feed refuses (False: ignore
    what is not understood). ``bid_ask``: keep bid and ask in quotes.
    """
    symbols_per_connection: int = SYMBOLS_PER_CONNECTION
    market: str = "open"
    unknown: frozenset[str] = field(default_factory=frozenset)
    snapshot: bool = True
    strict: bool = True
    bid_ask: bool = False

    def __post_init__(self) -> None:
        if not (isinstance(self.symbols_per_connection, int)  # pyright: ignore[reportUnnecessaryIsInstance]
                and self.symbols_per_connection >= 0):
            raise ValueError("symbols_per_connection must be an int, 0 or more (0: no cap)")
        check_market_state(self.market)
        object.__setattr__(self, "unknown", frozenset(self.unknown))


def check_market_state(state: str) -> None:
    if state not in MARKET_STATES:
        raise ValueError(f"market state must be one of {MARKET_STATES}, not {state!r}")


class Refused(Exception):
    """A request the live feed closes the connection for."""


def parse_request(payload: bytes) -> list[Change]:
    """The subscribe and unsubscribe lists of one text frame, in that order;
    Refused for what the live feed refuses. ``{}`` and empty lists are fine."""
    try:
        loaded: object = orjson.loads(payload)
    except orjson.JSONDecodeError:
        raise Refused("not JSON") from None
    if not isinstance(loaded, dict):
        raise Refused("not a JSON object")
    doc = cast(dict[str, object], loaded)
    unknown = set(doc) - {"subscribe", "unsubscribe"}
    if unknown:
        raise Refused(f"unknown action {sorted(unknown)[0]!r}")
    out: list[Change] = []
    for action in ("subscribe", "unsubscribe"):
        if action not in doc:
            continue
        value = doc[action]
        if not isinstance(value, list):
            raise Refused(f"{action} is not a list")
        symbols = cast(list[object], value)
        if not all(isinstance(s, str) for s in symbols):
            raise Refused(f"{action} has a member that is not a string")
        out.append((action, cast(list[str], symbols)))
    return out


class LiveRequests:
    """The RequestHandler of the live feed: the refusals and the symbol cap.

    Each connection's slots are kept here, in the order they were taken, as
    the requests arrive (the server applies them over later loop turns).
    ``strict=False`` keeps the cap and ignores what it would refuse.
    """

    def __init__(self, symbols_per_connection: int = SYMBOLS_PER_CONNECTION, *,
                 strict: bool = True) -> None:
        self.cap = symbols_per_connection
        self.strict = strict
        self._slots: dict[int, dict[str, None]] = {}
        self._lenient = LenientRequests()
        self.refused = 0  # connections closed for a request
        self.capped = 0  # symbols asked for and dropped, the connection's slots all taken

    def changes(self, conn: FeedConnection, payload: bytes) -> list[Change]:
        try:
            parsed: list[Change] = parse_request(payload)
        except Refused:
            if self.strict:
                self.refused += 1
                conn.refuse()
                return []
            parsed = self._lenient.changes(conn, payload)
        slots = self._slots.setdefault(conn.id, {})
        out: list[Change] = []
        for action, symbols in parsed:
            if action == "subscribe":
                taken: list[str] = []
                for s in dict.fromkeys(symbols):
                    if s in slots:
                        continue
                    if self.cap and len(slots) >= self.cap:
                        self.capped += 1
                        continue
                    slots[s] = None
                    taken.append(s)
                if taken:
                    out.append(("subscribe", taken))
            else:
                for s in symbols:
                    slots.pop(s, None)
                if symbols:
                    out.append(("unsubscribe", symbols))
        return out

    def slots(self, conn_id: int) -> list[str]:
        """The symbols holding a connection's slots, oldest first."""
        return list(self._slots.get(conn_id, ()))

    def forget(self, conn: FeedConnection) -> None:
        self._slots.pop(conn.id, None)


def last_session_close(now: float) -> float:
    """The end of the latest weekday session that ended at or before ``now``
    (epoch seconds; holidays are not modelled)."""
    local = datetime.fromtimestamp(now, SESSION_ZONE)
    day = local.date()
    while True:
        close = datetime.combine(day, SESSION_CLOSE, SESSION_ZONE)
        if day.weekday() < 5 and close.timestamp() <= now:
            return close.timestamp()
        day -= timedelta(days=1)


def session_at(now: float) -> int:
    """The ``marketHours`` of the New York session at ``now``."""
    local = datetime.fromtimestamp(now, SESSION_ZONE)
    if local.weekday() >= 5 or local.time() >= SESSION_CLOSE:
        return POST_MARKET
    return PRE_MARKET if local.time() < SESSION_OPEN else REGULAR_MARKET


class Market:
    """The market state of each instrument type (see QUOTE_TYPES): open,
    closed or following the clock. Safe to switch from any thread."""

    def __init__(self, state: str = "open") -> None:
        self._lock = threading.Lock()
        self._states: dict[str, str] = {}
        self.set(state)

    def set(self, state: str, kinds: Collection[str] | None = None) -> None:
        """Put the named types (default: every type that closes) in ``state``;
        a type that trades around the clock cannot be closed."""
        check_market_state(state)
        names = [k for k in QUOTE_TYPES if k not in ALWAYS_OPEN] if kinds is None \
            else list(kinds)
        for kind in names:
            if kind not in QUOTE_TYPES:
                raise ValueError(f"no such instrument type: {kind!r}")
            if kind in ALWAYS_OPEN and state != "open":
                raise ValueError(f"{kind} trades around the clock: it cannot be closed")
        with self._lock:
            self._states.update(dict.fromkeys(names, state))

    def close(self, kinds: Collection[str] | None = None) -> None:
        self.set("closed", kinds)

    def open(self, kinds: Collection[str] | None = None) -> None:
        self.set("open", kinds)

    def state(self, kind: str) -> str:
        with self._lock:
            return self._states.get(kind, "open")

    def session(self, kind: str, now: float) -> int:
        """The ``marketHours`` of a type at ``now``."""
        state = self.state(kind)
        if state == "clock":
            return session_at(now)
        return REGULAR_MARKET if state == "open" else POST_MARKET

    def is_open(self, kind: str, now: float) -> bool:
        return self.session(kind, now) == REGULAR_MARKET


class LiveQuotes:
    """A QuoteSource with the live feed's market and fields: no quote of a
    symbol whose market is closed or that the feed does not know, no bid or
    ask; and the snapshot sent on subscribe. Used on the feed's loop."""

    def __init__(self, source: QuoteSource, market: Market, settings: LiveSettings) -> None:
        self.source = source
        self.market = market
        self.settings = settings
        self._last: dict[str, dict[str, Any]] = {}  # per subscribed symbol
        self._kinds: dict[str, str] = {}

    def quote(self, symbol: str, now: float) -> Mapping[str, Any] | None:
        if symbol in self.settings.unknown or not self.market.is_open(self._kind(symbol), now):
            return None
        return self._make(symbol, now)

    def snapshot(self, symbol: str, now: float) -> Mapping[str, Any] | None:
        """What a new subscriber of ``symbol`` gets at once: its last quote,
        dated at the last close when its market is closed."""
        if symbol in self.settings.unknown:
            return None
        fields = self._last.get(symbol) or self._make(symbol, now)
        if fields is None:
            return None
        session = self.market.session(self._kind(symbol), now)
        if session == REGULAR_MARKET:
            return fields
        return {**fields, "time": int(last_session_close(now) * 1000), "marketHours": session}

    def forget(self, symbol: str) -> None:
        """Drop what is kept of a symbol that nobody is subscribed to now."""
        self._last.pop(symbol, None)
        self._kinds.pop(symbol, None)

    def _kind(self, symbol: str) -> str:
        kind = self._kinds.get(symbol)
        if kind is None:
            kind = self._kinds[symbol] = classify(symbol)
        return kind

    def _make(self, symbol: str, now: float) -> dict[str, Any] | None:
        fields = self.source.quote(symbol, now)
        if fields is None:
            return None
        if type(fields) is not dict:
            fields = dict(fields)  # sources make a new dict per quote: changed in place
        fields = cast(dict[str, Any], fields)
        if not self.settings.bid_ask:
            for name in NEVER_SENT:
                fields.pop(name, None)
        if "marketHours" in fields:
            fields["marketHours"] = self.market.session(self._kind(symbol), now)
        self._last[symbol] = fields
        return fields


def silence_random_connection(feed: FeedServer, rng: random.Random) -> int | None:
    """Make one open connection that still gets quotes go silent; its id
    (None when there is none). On the feed's loop."""
    candidates = [c for c in feed.open_connections() if not c.silent and not c.closing]
    if not candidates:
        return None
    conn = rng.choice(candidates)
    conn.silent = True
    return conn.id


async def silence_at_random(feed: FeedServer, every: float, rng: random.Random) -> None:
    """Every ``every`` seconds, one open connection goes silent, for good."""
    while True:
        await asyncio.sleep(every)
        silence_random_connection(feed, rng)
