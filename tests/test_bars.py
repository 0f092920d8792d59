"""pelora.bars: candles from quotes, checked against bars computed by hand,
from a live stream of the local feed and from a recording it was sent."""

import asyncio
import contextlib
import subprocess
import sys
import time

import pytest

import pelora
from pelora import bars, wire
from pelora.bars import Bar, Bars, BarBuilder
from pelora.recording import read_recording
from tests.support.processes import finish

MIDNIGHT = 1709251200  # 2024-03-01 00:00:00 UTC


def quote(offset, price, symbol="AAPL", *, day=None, last=None, ms=0):
    """A quote ``offset`` seconds after MIDNIGHT, as the decoder gives it."""
    q = {"id": symbol, "price": price, "time": (MIDNIGHT + offset) * 1000 + ms}
    if day is not None:
        q["dayVolume"] = day
    if last is not None:
        q["lastSize"] = last
    return q


# Minute bars across the UTC day boundary, with the volume of each quote
# worked out beside it.
QUOTES = [
    quote(-120, 10.0, day=1000),            # 23:58 opens; first dayVolume: 0
    quote(-90, 10.5, day=1100, ms=250),     # +100
    quote(-70, 9.5, day=1100, last=7),      # unchanged dayVolume: lastSize 7
    quote(-30, 9.75, last=5),               # 23:59; no dayVolume: lastSize 5
    quote(5, 11.0, day=40),                 # 00:00, the new day: fell, counted from 0: +40
    quote(-10, 99.0, day=5000),             # 23:59 is closed: late, changes nothing
    quote(50, 10.0, day=40),                # unchanged, no lastSize: +0
    quote(200, 12.0, day=100),              # 00:03 after two empty minutes: +60
]
EXPECTED = [
    Bar("AAPL", MIDNIGHT - 120, 10.0, 10.5, 9.5, 9.5, 107, 3),
    Bar("AAPL", MIDNIGHT - 60, 9.75, 9.75, 9.75, 9.75, 5, 1),
    Bar("AAPL", MIDNIGHT, 11.0, 11.0, 10.0, 10.0, 40, 2),
    Bar("AAPL", MIDNIGHT + 180, 12.0, 12.0, 12.0, 12.0, 60, 1),
]
CARRIED = [Bar("AAPL", MIDNIGHT + start, 10.0, 10.0, 10.0, 10.0, 0, 0) for start in (60, 120)]


@pytest.mark.parametrize("carry,expected", [
    (False, EXPECTED),
    (True, EXPECTED[:3] + CARRIED + EXPECTED[3:]),
], ids=["gaps-empty", "gaps-carried"])
def test_bars_match_the_hand_computed_ones(carry, expected):
    builder = BarBuilder("AAPL", "1m", carry=carry)
    emitted = [list(builder.add(q)) for q in QUOTES]
    # Each bar comes out with the first quote past it; the rest at the flush.
    assert [len(e) for e in emitted] == [0, 0, 0, 1, 1, 0, 0, 1 + 2 * carry]
    assert [b for e in emitted for b in e] + builder.flush() == expected
    assert (builder.late, builder.skipped) == (1, 0)
    assert list(bars.from_quotes(QUOTES, "1m", carry=carry)) == expected


def test_the_day_boundary_starts_a_daily_bar_at_midnight_utc():
    got = list(bars.from_quotes(QUOTES, "1d"))
    assert [(b.start, b.open, b.high, b.low, b.close, b.volume, b.quotes) for b in got] == [
        (MIDNIGHT - 86400, 10.0, 10.5, 9.5, 9.75, 112, 4),
        (MIDNIGHT, 11.0, 12.0, 10.0, 12.0, 100, 3),
    ]
    assert got[1].start_datetime.isoformat() == "2024-03-01T00:00:00+00:00"


