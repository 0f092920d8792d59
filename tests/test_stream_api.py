"""pelora.stream() against the local feed: both forms, their exits, overflow,
reconnects, requests from other threads, and signals in child processes."""

import asyncio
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

CHILD = os.path.join(os.path.dirname(__file__), "support", "stream_child.py")
REASON = b"Connection closed by the user."


def workers() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name == "pelora-stream"]


def one_close_frame(feed) -> None:
    (close,) = feed.wait_frames("close", timeout=10)
    assert (close.close_code, close.close_reason) == (1000, REASON)
    time.sleep(0.2)
    assert len(feed.frames("close")) == 1


@pytest.fixture
def watchdog():
    """Closes a stream that a failing test would leave waiting for ever."""
    timers = []

    def arm(stream, seconds=30.0):
        timer = threading.Timer(seconds, stream.close)
        timer.start()
        timers.append(timer)
        return stream

    yield arm
    for timer in timers:
        timer.cancel()


def test_sync_form_break_and_exception_close_in_order(feed, watchdog):
    feed.start_stream(rate=100, source=SyntheticQuotes(seed=1))
    with watchdog(pelora.stream(["AAPL", "BTC-USD"])) as quotes:
        got = []
        for quote in quotes:
            got.append(quote)
            if len(got) == 10:
                break
        assert quotes.connected
        assert all(type(q) is dict and q["id"] in {"AAPL", "BTC-USD"} for q in got)
        stats = quotes.stats
        assert stats.delivered == 10 and stats.connections == 1 and stats.received >= 10
    one_close_frame(feed)
    assert not workers() and not quotes.connected

    feed.clear()
    with pytest.raises(ZeroDivisionError):
        with watchdog(pelora.stream(["AAPL"])) as quotes:
            for quote in quotes:
                1 / 0
    one_close_frame(feed)
    assert not workers()


def test_async_form_leaves_the_callers_loop_and_tasks_alone(feed, watchdog):
    feed.start_stream(rate=100, source=SyntheticQuotes(seed=2))

    async def main():
        loop = asyncio.get_running_loop()
        ticks = 0

        async def host():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.005)
                ticks += 1

        task = asyncio.create_task(host())
        async with watchdog(pelora.stream(["BTC-USD"])) as quotes:
            n = 0
            async for _ in quotes:
                n += 1
                if n == 5:
                    break
            await quotes.subscribe(["ETH-USD"])
            async for quote in quotes:
                if quote["id"] == "ETH-USD":
                    break
        before = ticks
        await asyncio.sleep(0.1)
        assert not task.done() and ticks > before
        assert asyncio.get_running_loop() is loop and not loop.is_closed()
        task.cancel()

    asyncio.run(main())
    one_close_frame(feed)
    assert not workers()


def test_cancelling_the_consumer_closes_the_stream(feed, watchdog):
    async def main():
        async def consume(quotes):
            async with quotes:
                async for _ in quotes:
                    pass

        quotes = watchdog(pelora.stream(["AAPL"], canary=None))
        task = asyncio.create_task(consume(quotes))
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"}, timeout=10)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    one_close_frame(feed)
    assert not workers()


def test_close_from_another_thread_ends_iteration(feed, watchdog):
    quotes = watchdog(pelora.stream(["AAPL"], canary=None)).start()
    feed.wait_for(lambda: feed.subscriptions() == {"AAPL"}, timeout=10)
    threading.Timer(0.3, quotes.close).start()
    assert list(quotes) == []  # nothing pushed: ends at the close
    one_close_frame(feed)
    assert not workers()


def _close(quotes, how: str) -> None:
    if how == "close":
        quotes.close()
    else:
        asyncio.run(quotes.aclose())


