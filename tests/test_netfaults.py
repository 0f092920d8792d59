"""A real client and the local feed in two network namespaces, with faults
on the link between them: a partition, delay with jitter, packet loss.

Each test runs for seconds, moves at most a few MB, and uses no address
outside its namespaces. Without root, iproute2, nftables (and vde2 for the
delay) the tests skip and say why.
"""

from __future__ import annotations

import asyncio
import threading
import time
from typing import Any, Callable

import pytest

from pelora.feed import make_tls
from pelora.feed.numbered import NumberedQuotes, is_intact, sequence
from pelora.pelora import Pelora
from tests.support import netns
from tests.support.feedlog import LoggedFeed
from tests.support.netns import CLIENT, FEED, FEED_ADDR, NetLab

SYMBOLS = ["AAPL", "MSFT", "TSLA"]
IDLE, REPLY = 3.0, 2.0  # the client's auto-ping: idle time, then time for the pong


def _needs(link: str) -> pytest.MarkDecorator:
    reason = netns.unavailable(link)
    return pytest.mark.skipif(reason is not None, reason=f"no network namespaces: {reason}")


class NamespacedClient:
    """A client on its own loop, on a thread that lives in the CLIENT
    namespace. ``quotes`` holds (arrival time, quote) for every quote;
    ``events`` the other callbacks' (time, kind, argument)."""

    def __init__(self, lab: NetLab, symbols: list[str], **settings: float) -> None:
        self.quotes: list[tuple[float, dict[str, Any]]] = []
        self.events: list[tuple[float, str, Any]] = []
        self._cond = threading.Condition()
        ready = threading.Event()

        def run() -> None:
            lab.enter(CLIENT)
            loop = self.loop = asyncio.new_event_loop()
            client = self.client = Pelora(loop)
            for name, value in settings.items():
                setattr(client, name, value)
            client.start_websocket(self._on_quote, *(self._recorder(k) for k in ("err", "open", "close")))
            loop.create_task(client.subscribe(list(symbols)))
            ready.set()
            loop.run_forever()  # until the client's shutdown stops it
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

        self._thread = threading.Thread(target=run, name="pelora-client-netns", daemon=True)
        self._thread.start()
        assert ready.wait(10)

    async def _on_quote(self, quote: dict[str, Any]) -> None:
        with self._cond:
            self.quotes.append((time.monotonic(), quote))
            self._cond.notify_all()

    def _recorder(self, kind: str) -> Callable[[Any], Any]:
        async def record(arg: Any) -> None:
            with self._cond:
                self.events.append((time.monotonic(), kind, arg))
                self._cond.notify_all()
        return record

    def of(self, kind: str) -> list[tuple[float, Any]]:
        with self._cond:
            return [(t, a) for t, k, a in self.events if k == kind]

    def wait(self, condition: Callable[[], Any], timeout: float, what: str) -> Any:
        with self._cond:
            if not self._cond.wait_for(condition, timeout):
                raise AssertionError(f"no {what} within {timeout}s; events: {self.events[-6:]}, "
                                     f"{len(self.quotes)} quotes")
            return condition()

    def wait_last(self, last: dict[str, int], timeout: float) -> None:
        """Waits for quote number ``last[symbol]`` of every symbol."""
        def arrived() -> bool:
            got = {(q["id"], sequence(q)) for _, q in self.quotes}
            return all(pair in got for pair in last.items())
        self.wait(arrived, timeout, f"the last quotes sent, {last}")

    def quotes_after(self, t: float) -> int:
        with self._cond:
            return sum(1 for arrived, _ in self.quotes if arrived > t)

    def call(self, coro: Any, timeout: float = 30.0) -> Any:
        """Runs a coroutine on the client's loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.client.close_websocket)
            self._thread.join(15)
        assert not self._thread.is_alive(), "the client did not stop"


@pytest.fixture
def lab_feed(request, tls, monkeypatch):
    """A NetLab (its arguments by indirect parametrization) with the feed
    listening in its FEED namespace, on a certificate for FEED_ADDR from
    the CA the test process trusts."""
    options = getattr(request, "param", {})
    context, _ = make_tls(tls.directory, [FEED_ADDR])
    with NetLab(**options) as lab:
        with lab.inside(FEED):
            feed = LoggedFeed(context, FEED_ADDR).start()
        try:
            monkeypatch.setenv("PELORA_FEED_HOST", feed.host_port)
            yield lab, feed
        finally:
            feed.stop()


@pytest.fixture
def make_client(lab_feed):
    made: list[NamespacedClient] = []

    def make(symbols: list[str] = SYMBOLS, **settings: float) -> NamespacedClient:
        made.append(NamespacedClient(lab_feed[0], symbols, **settings))
        return made[-1]

    yield make
    for client in made:
        client.close()


def check_numbered(quotes: list[dict[str, Any]], padding: int) -> dict[str, list[int]]:
    """Every quote intact; per symbol, the sequence numbers received, which
    must rise by one each time: nothing lost, duplicated or reordered."""
    bad = [q for q in quotes if not is_intact(q, padding)]
    assert not bad, f"{len(bad)} corrupted quotes, first: {bad[0]}"
    seen: dict[str, list[int]] = {}
    for q in quotes:
        seen.setdefault(q["id"], []).append(sequence(q))
    for symbol, seqs in seen.items():
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))), \
            f"{symbol}: sequence numbers not consecutive: {seqs[:50]}"
    return seen


@_needs("veth")
def test_partition_noticed_by_auto_ping_then_reconnect_and_resubscribe(lab_feed, make_client):
    lab, feed = lab_feed
    feed.start_stream(rate=10)
    client = make_client(min_backoff=0.1, max_backoff=0.5, connect_timeout=2.0)
    client.wait(lambda: len(client.quotes) >= 10, 20, "quotes before the partition")
    first_conn = feed.connection_ids()[0]

    lab.partition()
    cut = time.monotonic()
    # Quotes stop, the pings go unanswered, and picows gives up on the
    # connection after the idle time plus the reply time.
    closed_at, _ = client.wait(lambda: client.of("close")[-1:] and client.of("close")[-1],
                               IDLE + REPLY + 10, "close callback after the partition")
    noticed = closed_at - cut
    last_quote = client.quotes[-1][0] - cut
    # Not before the idle time; the wait above bounds it from above.
    assert noticed > IDLE - 0.5, \
        f"closed {noticed:.2f}s after the cut, last quote at {last_quote:+.2f}s: {client.events}"
    assert not client.client.IS_CONNECTED.is_set()

    # Attempts during the partition fail (their SYNs vanish) and back off.
    time.sleep(still_cut := 2.5)
    assert len(client.of("open")) == 1
    lab.heal()
    healed = time.monotonic()
    client.wait(lambda: len(client.of("open")) >= 2, 15, "reconnect after healing")
    reconnected = client.of("open")[1][0] - healed
    feed.wait_for(lambda: [c for c in feed.connection_ids() if c != first_conn], 10,
                  "the new connection at the feed")
    new_conn = max(feed.connection_ids())
    [request] = feed.wait_for(lambda: feed.requests(new_conn), 10, "the resubscription")
    assert list(request) == ["subscribe"] and sorted(request["subscribe"]) == sorted(SYMBOLS)
    client.wait(lambda: client.quotes_after(healed) >= 3 * len(SYMBOLS), 10, "quotes after healing")
    print(f"partition noticed after {noticed:.2f}s, reconnected {reconnected:.2f}s after healing "
          f"(cut {still_cut}s longer)")


@_needs("vde")
@pytest.mark.parametrize("lab_feed", [dict(delay_ms=100, jitter_ms=20)], indirect=True,
                         ids=["100ms-20ms"])
def test_delay_with_jitter_keeps_quotes_flowing_and_round_trip_is_twice_the_delay(
        lab_feed, make_client):
    lab, feed = lab_feed
    source = NumberedQuotes()
    feed.start_stream(rate=10, source=source)
    client = make_client()
    client.wait(lambda: len(client.quotes) >= 5, 20, "first quotes over the slow link")
    start = time.monotonic()
    client.wait(lambda: client.quotes_after(start) >= 100, 20, "100 quotes over the slow link")
    # Round trips: the ping and its pong each wait about 100 ms.
    rtts = client.call(client.client.check_round_trip_time(5))
    feed.stop_stream()
    sent = dict(source.last)
    client.wait_last(sent, 10)
    check_numbered([q for _, q in client.quotes], 0)
    assert len(rtts) == 5
    assert min(rtts) > 2 * (100 - 20) / 1000 - 0.01, rtts
    print(f"round trips over 100±20 ms each way: {[round(r * 1000) for r in rtts]} ms")


@_needs("veth")
def test_loss_of_five_percent_neither_drops_the_connection_nor_harms_a_quote(lab_feed, make_client):
    lab, feed = lab_feed
    padding = 3000  # every quote spans several TCP segments
    source = NumberedQuotes(padding)
    client = make_client()
    client.wait(lambda: client.of("open"), 20, "the connection")
    feed.wait_for(lambda: len(feed.subscriptions()) == len(SYMBOLS), 10, "the subscriptions")
    lab.lose(5)
    feed.start_stream(rate=20, source=source)
    time.sleep(8)
    feed.stop_stream()
    sent = dict(source.last)
    client.wait_last(sent, 30)
    packets, dropped = lab.counts()
    lab.heal()
    seen = check_numbered([q for _, q in client.quotes], padding)
    assert {s: (v[0], v[-1]) for s, v in seen.items()} == {s: (1, n) for s, n in sent.items()}
    assert len(client.of("open")) == 1 and not client.of("close") and not client.of("err")
    assert feed.accepted == 1
    assert dropped > 0
    print(f"{sum(sent.values())} quotes of {padding} B through 5% loss: {dropped} of {packets} "
          f"packets dropped")