def test_running_bars_follow_every_quote_taken():
    builder = BarBuilder("AAPL", "1m", running=True)
    out = [list(builder.add(q)) for q in QUOTES[:6]]
    running = Bar("AAPL", MIDNIGHT - 120, 10.0, 10.0, 10.0, 10.0, 0, 1, False)
    assert out[:3] == [[running],
                       [running._replace(high=10.5, close=10.5, volume=100, quotes=2)],
                       [EXPECTED[0]._replace(final=False)]]
    assert out[3] == [EXPECTED[0], EXPECTED[1]._replace(final=False)]
    assert out[4] == [EXPECTED[1], Bar("AAPL", MIDNIGHT, 11.0, 11.0, 11.0, 11.0, 40, 1, False)]
    assert out[5] == []  # late: no bar at all


@pytest.mark.parametrize("bad", [
    {"id": "AAPL", "time": (MIDNIGHT + 10) * 1000, "dayVolume": 5000},
    {"id": "AAPL", "price": float("nan"), "time": (MIDNIGHT + 10) * 1000, "dayVolume": 5000},
    {"id": "AAPL", "price": 50.0, "dayVolume": 5000},
    {"id": "AAPL", "price": 50.0, "time": "soon", "dayVolume": 5000},
], ids=["no-price", "nan-price", "no-time", "text-time"])
def test_a_quote_without_a_usable_price_or_time_changes_nothing(bad):
    builder = BarBuilder("AAPL", "1m")
    builder.add(quote(0, 10.0, day=1000))
    assert builder.add(bad) == ()
    builder.add(quote(20, 11.0, day=1200))
    assert builder.flush() == [Bar("AAPL", MIDNIGHT, 10.0, 11.0, 10.0, 11.0, 200, 2)]
    assert (builder.skipped, builder.late) == (1, 0)


def test_the_clock_closes_bars_and_makes_older_quotes_late():
    builder = BarBuilder("AAPL", "1m", carry=True)
    builder.add(quote(5, 11.0))
    assert builder.advance(MIDNIGHT + 59.999) == []
    assert builder.advance(MIDNIGHT + 60) == [Bar("AAPL", MIDNIGHT, 11.0, 11.0, 11.0, 11.0, 0, 1)]
    assert builder.add(quote(59, 12.0)) == ()
    # The clock fills empty minutes as they end, and a quote fills only the rest.
    assert builder.advance(MIDNIGHT + 185) == [
        Bar("AAPL", MIDNIGHT + s, 11.0, 11.0, 11.0, 11.0, 0, 0) for s in (60, 120)]
    assert builder.add(quote(250, 12.0)) == [
        Bar("AAPL", MIDNIGHT + 180, 11.0, 11.0, 11.0, 11.0, 0, 0)]
    # A flush ends the open bar early; the rest of its minute is late.
    assert builder.flush() == [Bar("AAPL", MIDNIGHT + 240, 12.0, 12.0, 12.0, 12.0, 0, 1)]
    assert builder.add(quote(299, 13.0)) == ()
    assert builder.late == 2


@pytest.mark.parametrize("clock", [True, False], ids=["clock", "no-clock"])
def test_a_days_old_snapshot_is_late_once_the_clock_is_past_it(clock):
    stale = quote(-3 * 86400 + 17, 400.0, "MSFT", day=9_000_000)
    # (when each arrived, the quote)
    arrivals = [(3, quote(3, 11.0, day=10)), (4, stale), (8, quote(8, 405.0, "MSFT", day=100)),
                (9, quote(9, 11.5, day=30))]
    many = Bars("1m")
    out = []
    for received, q in arrivals:
        if clock:
            out += many.advance(MIDNIGHT + received - bars.DEFAULT_DELAY)
        out += many.add(q)
    out += many.flush()
    aapl = Bar("AAPL", MIDNIGHT, 11.0, 11.5, 11.0, 11.5, 20, 2)
    if clock:  # left out, the snapshot is no volume baseline either
        assert out == [aapl, Bar("MSFT", MIDNIGHT, 405.0, 405.0, 405.0, 405.0, 0, 1)]
    else:  # it opens a bar of its own day, the next quote closes it
        assert out == [Bar("MSFT", MIDNIGHT - 3 * 86400, 400.0, 400.0, 400.0, 400.0, 0, 1), aapl,
                       Bar("MSFT", MIDNIGHT, 405.0, 405.0, 405.0, 405.0, 100, 1)]
    assert many.builders["MSFT"].late == many.late == int(clock)
    assert many.add({"price": 1.0, "time": 0}) == () and many.unnamed == 1


