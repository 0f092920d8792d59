"""Candles: open/high/low/close/volume bars of a fixed interval built from
quotes, live or from a recording.

    from pelora import bars, stream

    async with stream(["AAPL", "MSFT"]) as quotes:
        async for bar in bars.from_stream(quotes, "1m"):
            print(bar.symbol, bar.start, bar.open, bar.high, bar.low, bar.close, bar.volume)

    table = bars.to_pandas(bars.from_recording("session.jsonl", "5m"))

Bars are placed by each quote's own ``time`` (milliseconds since the epoch),
not by when it arrived, in intervals aligned to the UTC epoch: a bar of
``1h`` starts on the hour in UTC, a bar of ``1d`` at midnight UTC. Standard
library only; pandas and pyarrow are imported by ``to_pandas`` and
``to_arrow`` alone.
"""

from __future__ import annotations

import asyncio
import collections
import math
import os
import re
import time
from collections.abc import (AsyncIterable, AsyncIterator, Callable, Iterable, Iterator, Mapping,
                             Sequence)
from datetime import UTC, datetime
from typing import Any, NamedTuple

from .options import check_path, check_seconds, check_text

__all__ = [
    "Bar",
    "BarBuilder",
    "Bars",
    "DAY",
    "DEFAULT_DELAY",
    "JSON_FIELDS",
    "arrow_schema",
    "from_quotes",
    "from_recording",
    "from_stream",
    "parse_interval",
    "recorded_quotes",
    "to_arrow",
    "to_pandas",
]

DAY = 86_400
# How long past its end a bar waits for quotes delayed on the way before
# the clock closes it; a quote older than that is late.
DEFAULT_DELAY = 2.0
# What a JSON line of a bar shows, in this order.
JSON_FIELDS = ("symbol", "start", "open", "high", "low", "close", "volume")

_UNITS = {"s": 1, "m": 60, "h": 3600, "d": DAY}
_INTERVAL = re.compile(r"([1-9][0-9]*)([smhd])")
# Below any start a quote can have (its time is a signed 64-bit count of ms).
_NO_FLOOR = -(1 << 63)


def parse_interval(text: str) -> int:
    """The length in seconds of an interval written ``<n>s``, ``<n>m``,
    ``<n>h`` or ``<n>d`` (n a positive whole number). It must divide a day
    evenly, so that every day starts a bar; anything else is a ValueError
    naming the text."""
    # Checked for callers without a type checker.
    match = _INTERVAL.fullmatch(text) if isinstance(text, str) else None  # pyright: ignore[reportUnnecessaryIsInstance]
    if match is None:
        raise ValueError(f"bad interval {text!r}: expected <n>s, <n>m, <n>h or <n>d "
                         f"(for example 1m)")
    seconds = int(match.group(1)) * _UNITS[match.group(2)]
    if DAY % seconds:
        raise ValueError(f"interval {text!r} does not divide a day evenly")
    return seconds


def _seconds(interval: str | int) -> int:
    if isinstance(interval, str):
        return parse_interval(interval)
    if isinstance(interval, bool) or not isinstance(interval, int):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"interval: expected a string such as '1m' or whole seconds, "
                        f"got {type(interval).__name__}")
    if interval <= 0 or DAY % interval:
        raise ValueError(f"interval of {interval} s does not divide a day evenly")
    return interval


class Bar(NamedTuple):
    """One candle. ``start`` is the bar's first second, in whole seconds since
    the epoch (UTC); the bar covers ``[start, start + interval)``. Prices are
    the quotes' ``price`` values; ``volume`` is a whole number of shares or
    units (see ``BarBuilder`` for how it is counted); ``quotes`` is the number
    of quotes in the bar (0 for a bar carried forward over a gap). ``final``
    is False for a running bar, which later quotes of the same interval
    replace."""
    symbol: str
    start: int
    open: float
    high: float
    low: float
    close: float
    volume: int
    quotes: int
    final: bool = True

    @property
    def start_datetime(self) -> datetime:
        """``start`` as an aware datetime in UTC."""
        return datetime.fromtimestamp(self.start, UTC)

    def as_dict(self) -> dict[str, Any]:
        """The fields a JSON line of the bar shows (``JSON_FIELDS``), in order."""
        return {"symbol": self.symbol, "start": self.start, "open": self.open,
                "high": self.high, "low": self.low, "close": self.close,
                "volume": self.volume}


_NOTHING: tuple[Bar, ...] = ()