@pytest.mark.parametrize("how", ["close", "aclose"])
@pytest.mark.parametrize("stall", ["tcp", "tls"], ids=["tls-never-finishes", "upgrade-never-answered"])
def test_closing_while_the_handshake_never_answers_ends_the_connection(gate, caplog, stall, how):
    caplog.set_level(logging.INFO, logger="pelora")
    g = gate([stall])
    quotes = pelora.stream(["AAPL"], connect_timeout=60, handshake_timeout=60).start()
    deadline = time.monotonic() + 10
    while not g.seen and time.monotonic() < deadline:
        time.sleep(0.01)
    assert g.seen == [stall]
    time.sleep(0.2)  # the client waits in the handshake by now
    _close(quotes, how)
    assert not workers(), "the close returned before the thread ended"
    logged = [r.getMessage() for r in caplog.records]
    assert not [m for m in logged if "interrupt" in m], logged
    deadline = time.monotonic() + 5
    while not g.ended and time.monotonic() < deadline:
        time.sleep(0.01)
    assert g.ended == [stall], "the stalled connection was left open"


def _priced(symbol: str, price: float) -> bytes:
    return wire.encode({"id": symbol, "price": price})


@pytest.mark.parametrize("overflow", ["drop_oldest", "conflate"])
def test_a_slow_consumer_loses_counted_quotes_only(feed, watchdog, overflow):
    symbols = ["A", "B", "C"]
    sent = 3000
    with watchdog(pelora.stream(symbols, maxsize=100, overflow=overflow, canary=None)) as quotes:
        feed.wait_for(lambda: feed.subscriptions() == set(symbols), timeout=10)
        for i in range(sent):
            feed.push(_priced(symbols[i % 3], float(i)), symbols[i % 3])
        feed.wait_for(lambda: quotes.stats.received == sent, timeout=20, what="every quote")
        stats = quotes.stats
        buffered = stats.received - stats.delivered - stats.dropped
        assert buffered <= (100 if overflow == "drop_oldest" else len(symbols))
        got = []
        for quote in quotes:
            got.append(quote)
            if len(got) == buffered:
                break
        stats = quotes.stats
        assert stats.dropped == sent - len(got) and stats.delivered == len(got)
        prices = [q["price"] for q in got]
        assert prices == sorted(prices)  # nothing reordered or repeated
        if overflow == "drop_oldest":
            assert prices == [float(i) for i in range(sent - 100, sent)]
        else:  # the newest quote of each symbol
            assert {q["id"]: q["price"] for q in got} == {s: float(sent - 3 + k) for k, s in enumerate(symbols)}


def test_reconnect_keeps_subscriptions_and_counts(feed, watchdog):
    feed.start_stream(rate=100, source=SyntheticQuotes(seed=3))
    with watchdog(pelora.stream(["AAPL"], min_backoff=0.05, canary=None)) as quotes:
        it = iter(quotes)
        next(it)
        first = feed.connection_ids()[-1]
        feed.drop()
        feed.wait_for(lambda: len(feed.connection_ids()) == 1 and feed.connection_ids()[-1] != first,
                      timeout=15, what="a second connection")
        feed.wait_for(lambda: feed.subscriptions(feed.connection_ids()[-1]) == {"AAPL"}, timeout=10)
        received = quotes.stats.received
        while quotes.stats.received <= received:
            next(it)
        assert quotes.stats.connections == 2 and quotes.stats.reconnects == 1 and quotes.connected


def test_requests_from_another_thread_and_decode_errors(feed, watchdog):
    errors = []
    with watchdog(pelora.stream(["AAPL"], on_error=errors.append, canary=None)) as quotes:
        feed.wait_for(lambda: feed.subscriptions() == {"AAPL"}, timeout=10)

        def worker():
            quotes.subscribe(["MSFT", "ETH-USD"]).result(10)
            quotes.unsubscribe(["AAPL"]).result(10)

        t = threading.Thread(target=worker)
        t.start()
        t.join(20)
        feed.wait_for(lambda: feed.subscriptions() == {"MSFT", "ETH-USD"}, timeout=10)
        feed.push_raw(b'{"message":"not base64!"}')
        feed.push(_priced("MSFT", 1.0), "MSFT")
        assert next(iter(quotes))["id"] == "MSFT"
        assert len(errors) == 1 and isinstance(errors[0], ValueError) and quotes.stats.errors == 1
        with pytest.raises(TypeError):
            quotes.subscribe("AAPL")


def test_bad_options_and_a_client_that_cannot_start(monkeypatch):
    with pytest.raises(TypeError, match="unknown option"):
        pelora.stream(["AAPL"], conect_timeout=1)
    with pytest.raises(ValueError, match="overflow"):
        pelora.stream(["AAPL"], overflow="block")
    monkeypatch.setenv("PELORA_FEED_HOST", "bad host")
    with pytest.raises(ValueError, match="PELORA_FEED_HOST"):
        with pelora.stream(["AAPL"]):
            pass
    assert not workers()