@pytest.mark.parametrize("text,seconds", [
    ("1s", 1), ("30s", 30), ("86400s", 86400), ("1m", 60), ("15m", 900), ("1440m", 86400),
    ("1h", 3600), ("4h", 14400), ("24h", 86400), ("1d", 86400),
])
def test_intervals_that_divide_a_day(text, seconds):
    assert bars.parse_interval(text) == seconds
    assert Bars(text).interval == BarBuilder("X", seconds).interval == seconds


@pytest.mark.parametrize("text", [
    "", "1", "m", "0m", "-1m", "01m", "1.5m", "1M", "1w", " 1m", "1m ", "1 m",
    "7s", "7m", "5h", "2d", "100000s", "1" + "0" * 30 + "s",
])
def test_intervals_refused_name_the_text(text):
    with pytest.raises(ValueError) as caught:
        bars.parse_interval(text)
    assert repr(text) in str(caught.value)
    with pytest.raises(ValueError):
        Bars(text)


@pytest.mark.parametrize("interval,error", [
    (7, ValueError), (0, ValueError), (-60, ValueError), (True, TypeError), (60.0, TypeError),
    (None, TypeError),
])
def test_intervals_in_seconds_must_divide_a_day_too(interval, error):
    with pytest.raises(error):
        Bars(interval)


def test_batches_for_pandas_and_arrow():
    batch = EXPECTED[:2]
    frame = bars.to_pandas(batch)
    assert list(frame.columns) == list(Bar._fields)
    assert str(frame["start"].dtype).endswith(", UTC]")
    assert [ts.timestamp() for ts in frame["start"]] == [b.start for b in batch]
    assert frame[["open", "high", "low", "close"]].values.tolist() == \
        [[b.open, b.high, b.low, b.close] for b in batch]
    assert frame["volume"].tolist() == [107, 5] and str(frame["volume"].dtype) == "int64"
    table = bars.to_arrow(batch)
    assert table.column_names == list(Bar._fields)
    assert str(table.schema.field("start").type) == "timestamp[s, tz=UTC]"
    rows = table.to_pylist()
    assert [(r["symbol"], r["start"].timestamp(), r["volume"], r["quotes"], r["final"])
            for r in rows] == [(b.symbol, b.start, b.volume, b.quotes, True) for b in batch]
    assert len(bars.to_pandas([])) == 0 and bars.to_arrow([]).num_rows == 0
    assert list(EXPECTED[0].as_dict()) == list(bars.JSON_FIELDS)


async def _from(items):
    for item in items:
        await asyncio.sleep(0)
        yield item


@pytest.mark.parametrize("delay", [None, 1.0], ids=["no-clock", "clock-before-the-quotes"])
def test_an_async_source_gives_the_bars_of_the_same_quotes(delay):
    async def main():
        many = Bars("1m", carry=True)
        got = [b async for b in many.afeed(_from(QUOTES), delay=delay,
                                           clock=lambda: MIDNIGHT - 3600.0)]
        return got, many.late
    assert asyncio.run(main()) == (list(bars.from_quotes(QUOTES, "1m", carry=True)), 1)


def _pb(q):
    return wire.encode(q)


@contextlib.asynccontextmanager
async def _hub_consumer(symbols):
    async with pelora.Hub() as hub, hub.stream(symbols) as quotes:
        yield quotes


