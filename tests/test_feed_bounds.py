"""The local feed under load it must survive: clients that come and go for
ever, a client with a great many symbols, a client that never reads. What it
keeps stays bounded, and a well-behaved client is served beside them."""

import asyncio
import base64
import gc
import os
import socket
import ssl
import tracemalloc
from contextlib import contextmanager

import orjson
import pytest
from picows import WSMsgType
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed

from pelora.feed import FeedConnection, FeedServer, LenientRequests, LiveSettings, ws_frame
from tests.support.feedlog import poll_until
from tests.support.heap import figures, settle, slack_for

HARMLESS_REQUEST = orjson.dumps({"unsubscribe": ["X" * 80]}).decode()  # 100 bytes
CHURN = 150           # connections per round
FRAMES_EACH = 50      # frames each connection sends before it closes
PAUSED_LIMIT = 1.5    # seconds a non-reading client is kept


def run(coro, timeout=60):
    async def bounded():
        async with asyncio.timeout(timeout):
            return await coro
    return asyncio.run(bounded())


def client(server):
    return connect(server.url, ping_interval=None, max_size=None, open_timeout=5)


@contextmanager
def streaming(tls, **settings):
    with FeedServer(tls.context, paused_limit=PAUSED_LIMIT, **settings) as feed:
        feed.start_stream(rate=20)
        yield feed


@pytest.fixture
def server(tls):
    with streaming(tls) as feed:
        yield feed


@pytest.fixture
def uncapped_server(tls):
    """No cap of symbols per connection: a client may ask for 90,000."""
    with streaming(tls, live=LiveSettings(symbols_per_connection=0)) as feed:
        yield feed


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def churn(server):
    for i in range(CHURN):
        async with client(server) as ws:
            await ws.send(orjson.dumps({"subscribe": [f"S{i}", "AAPL"]}).decode())
            for _ in range(FRAMES_EACH):
                await ws.send(HARMLESS_REQUEST)
            await ws.recv()  # served: it was a full connection


def test_short_connections_leave_nothing_behind(server):
    tracemalloc.start()
    try:
        figures = []
        for _ in range(3):  # the first round warms caches and pools
            run(churn(server))
            poll_until(lambda: server.connections == 0, 5, "every connection closed")
            assert server.connection_ids() == []
            assert server.subscriptions() == frozenset()
            gc.collect()  # the clients' cycles, which are not the feed's
            figures.append((tracemalloc.get_traced_memory()[0], rss_bytes()))
    finally:
        tracemalloc.stop()
    assert server.accepted == 3 * CHURN
    assert server.frames_received >= 3 * CHURN * (FRAMES_EACH + 2)
    assert server.subscriptions(1) == frozenset()
    # A connection kept costs far more than this (its transport alone is a few
    # hundred KB; its logged frames several KB); so does a frame kept.
    (traced_2, rss_2), (traced_3, rss_3) = figures[1:]
    assert traced_3 - traced_2 < CHURN * 1024, figures
    assert rss_3 - rss_2 < CHURN * 32 * 1024, figures


MASK = b"\x01\x02\x03\x04"


