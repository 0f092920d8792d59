"""pelora.Hub against the local feed: one set of connections for many
consumers, the union of their symbols subscribed and pruned, shared quote
dicts, a slow consumer that drops alone, consumers on other threads, and
the hub's close when the program ends or is sent SIGTERM."""

import asyncio
import gc
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import pelora
from pelora import wire
from pelora.feed import SyntheticQuotes

from tests.support.processes import finish

FAST = {"min_backoff": 0.05, "max_backoff": 0.2, "connect_stagger": 0.01}
# Pushed prices start here: the feed's own snapshots on subscribe stay below.
BASE = 1_000_000.0


def marked(quotes):
    return [q for q in quotes if q.get("price", 0.0) >= BASE]


def push(feed, symbol, count, start=0):
    for i in range(start, start + count):
        feed.push(wire.encode({"id": symbol, "price": BASE + i}), symbol)


async def take_marked(quotes, count):
    got = []
    async for quote in quotes:
        if quote.get("price", 0.0) >= BASE:
            got.append(quote)
            if len(got) == count:
                return got
    raise AssertionError(f"the consumer ended after {len(got)} of {count} quotes")


def run(main):
    return asyncio.run(asyncio.wait_for(main(), 60))


def test_the_union_is_subscribed_and_pruned_as_consumers_leave(feed):
    async def main():
        async with pelora.Hub(canary=None, **FAST) as hub:
            first = hub.stream(["A", "B"])
            second = hub.stream(["B", "C"])
            await feed.wait_for_async(lambda: feed.subscriptions() == {"A", "B", "C"}, 10)
            assert hub.subscribed() == {"A", "B", "C"} and hub.consumers == 2
            first.close()
            await feed.wait_for_async(lambda: feed.subscriptions() == {"B", "C"}, 10)
            # B is still the second consumer's: its quotes still reach it.
            push(feed, "B", 3)
            assert [q["price"] for q in await take_marked(second, 3)] == [BASE, BASE + 1, BASE + 2]
            third = hub.stream(["C", "D"])
            await feed.wait_for_async(lambda: feed.subscriptions() == {"B", "C", "D"}, 10)
            second.close()
            third.close()
            await feed.wait_for_async(lambda: feed.subscriptions() == frozenset(), 10)
            assert hub.subscribed() == frozenset() and hub.consumers == 0
            return first, hub.stats

    first, stats = run(main)
    # One connection throughout, and the closed consumer's iteration ends.
    assert feed.accepted == 1 and stats.connections == 1 and stats.opened == 1
    assert list(first) == []


def test_consumers_get_the_same_dict_objects_of_their_symbols_only(feed):
    async def main():
        async with pelora.Hub(canary=None, **FAST) as hub:
            one, two, other = hub.stream(["A"]), hub.stream(["A", "B"]), hub.stream(["B"])
            await feed.wait_for_async(lambda: feed.subscriptions() == {"A", "B"}, 10)
            push(feed, "A", 50)
            push(feed, "B", 5)
            got_one = await take_marked(one, 50)
            got_two = await take_marked(two, 55)
            got_other = await take_marked(other, 5)
            return got_one, got_two, got_other

    got_one, got_two, got_other = run(main)
    assert {q["id"] for q in got_one} == {"A"} and {q["id"] for q in got_other} == {"B"}
    # One decode per quote: the very same dicts, in the feed's order.
    of_a = [q for q in got_two if q["id"] == "A"]
    assert len(of_a) == 50 and all(a is b for a, b in zip(got_one, of_a, strict=True))
    assert all(a is b for a, b in zip(got_other, [q for q in got_two if q["id"] == "B"], strict=True))


