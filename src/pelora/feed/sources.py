"""Where the feed's quotes come from, and the loops that pace them out.

A QuoteSource makes one symbol's next quote (SyntheticQuotes, NumberedQuotes);
``stream_quotes`` asks it for every subscribed symbol at a rate. A recording
is played back by ``play_recording`` at its recorded pace.

Both loops bound their work per loop turn, so that a client with a great many
symbols cannot keep the feed from accepting and serving the others, and make
no quote that no connection can take now (a connection that does not read
has its writing paused).
"""

from __future__ import annotations

import asyncio
import heapq
import os
import time
from collections import deque
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple, Protocol

from .. import wire
from ..recording import Recorded, read_recording
from .replay import quote_symbol, replay_offsets

if TYPE_CHECKING:
    from .server import FeedServer

QUOTES_PER_TURN = 256
"""Quotes made between two yields to the loop: small enough that a handshake
or a ping waits a few milliseconds at most, large enough to keep up."""

PICKUP_INTERVAL = 0.05
"""The stream looks for newly subscribed symbols at least this often (s)."""

CATCH_UP_LIMIT = 1.0
"""A symbol whose quote is this late (s) skips it rather than bursting."""


class QuoteSource(Protocol):
    """Where streamed quotes come from: SyntheticQuotes, or any object with
    the same call. None means no quote this time."""

    def quote(self, symbol: str, now: float) -> Mapping[str, Any] | None: ...


async def stream_quotes(feed: FeedServer, source: QuoteSource, rate: float,
                        rates: Mapping[str, float]) -> None:
    """Send ``rate`` quotes a second (``rates[symbol]`` for those named) of
    every subscribed symbol, for as long as it runs.

    Newly subscribed symbols wait for their first quote in batches, one a
    pick-up, served in turn, one symbol of each: a client that asks for 90,000
    symbols does not hold back the first quote of another's one.
    """
    loop = asyncio.get_running_loop()
    fresh: deque[list[tuple[float, str]]] = deque()  # heaps of (first quote time, symbol)
    due: list[tuple[float, str]] = []  # heap of (loop time of the next quote, symbol)
    scheduled: set[str] = set()

    def interval(symbol: str) -> float:
        return 1.0 / rates.get(symbol, rate)

    def pick_up(symbols: Iterable[str], now: float) -> None:
        batch = [(now + interval(s), s) for s in symbols if s not in scheduled]
        if batch:
            scheduled.update(s for _, s in batch)
            heapq.heapify(batch)
            fresh.append(batch)

    def serve(when: float, symbol: str, now: float, wall: float) -> int:
        """Quote ``symbol`` if it is still wanted; its next time goes on the
        heap. Returns the work done (0 for a symbol no longer subscribed)."""
        if not feed.is_subscribed(symbol):
            scheduled.discard(symbol)
            return 0
        if now - when <= CATCH_UP_LIMIT and feed.wants(symbol):
            fields = source.quote(symbol, wall)
            if fields is not None:
                feed.send_quote(wire.envelope(wire.encode(fields)), symbol)
            when += interval(symbol)
        else:
            when = now + interval(symbol)  # fell behind or nobody reads: skip
        heapq.heappush(due, (when, symbol))
        return 1

    def serve_fresh(now: float, wall: float, budget: int) -> int:
        waiting = 0  # batches in a row with nothing due yet
        while fresh and budget and waiting < len(fresh):
            batch = fresh.popleft()
            if batch[0][0] <= now:
                when, symbol = heapq.heappop(batch)
                budget -= serve(when, symbol, now, wall)
                waiting = 0
            else:
                waiting += 1
            if batch:
                fresh.append(batch)
        return budget

    def serve_due(now: float, wall: float, budget: int) -> int:
        while due and due[0][0] <= now and budget:
            when, symbol = heapq.heappop(due)
            budget -= serve(when, symbol, now, wall)
        return budget

    pick_up(feed.subscriptions(), loop.time())
    while True:
        now = loop.time()
        pick_up(feed.take_new_symbols(), now)
        wall = time.time()
        if not serve_due(now, wall, serve_fresh(now, wall, QUOTES_PER_TURN)):
            await asyncio.sleep(0)
            continue
        wake = min(now + PICKUP_INTERVAL, due[0][0] if due else now + PICKUP_INTERVAL,
                   min((batch[0][0] for batch in fresh), default=now + PICKUP_INTERVAL))
        await asyncio.sleep(max(0.0, wake - loop.time()))


class Play(NamedTuple):
    """One frame of a replay: when (seconds from the start of the pass), the
    symbol of its quote (None: every connection gets it) and its payload."""
    offset: float
    symbol: str | None
    payload: bytes


def replay_plays(recording: Iterable[Recorded] | str | os.PathLike[str], speed: float,
                 max_gap: float) -> list[Play]:
    """The text frames of a recording (a file or Recorded frames) with the
    pace to play them at, ``speed`` times faster, pauses cut to ``max_gap``."""
    if not speed > 0:
        raise ValueError("speed must be positive")
    if not max_gap >= 0:
        raise ValueError("max_gap must not be negative")
    frames = read_recording(recording) if isinstance(recording, (str, os.PathLike)) \
        else list(recording)
    texts = [r for r in frames if r.kind == "text"]
    offsets = replay_offsets([r.t for r in texts], speed, max_gap)
    return [Play(o, quote_symbol(r.payload), r.payload) for o, r in zip(offsets, texts)]


async def play_recording(feed: FeedServer, plays: list[Play], repeat: bool, wait: bool) -> int:
    """Send each play at its time; with ``wait`` each pass starts once some
    connection subscribes to one of its symbols. Returns the frames played."""
    loop = asyncio.get_running_loop()
    symbols = {p.symbol for p in plays if p.symbol is not None}
    played = 0
    while True:
        while wait and not feed.any_subscribed(symbols):
            await asyncio.sleep(0.01)
        start = loop.time()
        for i, (offset, symbol, payload) in enumerate(plays):
            delay = start + offset - loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            elif i % QUOTES_PER_TURN == QUOTES_PER_TURN - 1:
                await asyncio.sleep(0)  # running late: still let pings and closes in
            feed.send_quote(payload, symbol)
            played += 1
        if not repeat or not plays:
            return played
