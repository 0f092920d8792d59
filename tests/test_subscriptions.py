"""Subscriptions: what reaches the feed, across reconnections, behind a slow peer, within limits."""

from __future__ import annotations

import contextlib
import logging
import threading

import orjson
import picows
import pytest

import pelora.pelora as mod
from pelora.pelora import PeloraListener
from tests.support.framepath import sent_frames
from tests.support.harness import ListChild
from tests.support.running import SYMBOLS, good, pelora_log, resubscribed, wait_new_connection

# The largest request payload the client sends: what picows accepts in one
# frame by default (max_frame_size), and so what the local feed accepts.
REQUEST_LIMIT = 10 * 1024 * 1024
PAUSED = "Writing paused: the peer is not reading; requests wait until it does"
RESUMED = "Writing resumed: sending the requests that waited"
BATCH = 20_000           # symbols a request: about 0.9 MB of JSON
DISTINCT = 4             # batches: the whole set stays well under a frame's limit
REQUESTS = 40            # far more than the kernel's buffers on both ends take
HIGH_WATER = 64 * 1024   # asyncio's default mark, which picows keeps

BAD_LISTS = [("tuple", ("A",)), ("set", {"A"}), ("str", "A"), ("None", None), ("list subclass", ListChild(["A"]))]


@pytest.mark.parametrize("method", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize("value", [v for _, v in BAD_LISTS], ids=[n for n, _ in BAD_LISTS])
def test_subscribe_refuses_anything_but_a_list(harness, method, value):
    coro = getattr(harness.client, method)(value)
    with pytest.raises(TypeError, match="instruments must be a list"):
        harness.loop.run_until_complete(coro)


def test_subscriptions_reach_the_feed_and_survive_reconnects(harness):
    client, loop = harness.client, harness.loop
    _, first = harness.connect()
    loop.run_until_complete(client.subscribe(["AAPL", "MSFT"]))
    loop.run_until_complete(client.subscribe(["BTC-USD"]))
    loop.run_until_complete(client.unsubscribe(["MSFT", "NOPE"]))
    harness.drain()
    sent = [orjson.loads(p) for op, p in sent_frames(first)]
    assert sent == [{"subscribe": ["AAPL", "MSFT"]}, {"subscribe": ["BTC-USD"]},
                    {"unsubscribe": ["MSFT", "NOPE"]}]
    # A new connection gets the whole set in one request.
    _, second = harness.connect()
    harness.drain()
    [(op, payload)] = sent_frames(second)
    assert op == picows.WSMsgType.TEXT and sorted(orjson.loads(payload)["subscribe"]) == ["AAPL", "BTC-USD"]


def test_requests_wait_out_a_write_pause_folded_per_symbol(harness):
    client, loop = harness.client, harness.loop
    _, underlying = harness.connect()
    stale = PeloraListener(client, loop)  # not the current connection's: ignored
    stale.pause_writing()
    loop.run_until_complete(client.subscribe(["A"]))
    harness.listener.pause_writing()
    for method, symbols in [("subscribe", ["B", "C"]), ("unsubscribe", ["C", "A"]),
                            ("subscribe", ["A"]), ("unsubscribe", ["D"])]:
        loop.run_until_complete(getattr(client, method)(symbols))
    stale.resume_writing()
    harness.drain()
    assert [orjson.loads(p) for _, p in sent_frames(underlying)] == [{"subscribe": ["A"]}]
    harness.listener.resume_writing()
    harness.drain()
    sent = [orjson.loads(p) for _, p in sent_frames(underlying)][1:]
    assert [sorted(r.get("unsubscribe", r.get("subscribe"))) for r in sent] == [["C", "D"], ["A", "B"]]
    assert [list(r) for r in sent] == [["unsubscribe"], ["subscribe"]]
    harness.listener.resume_writing()  # nothing more waits
    harness.drain()
    assert len(sent_frames(underlying)) == 3


def test_subscriptions_survive_every_kind_of_reconnection(feed, make_session):
    s = make_session()
    want = {}

    async def scenario():
        await s.client.subscribe(["BEFORE"])
        s.start()
        await s.opened(1, feed)
        await s.client.subscribe(["DURING"])
        await feed.wait_for_async(lambda: feed.subscriptions(1) == {"BEFORE", "DURING"})
        feed.set_mode("down")
        feed.drop()
        await s.until(s.log.backoffs, "a failed reconnection")
        await s.client.subscribe(["BETWEEN"])
        feed.set_mode("serve")
        await s.opened(2, feed)
        await s.client.subscribe(["AFTER"])
        everything = {"BEFORE", "DURING", "BETWEEN", "AFTER"}
        want.update({1: {"BEFORE", "DURING"}, 2: everything, 3: everything, 4: everything})
        await feed.wait_for_async(lambda: feed.subscriptions(2) == everything)
        feed.close(1001, b"restarting")  # the server's close frame
        await s.opened(3, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(3) == everything)
        s.client.min_stable_secs = 0.0    # a stable connection: immediate reconnect
        feed.drop()
        await s.opened(4, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(4) == everything)
        s.client.close_websocket()

    s.run(scenario)
    assert {cid: set(feed.subscriptions(cid)) for cid in want} == want
    # Each new connection got the whole set in one request.
    for cid in (2, 3, 4):
        first = feed.requests(cid)[0]
        assert list(first) == ["subscribe"] and len(first["subscribe"]) >= 3


def test_hundred_restarts_keep_the_subscription_set(feed, running, caplog):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    # Every connection counts as stable, so a drop reconnects at once; a
    # stopped feed makes the attempts fail, with short backoffs.
    r = running(min_backoff=0.005, max_backoff=0.02, min_stable_secs=0.0)
    symbols = list(SYMBOLS)
    conn = wait_new_connection(feed, 0, symbols)
    for i in range(100):
        if i % 2:
            feed.stop()
            feed.start()  # same port: the server's records carry on
        else:
            feed.drop()
        conn = wait_new_connection(feed, conn, symbols)
        if i == 50:
            r.run(r.client.unsubscribe(["MSFT"]))
            symbols.remove("MSFT")
            feed.wait_for(lambda: {"unsubscribe": ["MSFT"]} in feed.requests(conn), what="the unsubscribe")

    good(feed, "AFTER", conn)
    kinds = [k for k, _ in r.wait_quote("AFTER")]
    assert kinds.count("open") == feed.accepted == 101, r.brief()
    assert "err" not in kinds
    assert pelora_log(caplog).count("Connected to Yahoo") == 101
    assert not [m for m in pelora_log(caplog, logging.ERROR) if not m.startswith("Error occured on connect :: ")]


def test_oversized_request_is_refused_before_anything_changes(feed, make_session):
    s = make_session()
    # {"subscribe":["x..."]} is the symbol's length plus 18 bytes.
    at_limit = ["x" * (REQUEST_LIMIT - 20)]  # {"unsubscribe":[...]}: 20 more

    async def scenario():
        s.start()
        await s.opened(1, feed)
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        for method in (s.client.subscribe, s.client.unsubscribe):
            with pytest.raises(ValueError, match="exceeds the 10485760-byte limit"):
                await method(["y" * REQUEST_LIMIT])
        # Many symbols, the way the fault was met.
        with pytest.raises(ValueError, match="exceeds"):
            await s.client.subscribe([f"S{i:07d}.XX" for i in range(900_000)])
        # A request exactly at the limit reaches the feed; the link stays up.
        await s.client.unsubscribe(at_limit)
        await feed.wait_for_async(lambda: len(feed.requests()) == 2, timeout=20)
        assert feed.accepted == 1 and feed.connections == 1
        # The set did not change: a reconnection resubscribes AAPL alone.
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: len(feed.requests()) == 3)
        s.client.close_websocket()

    s.run(scenario, timeout=60)
    requests = feed.requests()
    assert requests[0] == requests[2] == {"subscribe": ["AAPL"]}
    assert requests[1] == {"unsubscribe": at_limit}