def test_a_dropped_stream_is_closed_by_the_collector(feed):
    quotes = pelora.stream(["AAPL"], canary=None).start()
    feed.wait_for(lambda: feed.subscriptions() == {"AAPL"}, timeout=10)
    del quotes
    one_close_frame(feed)
    deadline = time.monotonic() + 15
    while workers() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not workers()


def _child(form: str, count: int, *symbols: str, env: dict[str, str] | None = None) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, CHILD, form, str(count), *symbols],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, **(env or {})))


@pytest.mark.parametrize("form", ["async", "sync"])
def test_a_program_that_leaves_the_block_exits_0(feed, form):
    feed.start_stream(rate=100, source=SyntheticQuotes(seed=5))
    rc, out, err = finish(_child(form, 5, "AAPL"))
    assert (rc, err) == (0, "")
    assert "threads: MainThread\n" in out
    if form == "async":
        assert "host task running: True" in out
    one_close_frame(feed)


@pytest.mark.parametrize("form", ["async", "sync"])
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, (130, -signal.SIGINT)),
                                            (signal.SIGTERM, (-signal.SIGTERM,))])
def test_signals_close_in_order_then_end_the_program(feed, form, signum, status):
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=6))
    proc = _child(form, 0, "AAPL")
    assert proc.stdout.readline() == "ready\n", finish(proc)
    proc.send_signal(signum)
    rc, out, err = finish(proc)
    assert rc in status, (rc, err)
    if signum == signal.SIGINT:
        assert "KeyboardInterrupt" in err
    one_close_frame(feed)


@pytest.mark.parametrize("form", ["async", "sync"])
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, (130, -signal.SIGINT)),
                                            (signal.SIGTERM, (-signal.SIGTERM,))],
                         ids=["sigint", "sigterm"])
def test_a_signal_taken_by_another_thread_still_ends_an_idle_program(feed, form, signum, status):
    # One quote, then nothing wakes the main thread but the signal itself.
    proc = _child(form, 0, "AAPL", env={"SIGNAL_STREAM_THREAD": signum.name})
    feed.wait_for(lambda: feed.subscriptions() or proc.poll() is not None, what="a subscription")
    feed.push({"id": "AAPL", "price": 1.5}, "AAPL")
    line = proc.stdout.readline()
    assert line == "ready\n", (line, finish(proc))
    rc, out, err = finish(proc, timeout=15)
    assert rc in status, (rc, err)
    one_close_frame(feed)


def wait_line(proc: subprocess.Popen, wanted: str) -> None:
    seen = []
    while (line := proc.stdout.readline()) != wanted:
        seen.append(line)
        assert line, (seen, finish(proc))


@pytest.mark.parametrize("form", ["thread", "thread-unclosed"])
def test_a_consumer_thread_reads_on_after_the_main_thread_returns(feed, form):
    feed.start_stream(rate=200, source=SyntheticQuotes(seed=7))
    proc = _child(form, 100, "AAPL")
    wait_line(proc, "main returned\n")
    rc, out, err = finish(proc, timeout=30)
    assert rc == 0, err
    assert "subscribed\nreceived 100\n" in out
    one_close_frame(feed)


@pytest.mark.parametrize("signum, status", [
    (signal.SIGINT, 0),  # the consumer's loop ends with its stream, then the program
    (signal.SIGTERM, -signal.SIGTERM),
], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("to", ["process", "consumer thread"])
def test_signals_after_the_main_thread_returns_close_in_order(feed, signum, status, to):
    # The main thread waits in the interpreter's join of the consumer thread;
    # a signal that lands on another thread must close the streams all the same.
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=8))
    env = {"SIGNAL_STREAM_THREAD": signal.Signals(signum).name} if to != "process" else None
    proc = _child("thread", 0, "AAPL", env=env)
    wait_line(proc, "main returned\n")
    if to == "process":
        proc.send_signal(signum)
    rc, out, err = finish(proc, timeout=15)
    assert rc == status, (rc, err)
    one_close_frame(feed)