class BarBuilder:
    """The bars of one symbol, fed its quotes in arrival order.

    ``add(quote)`` returns the bars it completes: when a quote falls past the
    open bar's interval, the open bar is emitted (with ``carry``, followed by
    flat bars at its close, volume 0, for every empty interval up to the
    quote's own); with ``running`` the open bar as it stands, ``final``
    False, comes last after every quote taken. Open is the first price taken
    in the interval, close the last, in arrival order.

    A quote without ``time`` or without a finite ``price`` is skipped
    (``skipped`` counts it) and changes nothing. A quote whose interval is
    before the open bar's, or was closed already (by a later quote, by
    ``advance`` or by ``flush``), is late: ``late`` counts it and it changes
    nothing, not even the volume baseline below. That is what becomes of the
    snapshot the feed sends on subscribing to a closed market, days old,
    once the clock (``advance``) has moved past it.

    Volume, from ``dayVolume`` (the day's running total) where the quote
    has it:

    - it grew since the last quote taken: the increase;
    - it is unchanged: the quote's ``lastSize`` (the last trade's size)
      where the quote has one, else 0;
    - it fell (the feed started a new trading day): the new value, counted
      from zero;
    - it is the first ``dayVolume`` seen: 0, since how much of the day's
      total falls in this bar is unknown; it becomes the baseline.

    A quote without ``dayVolume`` (the feed leaves out zero values, and some
    instruments never send one) adds its ``lastSize`` where it has one, else
    0, and keeps the baseline. An increase is counted in the bar of the quote
    that shows it, so trades of skipped or late quotes land in the next bar
    taken rather than being lost. A ``dayVolume`` that is a rolling 24-hour
    figure rather than a day's total (as some crypto quotes carry) falls
    without a new day; the rule above then counts the whole new value.
    """

    __slots__ = ("symbol", "interval", "carry", "running", "late", "skipped",
                 "_step_ms", "_floor", "_start", "_open", "_high", "_low", "_close",
                 "_volume", "_quotes", "_day_volume", "_last_close")

    def __init__(self, symbol: str, interval: str | int, *, carry: bool = False,
                 running: bool = False, floor: int | None = None) -> None:
        self.symbol = check_text("symbol", symbol)
        self.interval = _seconds(interval)
        self.carry = carry
        self.running = running
        self.late = 0
        self.skipped = 0
        self._step_ms = self.interval * 1000
        # The earliest start a quote may still open or join.
        self._floor = _NO_FLOOR if floor is None else floor
        self._start: int | None = None
        self._open = self._high = self._low = self._close = 0.0
        self._volume = 0
        self._quotes = 0
        self._day_volume: int | None = None
        self._last_close: float | None = None

    def add(self, quote: Mapping[str, Any]) -> Sequence[Bar]:
        """Takes one quote of this symbol; returns the bars it completes
        (and the running bar), usually none."""
        price = quote.get("price")
        ms = quote.get("time")
        if ms is None or price is None or not math.isfinite(price):
            self.skipped += 1
            return _NOTHING
        if type(ms) is not int:
            try:
                ms = int(ms)
            except (TypeError, ValueError, OverflowError):
                self.skipped += 1
                return _NOTHING
        start = ms // self._step_ms * self.interval
        done: Sequence[Bar] = _NOTHING
        if start == self._start:
            if price > self._high:
                self._high = price
            elif price < self._low:
                self._low = price
            self._close = price
        elif start < self._floor:
            self.late += 1
            return _NOTHING
        else:
            done = self._close_before(start)
            self._start = self._floor = start
            self._open = self._high = self._low = self._close = price
            self._volume = 0
            self._quotes = 0
        self._volume += self._volume_of(quote)
        self._quotes += 1
        if self.running:
            return (*done, self._bar(final=False))
        return done

    def _volume_of(self, quote: Mapping[str, Any]) -> int:
        day: int | None = quote.get("dayVolume")
        if day is None:
            last: int = quote.get("lastSize") or 0
            return last
        before = self._day_volume
        self._day_volume = day
        if before is None:
            return 0
        if day > before:
            return day - before
        if day == before:
            last = quote.get("lastSize") or 0
            return last
        return day

    def advance(self, now: float) -> list[Bar]:
        """The clock is at ``now`` (seconds since the epoch): closes the open
        bar if its interval ended by then (with ``carry``, fills the empty
        intervals since with flat bars), and makes any later quote from
        before ``now``'s interval late."""
        return self._close_before(int(now // self.interval) * self.interval)

    def flush(self) -> list[Bar]:
        """Closes the open bar now, though its interval has not ended (the
        input is over); a later quote of its interval is late."""
        if self._start is None:
            return []
        return self._close_before(self._start + self.interval)

    def _close_before(self, limit: int) -> list[Bar]:
        """Emits the open bar if it starts before ``limit``, and with
        ``carry`` flat bars up to ``limit``; nothing before ``limit`` is
        taken from then on."""
        out: list[Bar] = []
        if self._start is not None and self._start < limit:
            out.append(self._bar(final=True))
            self._last_close = self._close
            self._floor = self._start + self.interval
            self._start = None
        if self.carry and self._last_close is not None and self._floor < limit:
            close = self._last_close
            out.extend(Bar(self.symbol, start, close, close, close, close, 0, 0)
                       for start in range(self._floor, limit, self.interval))
        if limit > self._floor and self._start is None:
            self._floor = limit
        return out

    def _bar(self, *, final: bool) -> Bar:
        return Bar(self.symbol, self._start, self._open, self._high, self._low,  # type: ignore[arg-type]
                   self._close, self._volume, self._quotes, final)


class Bars:
    """Bars of every symbol in a stream of quotes, one ``BarBuilder`` per
    ``id`` (in ``builders``, made on a symbol's first quote); the options
    are the builder's. A quote without ``id`` is counted in ``unnamed`` and
    left out; frames of a recording that do not decode, in ``undecoded``.

    ``advance(now)`` moves one clock shared by all symbols, so a symbol whose
    first quote is older than the clock's interval (the subscription
    snapshot of a closed market) counts it late instead of opening a bar
    days in the past. The sources (``feed``, ``afeed``, ``replay``) end
    with ``flush()``."""

    def __init__(self, interval: str | int, *, carry: bool = False,
                 running: bool = False) -> None:
        self.interval = _seconds(interval)
        self.carry = carry
        self.running = running
        self.builders: dict[str, BarBuilder] = {}
        self.unnamed = 0
        self.undecoded = 0
        self._clock = _NO_FLOOR

    @property
    def late(self) -> int:
        """Late quotes, all symbols together."""
        return sum(builder.late for builder in self.builders.values())

    def add(self, quote: Mapping[str, Any]) -> Sequence[Bar]:
        """Takes one quote; returns the bars it completes, as
        ``BarBuilder.add``."""
        symbol = quote.get("id")
        builder = self.builders.get(symbol)  # type: ignore[arg-type]
        if builder is None:
            if not isinstance(symbol, str):
                self.unnamed += 1
                return _NOTHING
            builder = self.builders[symbol] = BarBuilder(
                symbol, self.interval, carry=self.carry, running=self.running,
                floor=self._clock)
        return builder.add(quote)

    def advance(self, now: float) -> list[Bar]:
        """``BarBuilder.advance`` for every symbol; cheap until the clock
        reaches the next interval."""
        limit = int(now // self.interval) * self.interval
        if limit <= self._clock:
            return []
        self._clock = limit
        out: list[Bar] = []
        for builder in self.builders.values():
            out.extend(builder.advance(limit))
        return out

    def flush(self) -> list[Bar]:
        """``BarBuilder.flush`` for every symbol."""
        out: list[Bar] = []
        for builder in self.builders.values():
            out.extend(builder.flush())
        return out

    def feed(self, quotes: Iterable[Mapping[str, Any]]) -> Iterator[Bar]:
        """The bars of ``quotes``, as each completes, then the open ones.
        Only the quotes' times drive it: there is no clock."""
        # Checked here, for callers without a type checker: the generator would raise later.
        if not isinstance(quotes, Iterable):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise TypeError(f"quotes must be an iterable of quotes, not {type(quotes).__name__}")
        return self._feed(quotes)

    def _feed(self, quotes: Iterable[Mapping[str, Any]]) -> Iterator[Bar]:
        for quote in quotes:
            yield from self.add(quote)
        yield from self.flush()

    def replay(self, path: str | os.PathLike[str], *,
               delay: float | None = DEFAULT_DELAY) -> Iterator[Bar]:
        """The bars of a recording (``python -m pelora --record``), as the
        live ``afeed`` would have made them: each frame's receive time,
        less ``delay``, is the clock. With ``delay=None`` there is no clock,
        as in ``feed``. Raises what reading the file raises (OSError, or
        ValueError for a line that is no recorded frame)."""
        return self.replay_quotes(recorded_quotes(check_path("path", path)), delay=delay)

    def replay_quotes(self, received_quotes: Iterable[tuple[float, Mapping[str, Any] | None]], *,
                      delay: float | None = DEFAULT_DELAY) -> Iterator[Bar]:
        """``replay`` of (receive time, quote) pairs as ``recorded_quotes``
        gives them, a None quote counted in ``undecoded``."""
        return self._replay_quotes(received_quotes, _check_delay(delay))

    def _replay_quotes(self, received_quotes: Iterable[tuple[float, Mapping[str, Any] | None]],
                       delay: float | None) -> Iterator[Bar]:
        for received, quote in received_quotes:
            if quote is None:
                self.undecoded += 1
                continue
            if delay is not None:
                yield from self.advance(received - delay)
            yield from self.add(quote)
        yield from self.flush()

    def next_close(self) -> int:
        """When the clock of ``advance`` next closes bars: the end of its
        interval, in seconds since the epoch (far in the past before the
        first ``advance``). ``advance(now)`` with ``now`` before it does
        nothing."""
        return self._clock + self.interval

    def afeed(self, quotes: AsyncIterable[Mapping[str, Any]], *,
              delay: float | None = DEFAULT_DELAY,
              clock: Callable[[], float] = time.time) -> AsyncIterator[Bar]:
        """The bars of a live stream (``pelora.stream()``, or any async
        iterable of quotes), each as soon as it completes: on the first
        quote past it, or once ``clock()`` (seconds since the epoch) is
        ``delay`` seconds past its end even when no quote comes. With
        ``delay=None`` only quotes close bars. The open bars follow when the
        stream ends.

        With a clock, one task reads the stream for as long as the
        generator runs; it reads on once the bars it made are taken, so a
        slow consumer leaves the quotes in the stream's own buffer."""
        # Checked here, for callers without a type checker: the generator would raise later.
        if not isinstance(quotes, AsyncIterable):  # pyright: ignore[reportUnnecessaryIsInstance]
            raise TypeError(f"quotes must be an async iterable of quotes (async for), "
                            f"not {type(quotes).__name__}")
        if not callable(clock):
            raise TypeError(f"clock must be callable, not {type(clock).__name__}")
        return self._afeed(quotes, _check_delay(delay), clock)

    async def _afeed(self, quotes: AsyncIterable[Mapping[str, Any]], delay: float | None,
                     clock: Callable[[], float]) -> AsyncIterator[Bar]:
        if delay is None:
            async for quote in quotes:
                for bar in self.add(quote):
                    yield bar
            for bar in self.flush():
                yield bar
            return
        loop = asyncio.get_running_loop()
        handoff = _Handoff(loop)
        reader = loop.create_task(self._read(quotes, delay, clock, handoff))
        try:
            while True:
                item = handoff.take()
                if item is _EMPTY:
                    handoff.put(self.advance(clock() - delay))
                    if handoff.ready:
                        continue
                    await handoff.wait(self.next_close() + delay - clock())
                elif item is _END:
                    break
                elif isinstance(item, BaseException):
                    raise item
                else:
                    yield item
        finally:
            reader.cancel()
        for bar in self.flush():
            yield bar

    async def _read(self, quotes: AsyncIterable[Mapping[str, Any]], delay: float,
                    clock: Callable[[], float], handoff: _Handoff) -> None:
        """The reading task of ``afeed``: each quote into the bars, the bars
        it completes to the generator."""
        try:
            async for quote in quotes:
                if clock() - delay >= self.next_close():
                    handoff.put(self.advance(clock() - delay))
                handoff.put(self.add(quote))
                if handoff.ready:
                    await handoff.drained()
        except Exception as error:
            handoff.end(error)
        else:
            handoff.end(None)


_EMPTY = object()
_END = object()


class _Handoff:
    """Bars from ``afeed``'s reading task to its generator, in the order
    they were made. A future is made only for a wait: the generator's when
    nothing is ready, the reader's while bars wait to be taken."""

    __slots__ = ("ready", "_loop", "_waiter", "_drained")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.ready: collections.deque[Any] = collections.deque()
        self._loop = loop
        self._waiter: asyncio.Future[None] | None = None
        self._drained: asyncio.Future[None] | None = None

    def put(self, bars: Sequence[Bar]) -> None:
        if bars:
            self.ready.extend(bars)
            self._wake()

    def end(self, error: BaseException | None) -> None:
        """The stream is over, or raised ``error``."""
        self.ready.append(_END if error is None else error)
        self._wake()

    def take(self) -> Any:
        """The next bar (or the end, or the stream's error); ``_EMPTY`` when
        none is ready, which lets the reader read on."""
        if self.ready:
            return self.ready.popleft()
        drained = self._drained
        if drained is not None and not drained.done():
            drained.set_result(None)
        return _EMPTY

    async def wait(self, timeout: float) -> None:
        """Until something is put, or ``timeout`` seconds."""
        self._waiter = waiter = self._loop.create_future()
        timer = self._loop.call_later(max(timeout, 0.0), _resolve, waiter)
        try:
            await waiter
        finally:
            timer.cancel()
            self._waiter = None

    async def drained(self) -> None:
        """Until the generator has taken every bar put."""
        self._drained = drained = self._loop.create_future()
        try:
            await drained
        finally:
            self._drained = None

    def _wake(self) -> None:
        if self._waiter is not None:
            _resolve(self._waiter)


def _check_delay(delay: object) -> float | None:
    """None (no clock) or seconds >= 0."""
    return None if delay is None else check_seconds("delay", delay, zero=True)


def _resolve(future: asyncio.Future[None]) -> None:
    if not future.done():
        future.set_result(None)


def from_quotes(quotes: Iterable[Mapping[str, Any]], interval: str | int,
                **options: Any) -> Iterator[Bar]:
    """``Bars(interval, **options).feed(quotes)``."""
    return Bars(interval, **options).feed(quotes)


def from_stream(quotes: AsyncIterable[Mapping[str, Any]], interval: str | int, *,
                delay: float | None = DEFAULT_DELAY, **options: Any) -> AsyncIterator[Bar]:
    """``Bars(interval, **options).afeed(quotes, delay=delay)``."""
    return Bars(interval, **options).afeed(quotes, delay=delay)


def from_recording(path: str | os.PathLike[str], interval: str | int, *,
                   delay: float | None = DEFAULT_DELAY, **options: Any) -> list[Bar]:
    """Every bar of a recording: ``list(Bars(interval, **options).replay(path,
    delay=delay))``."""
    return list(Bars(interval, **options).replay(path, delay=delay))


def _recording_reader() -> tuple[Callable[[str | os.PathLike[str]], Sequence[Any]],
                                 Callable[[bytes], Mapping[str, Any]]]:
    # Where the recording format and the client's frame decoder live.
    from .recording import read_recording
    from .pelora import decode_frame
    return read_recording, decode_frame


def recorded_quotes(path: str | os.PathLike[str]) -> Iterator[tuple[float, Mapping[str, Any] | None]]:
    """(receive time in seconds since the epoch, quote) for each text frame
    of a recording, decoded by the client's own decoder; the quote is None
    for a frame that does not decode."""
    read_recording, decode = _recording_reader()
    for frame in read_recording(path):
        if frame.kind != "text":
            continue
        quote: Mapping[str, Any] | None
        try:
            quote = decode(frame.payload)
        except ValueError:
            quote = None
        yield frame.t, quote


def _columns(bars: Iterable[Bar]) -> dict[str, list[Any]]:
    rows = list(bars)
    return {name: [bar[i] for bar in rows] for i, name in enumerate(Bar._fields)}


def to_pandas(bars: Iterable[Bar]) -> Any:
    """A batch of bars as a ``pandas.DataFrame``, one row a bar, a column a
    ``Bar`` field; ``start`` as UTC timestamps."""
    import pandas  # type: ignore[import-untyped]
    pd: Any = pandas  # it has no type information
    columns = _columns(bars)
    frame = pd.DataFrame(columns, columns=list(Bar._fields))
    frame["start"] = pd.to_datetime(frame["start"].astype("int64"), unit="s", utc=True)
    return frame.astype({"volume": "int64", "quotes": "int64", "final": "bool"})


def to_arrow(bars: Iterable[Bar]) -> Any:
    """A batch of bars as a ``pyarrow.Table``, a column a ``Bar`` field;
    ``start`` as timestamps of seconds in UTC."""
    return _pyarrow().table(_columns(bars), schema=arrow_schema())


def _pyarrow() -> Any:
    # Imported on first use: bars need no extra until a batch goes to Arrow.
    import pyarrow  # type: ignore[import-untyped]
    module: Any = pyarrow  # it has no type information
    return module


def arrow_schema() -> Any:
    """The ``pyarrow.Schema`` of ``to_arrow``'s tables: a column per ``Bar``
    field, ``start`` as timestamps of seconds in UTC."""
    pa = _pyarrow()
    return pa.schema([("symbol", pa.string()), ("start", pa.timestamp("s", tz="UTC")),
                      ("open", pa.float64()), ("high", pa.float64()), ("low", pa.float64()),
                      ("close", pa.float64()), ("volume", pa.int64()), ("quotes", pa.int64()),
                      ("final", pa.bool_())])
