"""pelora.stream() over the connection layer, in both forms: any number of
symbols over capped connections, a status per symbol, failing fast on a feed
that cannot be reached, and loud drops. The async form runs on the caller's
loop, the sync form on its worker thread."""

import asyncio
import gc
import logging
import re
import struct
import threading

import pytest

import pelora
from pelora import buffer, wire

FAST = {"min_backoff": 0.05, "max_backoff": 0.2, "connect_stagger": 0.01}
FORMS = ["async", "sync"]


def stream_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "pelora-stream"]


def consume(form, quotes, body):
    """Runs ``body(quotes, next_quote, wait_connected)`` inside the stream's
    block in ``form``; ``next_quote()`` and ``wait_connected(t)`` are
    awaitables either way."""
    if form == "async":
        async def main():
            async with quotes:
                iterator = aiter(quotes)
                return await body(quotes, lambda: anext(iterator), quotes.wait_connected)
        return asyncio.run(asyncio.wait_for(main(), 60))

    async def main_sync():
        with quotes:
            iterator = iter(quotes)

            async def next_quote():
                return next(iterator)

            async def wait_connected(timeout):
                # Blocks, in a thread without a running loop as a sync program's.
                await asyncio.to_thread(quotes.wait_connected, timeout)
            return await body(quotes, next_quote, wait_connected)
    return asyncio.run(asyncio.wait_for(main_sync(), 60))


@pytest.mark.parametrize("form", FORMS)
def test_symbols_beyond_one_connection_all_stream_and_show_in_status(feed, form):
    symbols = [f"S{i:03}" for i in range(250)]
    feed.start_stream(rate=5.0)

    async def body(quotes, next_quote, wait_connected):
        await wait_connected(20)
        # The async form runs on this loop; the sync form has its thread.
        assert len(stream_threads()) == (0 if form == "async" else 1)
        seen = set()
        while len(seen) < len(symbols):
            seen.add((await next_quote())["id"])
        return seen, quotes.status(), quotes.stats

    seen, status, stats = consume(form, pelora.stream(symbols, **FAST), body)
    assert seen == set(symbols)  # the canary reaches nobody who did not ask for it
    assert feed.accepted == 3 and stats.connections == 3 and stats.reconnects == 0
    assert set(status) == set(symbols)
    assert {s.connection for s in status.values()} == {0, 1, 2}
    assert all(isinstance(s, pelora.SymbolStatus) and s.quotes >= 1 for s in status.values())
    assert not stream_threads()


@pytest.mark.parametrize("form", FORMS)
def test_wait_connected_names_the_host_attempts_and_last_error(feed, form, caplog):
    caplog.set_level(logging.WARNING, logger="pelora.connections")
    feed.set_mode("refuse")

    async def body(quotes, next_quote, wait_connected):
        with pytest.raises(pelora.ConnectError) as caught:
            await wait_connected(1.0)
        feed.set_mode("serve")
        await wait_connected(10)
        return caught.value

    error = consume(form, pelora.stream(["AAPL"], **FAST), body)
    assert isinstance(error, ConnectionError) and error.host == feed.host_port
    assert error.attempts >= 2 and error.last_error
    assert feed.host_port in str(error) and f"{error.attempts} failed attempt(s)" in str(error)
    # Logged with the host at the first failure, then at most once a minute.
    lines = [r.getMessage() for r in caplog.records if "cannot connect" in r.getMessage()]
    assert len(lines) == 1 and feed.host_port in lines[0] and "(1 failed attempt(s))" in lines[0]


def test_wait_connected_before_the_start_is_refused():
    with pytest.raises(RuntimeError, match="not started"):
        pelora.stream(["AAPL"]).wait_connected(1)


def _priced(symbol: str, price: float) -> bytes:
    return wire.encode({"id": symbol, "price": price})


def warned_counts(caplog) -> list[int]:
    return [int(re.match(r"(\d+) quote\(s\)", r.getMessage()).group(1))
            for r in caplog.records if r.name == "pelora.stream" and "since the last warning" in r.getMessage()]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("overflow", ["drop_oldest", "conflate"])
def test_drops_are_warned_with_their_count_at_most_once_a_window(feed, form, overflow, caplog, monkeypatch):
    monkeypatch.setattr(buffer, "DROP_WARNING_INTERVAL", 1.0)
    caplog.set_level(logging.WARNING, logger="pelora.stream")
    symbols = ["A", "B", "C"]
    sent = 3000

    async def body(quotes, next_quote, wait_connected):
        await wait_connected(10)
        await feed.wait_for_async(lambda: feed.subscriptions() >= set(symbols), 10)
        for i in range(sent):
            feed.push(_priced(symbols[i % 3], float(i)), symbols[i % 3])
        await feed.wait_for_async(lambda: quotes.stats.received == sent, 20, "every quote")
        # The burst's first drop is warned at once, the rest at the window's end.
        await feed.wait_for_async(lambda: sum(warned_counts(caplog)) == quotes.stats.dropped,
                                  5, "the warnings")
        return quotes.stats

    stats = consume(form, pelora.stream(symbols, maxsize=100, overflow=overflow, **FAST), body)
    counts = warned_counts(caplog)
    assert stats.dropped >= sent - 100 and sum(counts) == stats.dropped
    assert counts[0] == 1 and len(counts) >= 2
    times = [r.created for r in caplog.records if "since the last warning" in r.getMessage()]
    assert all(b - a >= 0.9 for a, b in zip(times, times[1:]))


def test_a_dropped_stream_on_the_callers_loop_is_closed_by_the_collector(feed):
    async def main():
        quotes = pelora.stream(["AAPL"], canary=None)
        await quotes.__aenter__()  # started on this loop, never closed by the program
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"}, 10)
        del quotes
        gc.collect()
        await feed.wait_for_async(lambda: feed.frames("close"), 10, "the close frame")
        await asyncio.sleep(0.2)

    asyncio.run(asyncio.wait_for(main(), 30))
    (close,) = feed.frames("close")
    assert (close.close_code, close.close_reason) == (1000, b"Connection closed by the user.")


@pytest.mark.parametrize("short_floats", [False, True])
def test_short_floats_reach_the_quotes_through_the_layer(feed, short_floats):
    f32 = struct.Struct("<f")
    floats = {name for _, name, kind in wire.FIELDS if kind == wire.FLOAT}
    feed.start_stream(rate=20.0)
    with pelora.stream(["AAPL", "MSFT"], canary=None, short_floats=short_floats) as quotes:
        taken = [q for _, q in zip(range(6), quotes)]
    values = [v for q in taken for k, v in q.items() if k in floats]
    assert values
    for value in values:
        widened = f32.unpack(f32.pack(value))[0]
        shortest = float(pelora.format_float32(value))
        # Off: the exact widening of the 32-bit float; on: its shortest decimal.
        assert value == (shortest if short_floats else widened)
    if short_floats:
        assert any(v != f32.unpack(f32.pack(v))[0] for v in values)