# 900,000 symbols on one connection, far past the live feed's cap: the
# feed must hold the whole set to show that the resubscription carried it.
@pytest.mark.uncapped_feed
def test_a_set_grown_past_the_limit_is_resent_in_frames_that_fit(feed, make_session):
    # Two requests within the limit make a set whose one request would not be.
    halves = [[f"S{i:07d}.{half}" for i in range(450_000)] for half in "AB"]
    wanted = frozenset(halves[0] + halves[1])

    async def scenario():
        s.start()
        await s.opened(1, feed)
        for symbols in halves:
            await s.client.subscribe(symbols)
        await feed.wait_for_async(lambda: feed.subscriptions() == wanted, timeout=30)
        first = feed.connection_ids()[0]
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: len(feed.connection_ids()) == 1
                                  and feed.connection_ids()[0] != first
                                  and feed.subscriptions() == wanted, timeout=30)
        s.client.close_websocket()

    s = make_session()
    s.run(scenario, timeout=90)
    texts = feed.frames("text")
    resent = [r for r in texts if r.conn_id != texts[0].conn_id]
    assert len(resent) > 1 and all(len(r.payload) <= REQUEST_LIMIT for r in resent)
    assert feed.accepted == 2  # the resubscription kept the second connection


class Tracked(PeloraListener):
    """The cycle's listener, keeping its transports for the test to look at."""

    transports: list = []

    def on_ws_connected(self, transport):
        Tracked.transports.append(transport)
        super().on_ws_connected(transport)


