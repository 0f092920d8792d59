"""A peer that stops reading: the client's requests must not pile up behind
it. While the transport's writing is paused, requests wait folded per
symbol; they reach the peer when it reads again, or with the whole set on
the next connection."""

from __future__ import annotations

import contextlib
import logging
import threading

import orjson
import pytest

import pelora.pelora as mod
from pelora.pelora import PeloraListener
from tests.test_hostile import SYMBOLS, resubscribed, running, wait_new_connection  # noqa: F401 (fixture)

PAUSED = "Writing paused: the peer is not reading; requests wait until it does"
RESUMED = "Writing resumed: sending the requests that waited"
BATCH = 20_000           # symbols a request: about 0.9 MB of JSON
DISTINCT = 4             # batches: the whole set stays well under a frame's limit
REQUESTS = 40            # far more than the kernel's buffers on both ends take
HIGH_WATER = 64 * 1024   # asyncio's default mark, which picows keeps


class Tracked(PeloraListener):
    """The cycle's listener, keeping its transports for the test to look at."""

    transports: list = []

    def on_ws_connected(self, transport):
        Tracked.transports.append(transport)
        super().on_ws_connected(transport)


@pytest.fixture
def feed(uncapped_feed):
    """Requests of 20,000 symbols fill the buffers on both ends; the feed must
    apply them all to show what waited, far past the live feed's cap."""
    return uncapped_feed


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