@pytest.mark.parametrize("overflow", ["drop_oldest", "conflate"])
def test_a_slow_consumer_drops_its_own_quotes_alone(feed, overflow, caplog):
    caplog.set_level(logging.WARNING, logger="pelora.hub")
    sent = 600

    async def main():
        async with pelora.Hub(canary=None, **FAST) as hub:
            slow = hub.stream(["A", "B"], maxsize=10, overflow=overflow)
            fast = hub.stream(["A", "B"])
            await feed.wait_for_async(lambda: feed.subscriptions() == {"A", "B"}, 10)
            snapshots = slow.stats.received
            for i in range(sent):
                symbol = "AB"[i % 2]
                feed.push(wire.encode({"id": symbol, "price": BASE + i}), symbol)
            got_fast = await take_marked(fast, sent)
            await feed.wait_for_async(lambda: slow.stats.received == snapshots + sent, 10)
            stats = slow.stats
            rest = []
            while len(rest) < stats.received - stats.delivered - stats.dropped:
                rest.append(await anext(slow))
            return got_fast, fast.stats, stats, slow.stats, rest

    got_fast, fast_stats, slow_before, slow_after, rest = run(main)
    assert [q["price"] for q in got_fast] == [BASE + i for i in range(sent)]
    assert fast_stats.dropped == 0
    assert slow_before.dropped >= sent - 10 and slow_before.delivered == 0
    assert slow_after.delivered + slow_after.dropped == slow_after.received
    if overflow == "drop_oldest":  # the newest ten are kept
        assert [q["price"] for q in rest] == [BASE + i for i in range(sent - 10, sent)]
    else:  # the newest of each symbol
        assert sorted(q["price"] for q in rest) == [BASE + sent - 2, BASE + sent - 1]
    assert any("since the last warning" in r.getMessage() for r in caplog.records
               if r.name == "pelora.hub")


def test_consumers_on_other_threads_come_and_go_and_one_that_raises_is_alone(feed):
    # The third reads with async for on a loop of its own thread; the last raises.
    symbols = [["A", "B"], ["B", "C"], ["C", "A"], ["A"]]
    wanted = 40
    results: dict[int, object] = {}

    with pelora.Hub(canary=None, **FAST) as hub:
        assert [t.name for t in threading.enumerate()].count("pelora-hub") == 1
        ready = threading.Barrier(len(symbols) + 1)

        async def on_a_loop_of_its_own(n):
            async with hub.stream(symbols[n]) as quotes:
                await asyncio.to_thread(ready.wait)
                results[n] = await take_marked(quotes, wanted * len(symbols[n]))

        def consumer(n):
            if n == 2:
                asyncio.run(on_a_loop_of_its_own(n))
                return
            try:
                with hub.stream(symbols[n]) as quotes:
                    ready.wait()
                    got = []
                    for quote in quotes:
                        if quote.get("price", 0.0) < BASE:
                            continue
                        if n == 3:
                            raise ZeroDivisionError("a consumer's own fault")
                        got.append(quote)
                        if len(got) == wanted * len(symbols[n]):
                            break
                    results[n] = got
            except ZeroDivisionError as error:
                results[n] = error

        threads = [threading.Thread(target=consumer, args=(n,)) for n in range(len(symbols))]
        for thread in threads:
            thread.start()
        ready.wait(10)
        feed.wait_for(lambda: feed.subscriptions() == {"A", "B", "C"}, 10)
        for symbol in "ABC":
            push(feed, symbol, wanted)
        for thread in threads:
            thread.join(30)
        feed.wait_for(lambda: feed.subscriptions() == frozenset(), 10)
        assert hub.consumers == 0
        stats = hub.stats

    assert isinstance(results[3], ZeroDivisionError)
    for n in range(3):
        got = results[n]
        assert sorted({q["id"] for q in got}) == sorted(symbols[n])
        for symbol in symbols[n]:
            assert [q["price"] for q in got if q["id"] == symbol] == [BASE + i for i in range(wanted)]
    assert feed.accepted == 1 and stats.connections == 1
    assert "pelora-hub" not in [t.name for t in threading.enumerate()]


def test_many_consumers_share_one_set_of_connections(feed):
    consumers = 40
    universe = [f"S{i}" for i in range(12)]

    async def main():
        async with pelora.Hub(canary=None, symbols_per_connection=5, **FAST) as hub:
            # Overlapping sets of four, over twelve symbols: three connections.
            streams = [hub.stream([universe[(n + k) % 12] for k in range(4)])
                       for n in range(consumers)]
            await feed.wait_for_async(lambda: feed.subscriptions() == set(universe), 10)
            await hub.wait_connected(10)
            for symbol in universe:
                push(feed, symbol, 1)
            for quotes in streams:
                assert {q["id"] for q in await take_marked(quotes, 4)} == set(quotes.symbols)
            return hub.stats, streams[0].stats, streams[0].status()

    stats, one_stats, one_status = run(main)
    assert feed.accepted == 3 and stats.connections == 3 and stats.opened == 3
    assert one_stats.connections == 3 and one_stats.delivered >= 4
    assert set(one_status) == set(universe[:4])


def test_a_dropped_consumer_leaves_the_hub(feed):
    async def main():
        async with pelora.Hub(canary=None, **FAST) as hub:
            kept, dropped = hub.stream(["A"]), hub.stream(["A", "B"])
            await feed.wait_for_async(lambda: feed.subscriptions() == {"A", "B"}, 10)
            del dropped
            gc.collect()
            await feed.wait_for_async(lambda: feed.subscriptions() == {"A"}, 10)
            assert hub.consumers == 1 and not kept.closed
            kept.close()
            assert kept.closed and hub.consumers == 0

    run(main)