@pytest.fixture
def tracked(monkeypatch):
    monkeypatch.setattr(mod, "PeloraListener", Tracked)
    Tracked.transports = []
    yield Tracked.transports
    Tracked.transports = []


def batch(n: int) -> list[str]:
    return [f"B{n:02d}-{i:05d}.PADDING-TO-MAKE-REQUESTS-LARGE" for i in range(BATCH)]


REQUEST_SIZE = len(orjson.dumps({"subscribe": batch(0)}))


def buffered(r) -> int:
    async def size() -> int:
        return Tracked.transports[-1].underlying_transport.get_write_buffer_size()
    return r.run(size())


@contextlib.contextmanager
def keepalive(feed, conn: int):
    """Quotes for AAPL every 0.2 s: a peer that sends but does not read, which
    the auto-ping (it pings only an idle link) does not take for dead."""
    stop = threading.Event()

    def run() -> None:
        while not stop.wait(0.2):
            feed.push({"id": "AAPL", "price": 1.0}, "AAPL", conn_id=conn)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join(10)


@contextlib.contextmanager
def flooded(feed, running, caplog):
    """A connected client whose peer stops reading, then the same few large
    requests again and again: (client, connection, symbols subscribed). The
    client must pause on the way and then queue nothing more."""
    caplog.set_level(logging.INFO, "pelora.pelora")
    r = running()
    conn = wait_new_connection(feed, 0)
    with keepalive(feed, conn):
        feed.stop_reading(conn)
        for n in range(REQUESTS):
            r.run(r.client.subscribe(batch(n % DISTINCT)), timeout=30)
        # The request that crossed the mark is in the buffer; none after it.
        assert buffered(r) < HIGH_WATER + 2 * REQUEST_SIZE
        assert PAUSED in caplog.messages
        yield r, conn, [s for n in range(DISTINCT) for s in batch(n)]


# Requests of 20,000 symbols fill the buffers on both ends; the feed must
# apply them all to show what waited, far past the live feed's cap.
@pytest.mark.uncapped_feed
def test_requests_wait_while_the_peer_does_not_read(feed, running, tracked, caplog):
    with flooded(feed, running, caplog) as (r, conn, subscribed):
        # Folded per symbol while waiting: the last request for a symbol wins.
        r.run(r.client.unsubscribe(batch(DISTINCT - 1) + ["MSFT"]))
        r.run(r.client.subscribe(["MSFT"]))
        feed.resume_reading(conn)
    expected = set(SYMBOLS) | (set(subscribed) - set(batch(DISTINCT - 1)))
    feed.wait_for(lambda: feed.subscriptions(conn) == expected, 30,
                  "the withheld requests to reach the feed")
    assert RESUMED in caplog.messages
    assert len(feed.requests(conn)) < REQUESTS  # not one each
    # Writing goes on as before once the peer reads.
    r.run(r.client.unsubscribe(["AAPL"]))
    feed.wait_for(lambda: "AAPL" not in feed.subscriptions(conn), 10, "AAPL unsubscribed")


# As above: the feed holds sets far past the live feed's cap.
@pytest.mark.uncapped_feed
def test_what_waited_goes_out_with_the_next_connection(feed, running, tracked, caplog):
    with flooded(feed, running, caplog) as (r, conn, subscribed):
        pass
    feed.drop(conn)
    # The new connection's first request carries the whole set, waited-for
    # symbols included; nothing else stays pending.
    last = wait_new_connection(feed, conn, SYMBOLS + subscribed, timeout=30)
    r.run(r.client.unsubscribe(["TSLA"]))
    feed.wait_for(lambda: "TSLA" not in feed.subscriptions(last), 10, "TSLA unsubscribed")
    assert resubscribed(feed, last, SYMBOLS + subscribed)