@pytest.mark.parametrize("source", [pelora.stream, _hub_consumer], ids=["stream", "hub"])
def test_a_live_stream_closes_bars_by_the_clock_and_leaves_the_snapshot_out(feed, source):
    """Against the local feed, from a stream or a hub's consumer: the
    subscription snapshot, days old, is late; a bar comes out once its second
    and the delay are over, with no quote after it."""
    delay = 0.5

    async def main():
        many = Bars("1s")
        async with source(["AAPL"]) as quotes:
            await feed.wait_for_async(lambda: "AAPL" in feed.subscriptions(), timeout=20)
            first = asyncio.ensure_future(anext(many.afeed(quotes, delay=delay)))
            await asyncio.sleep(0)
            now = time.time()
            feed.push(_pb({"id": "AAPL", "price": 9.0, "time": int((now - 3 * 86400) * 1000)}),
                      "AAPL")
            for price, day in [(10.0, 500), (10.5, 530)]:
                feed.push(_pb({"id": "AAPL", "price": price, "time": int(now * 1000),
                               "dayVolume": day}), "AAPL")
            bar = await asyncio.wait_for(first, timeout=15)
            closed_at = time.time()
        return many, bar, now, closed_at

    many, bar, now, closed_at = asyncio.run(main())
    assert bar == Bar("AAPL", int(now), 10.0, 10.5, 10.0, 10.5, 30, 2)
    assert closed_at >= bar.start + 1 + delay
    assert many.late == 1


@pytest.fixture
def recorded(feed, tmp_path):
    """A recording by the command line of QUOTES, a bad frame, a stale
    snapshot and two live quotes: (path, live quotes as sent)."""
    record = tmp_path / "frames.jsonl"
    now = time.time()
    live = [{"id": "MSFT", "price": 400.0, "time": int((now - 5 * 86400) * 1000)},
            {"id": "MSFT", "price": 401.0, "time": int(now * 1000), "dayVolume": 10},
            {"id": "MSFT", "price": 402.5, "time": int(now * 1000), "dayVolume": 12}]
    sent = QUOTES + live
    proc = subprocess.Popen([sys.executable, "-m", "pelora", "--json", "--record", str(record),
                             "--count", str(len(sent)), "AAPL", "MSFT"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    feed.wait_for(lambda: proc.poll() is not None or {"AAPL", "MSFT"} <= feed.subscriptions(),
                  timeout=20, what="the subscription")
    for i, q in enumerate(sent):
        if i == 4:
            feed.push_raw(b'{"type":"pricing","message":"%%%"}')
        feed.push(_pb(q), q["id"])
    rc, _, err = finish(proc)
    assert rc == 0, err
    return record, live


def test_bars_from_a_recording_equal_the_bars_of_the_same_quotes(recorded):
    record, live = recorded
    many = Bars("1m")
    replayed = list(many.replay(record, delay=None))
    assert replayed == list(bars.from_quotes(QUOTES + live, "1m"))
    assert (many.undecoded, many.late) == (1, 1)
    # With the receive times as the clock, as live: the stale snapshot is late.
    frames = [r for r in read_recording(record) if r.kind == "text"]
    direct = Bars("1m")
    expected = []
    for (received, q), frame in zip(bars.recorded_quotes(record), frames):
        assert received == frame.t
        if q is not None:
            expected += direct.advance(received - bars.DEFAULT_DELAY) + list(direct.add(q))
    expected += direct.flush()
    clocked = Bars("1m")
    assert list(clocked.replay(record)) == expected == bars.from_recording(record, "1m")
    assert clocked.builders["MSFT"].late == 1 and clocked.builders["AAPL"].late == 8
    assert [b for b in expected if b.symbol == "MSFT"] == [
        Bar("MSFT", live[1]["time"] // 60000 * 60, 401.0, 402.5, 401.0, 402.5, 2, 2)]