def raw_subscriber(server, symbols, ca_context, receive_buffer=None):
    """A blocking TLS socket past the WebSocket handshake, its subscribe
    request sent: a client with no loop and no objects of its own to collect."""
    raw = socket.socket()
    if receive_buffer is not None:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    raw.connect((server.host, server.port))
    sock = ca_context.wrap_socket(raw, server_hostname=server.host)
    sock.sendall(b"GET /?version=2 HTTP/1.1\r\nHost: " + server.host_port.encode()
                 + b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 b"Sec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)  # byte by byte: nothing past the headers is read
    assert head.startswith(b"HTTP/1.1 101"), head
    sock.sendall(ws_frame(orjson.dumps({"subscribe": symbols}), mask=MASK))
    return sock


class NonReader:
    """A client that subscribes and then never reads: a raw TLS socket with a
    small receive buffer, so that the feed's writes back up quickly."""

    def __init__(self, server, symbols, ca_context):
        self.sock = raw_subscriber(server, symbols, ca_context, receive_buffer=4096)

    def close(self):
        self.sock.close()


def short_visit(server, ca_context):
    """Subscribe, take the first bytes of a quote, close the WebSocket way."""
    with raw_subscriber(server, ["AAPL"], ca_context) as sock:
        assert sock.recv(1)
        sock.sendall(ws_frame(b"\x03\xe8", WSMsgType.CLOSE.value, mask=MASK))
        try:
            while sock.recv(65536):  # the feed's quotes, its close frame, then its end
                pass
        except (ssl.SSLError, ConnectionError):
            pass


VISITS = 40  # short TLS connections a round


def test_a_closed_tls_connection_is_freed_without_the_cycle_collector(server, tls):
    # Left to the cycle collector, a closed connection's TLS buffers and
    # OpenSSL objects (some 300 KB) stay until a full collection, which runs
    # more rarely the longer the feed lives; meanwhile the freed heap
    # fragments and the feed's RSS creeps up under churn.
    context = ssl.create_default_context(cafile=tls.ca_pem)

    def visits():
        for _ in range(VISITS):
            short_visit(server, context)
        poll_until(lambda: server.connections == 0, 5, "every connection closed")

    read = figures(heap=True, types=(FeedConnection, ssl.SSLObject), collect=False)
    gc.collect()
    gc.disable()
    try:
        rounds = settle(visits, read, slack_for(VISITS))
    finally:
        gc.enable()
    assert server.accepted >= len(rounds) * VISITS  # every round made its connections


async def first_quote(server, symbol):
    """Connect, subscribe one symbol and return its first quote's payload."""
    async with client(server) as ws:
        await ws.send(orjson.dumps({"subscribe": [symbol]}).decode())
        doc = orjson.loads(await asyncio.wait_for(ws.recv(), 5))
        assert doc["type"] == "pricing"
        return base64.b64decode(doc["message"])


def test_a_client_with_90000_symbols_does_not_starve_the_others(uncapped_server):
    # The live feed's cap would serve 100 of them: uncapped, the feed must
    # spread the work of all 90,000 over its loop turns.
    server = uncapped_server
    symbols = [f"Z{i:05d}.XY" for i in range(90_000)]
    request = orjson.dumps({"subscribe": symbols}).decode()
    assert len(request) > 1_000_000

    async def main():
        async with client(server) as hog:
            await hog.send(request)

            async def drain():
                while True:
                    await hog.recv()
            reader = asyncio.create_task(drain())
            await asyncio.to_thread(poll_until, lambda: server.subscriptions(), 5,
                                    "the first of its symbols applied")
            try:
                assert b"AAPL" in await first_quote(server, "AAPL")
            finally:
                reader.cancel()
                hog.transport.abort()  # a close would wait behind its unread quotes
    run(main())
    poll_until(lambda: server.connections == 0, 10, "the hog's connection closed")
    assert server.subscriptions() == frozenset()


def test_a_client_that_never_reads_is_bounded_then_dropped(server, tls):
    context = ssl.create_default_context(cafile=tls.ca_pem)
    hog = NonReader(server, [f"N{i}" for i in range(100)], context)
    try:
        hog_id = poll_until(server.connection_ids, 5, "the non-reader's connection")[0]
        poll_until(lambda: len(server.subscriptions(hog_id)) == 100, 5, "its 100 symbols")
        assert b"AAPL" in run(first_quote(server, "AAPL"))
        # Written but not taken: held near the transport's high-water mark (512 KB),
        # however many quotes come due for it, until it is dropped.
        samples = []

        def sampled_until_dropped():
            samples.append(server.buffered(hog_id))
            return hog_id not in server.connection_ids()
        poll_until(sampled_until_dropped, PAUSED_LIMIT + 15, "the non-reader dropped")
        assert max(samples) < 1024 * 1024, max(samples)
    finally:
        hog.close()


class RefuseUnknown(LenientRequests):
    """Closes the connection on a request with anything but subscribe or
    unsubscribe in it, as the live feed does."""

    def changes(self, conn, payload):
        doc = orjson.loads(payload)
        if set(doc) - {"subscribe", "unsubscribe"}:
            conn.refuse()
            return []
        return super().changes(conn, payload)


def test_a_request_handler_can_refuse_and_a_connection_go_silent(tls):
    async def main(feed):
        async with client(feed) as quiet, client(feed) as loud:
            for ws in (quiet, loud):
                await ws.send('{"subscribe":["AAPL"]}')
            await asyncio.to_thread(poll_until, lambda: feed.subscriptions() == {"AAPL"}
                                    and len(feed.connection_ids()) == 2, 5, "both subscribed")
            quiet_id = feed.connection_ids()[0]
            assert feed.set_silent(quiet_id, True) and not feed.set_silent(999, True)
            assert feed.push({"id": "AAPL"}, "AAPL") == 1
            await asyncio.wait_for(loud.recv(), 5)
            await asyncio.wait_for(await quiet.ping(b"still there"), 5)  # pings still answered
            await loud.send('{"resubscribe":["AAPL"]}')
            with pytest.raises(ConnectionClosed):
                await asyncio.wait_for(loud.recv(), 5)
            assert loud.protocol.close_rcvd.code == 1005  # a close frame without a status

    with FeedServer(tls.context, requests=RefuseUnknown()) as feed:
        run(main(feed))