@pytest.mark.parametrize("form", ["async", "async-closed-elsewhere", "sync"])
def test_closing_the_hub_ends_every_consumer(feed, form):
    async def consume_until_end(hub):
        quotes = hub.stream(["A"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"A"}, 10)
        push(feed, "A", 3)
        return quotes

    if form.startswith("async"):
        async def main():
            async with pelora.Hub(canary=None, **FAST) as hub:
                quotes = await consume_until_end(hub)
                await take_marked(quotes, 3)
                ending = asyncio.ensure_future(anext(quotes, None))
                if form == "async-closed-elsewhere":
                    # Only begun there; leaving the block waits for it.
                    await asyncio.to_thread(hub.close)
                    assert await ending is None
            # Closed in order by the time the block is left.
            assert [f.close_code for f in feed.frames("close")] == [1000]
            return await ending, hub

        end, hub = run(main)
        assert end is None
    else:
        with pelora.Hub(canary=None, **FAST) as hub:
            quotes = asyncio.run(consume_until_end(hub))
            closer = threading.Timer(0.2, hub.close)
            closer.start()
            assert len(marked(quotes)) == 3  # iteration ends once the hub has closed
            closer.join()
    (close,) = feed.wait_frames("close", timeout=10)
    assert close.close_code == 1000
    with pytest.raises(RuntimeError, match="not running"):
        hub.stream(["A"])


@pytest.mark.parametrize("args, kwargs, error, text", [
    ("AAPL", {}, TypeError, "not a string"),
    ([42], {}, TypeError, r"symbols\[0\] must be a str"),
    (["AAPL", ""], {}, ValueError, r"symbols\[1\] is empty"),
    (["BAD SYMBOL"], {}, ValueError, "whitespace"),
    (["AAPL"], {"maxsize": 0}, ValueError, "maxsize"),
    (["AAPL"], {"overflow": "newest"}, ValueError, "overflow"),
])
def test_bad_consumers_are_refused_and_change_nothing(feed, args, kwargs, error, text):
    async def main():
        async with pelora.Hub(canary=None, **FAST) as hub:
            with pytest.raises(error, match=text):
                hub.stream(args, **kwargs)
            return hub.consumers, hub.subscribed()

    assert run(main) == (0, frozenset())


def test_bad_hub_options_and_a_hub_not_started():
    with pytest.raises(TypeError, match="consumers'"):
        pelora.Hub(on_quote=print)
    with pytest.raises(TypeError, match="unknown option"):
        pelora.Hub(backlog=3)
    with pytest.raises(RuntimeError, match="not running"):
        pelora.Hub().stream(["AAPL"])


# ------------------------------------------------------------------ the process's end

CHILD = os.path.join(os.path.dirname(__file__), "support", "hub_child.py")
CHILD_SYMBOLS = ("AAPL", "MSFT")


def hub_child(form: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, CHILD, form, *CHILD_SYMBOLS], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def one_close_frame_per_connection(feed) -> None:
    feed.wait_frames("close", n=len(feed.opened_at), timeout=10)
    time.sleep(0.2)  # no second close frame on any connection
    closes = feed.frames("close")
    assert sorted(c.conn_id for c in closes) == sorted(feed.opened_at), closes
    assert {(c.close_code, c.close_reason) for c in closes} == {
        (1000, b"Connection closed by the user.")}


@pytest.mark.parametrize("form", ["thread", "async"])
def test_sigterm_closes_the_hub_in_order_then_ends_the_program(feed, form):
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=11))
    proc = hub_child(form)
    assert proc.stdout.readline() == "ready\n", finish(proc)
    assert len(feed.opened_at) == len(CHILD_SYMBOLS)
    proc.send_signal(signal.SIGTERM)
    rc, out, err = finish(proc)
    assert rc == -signal.SIGTERM, err
    one_close_frame_per_connection(feed)


@pytest.mark.parametrize("form", ["open", "open-reader"])
def test_a_hub_left_open_is_closed_in_order_at_exit(feed, form):
    feed.start_stream(rate=100, source=SyntheticQuotes(seed=12))
    rc, out, err = finish(hub_child(form))
    assert rc == 0, err
    assert out == ("ready\nreceived 20\n" if form == "open-reader" else "ready\n")
    one_close_frame_per_connection(feed)
