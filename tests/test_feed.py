import asyncio
import base64
import socket
import ssl
import struct

import orjson
import pytest
from picows import WSMsgType
from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosedError

from pelora import wire
from pelora.feed import DEFAULT_HOSTS, SyntheticQuotes, make_tls
from tests.support.feedlog import LoggedFeed
from tests.support.oracle import PricingData, oracle_dict


def run(coro):
    async def bounded():
        async with asyncio.timeout(20):
            return await coro
    return asyncio.run(bounded())


def client(feed, **kwargs):
    # No ssl argument: the default context must trust the feed via SSL_CERT_FILE.
    return connect(feed.url, ping_interval=None, max_size=None, **kwargs)


async def send(ws, **request):
    await ws.send(orjson.dumps(request).decode())


async def quotes(ws, n):
    out = []
    for _ in range(n):
        doc = orjson.loads(await ws.recv())
        assert doc["type"] == "pricing"
        out.append(oracle_dict(PricingData.FromString(base64.b64decode(doc["message"]))))
    return out


def test_quotes_reach_subscribers_only(feed):
    fields = {"id": "AAPL", "price": 187.25, "time": 1_700_000_000_123, "marketHours": 0,
              "shortName": "Äpple Inc.", "indices": ["^GSPC"]}

    async def main():
        async with client(feed) as a:
            await feed.wait_for_async(lambda: feed.connections == 1)
            async with client(feed) as b:
                await send(a, subscribe=["AAPL", "BTC-USD"])
                await send(b, subscribe=["MSFT"])
                await feed.wait_for_async(
                    lambda: feed.subscriptions() == {"AAPL", "BTC-USD", "MSFT"})

                assert feed.push(fields, "AAPL") == 1
                assert feed.push({"id": "MSFT", "price": 2.0}, "MSFT") == 1
                assert feed.push({"id": "TSLA"}, "TSLA") == 0
                assert feed.push(wire.encode({"id": "EVERYONE"})) == 2
                got_a, got_b = await quotes(a, 2), await quotes(b, 2)
                assert wire.same_quote(got_a[0], wire.expected_dict(fields))
                assert [q["id"] for q in got_a] == ["AAPL", "EVERYONE"]
                assert [q["id"] for q in got_b] == ["MSFT", "EVERYONE"]

                await send(a, unsubscribe=["AAPL"])
                await feed.wait_for_async(lambda: feed.subscriptions(1) == {"BTC-USD"})
                assert feed.push({"id": "AAPL"}, "AAPL") == 0
                assert feed.push({"id": "BTC-USD"}, "BTC-USD") == 1
                assert [q["id"] for q in await quotes(a, 1)] == ["BTC-USD"]

    run(main())
    assert feed.requests(1) == [{"subscribe": ["AAPL", "BTC-USD"]}, {"unsubscribe": ["AAPL"]}]
    assert [h.path for h in feed.handshakes] == ["/?version=2"] * 2


def test_records_pings_and_the_close_handshake(feed):
    async def main():
        async with client(feed) as ws:
            await asyncio.wait_for(await ws.ping(b""), 5)
            feed.silent = True
            unanswered = await ws.ping(b"late")
            assert feed.push({"id": "X"}) == 0
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(asyncio.shield(unanswered), 0.3)
            feed.silent = False
            await asyncio.wait_for(await ws.ping(b"again"), 5)
            await ws.close(1000, "Connection closed by the user.")
            # The feed answers a client's close with the same code.
            assert ws.protocol.close_rcvd.code == 1000

    run(main())
    feed.wait_connections(0)
    frames = feed.frames(conn_id=1)
    assert [(f.kind, f.payload) for f in frames[:3]] == [
        ("ping", b""), ("ping", b"late"), ("ping", b"again")]
    assert (frames[3].kind, frames[3].close_code, frames[3].close_reason) == (
        "close", 1000, b"Connection closed by the user.")


# What the websockets client answers to each close frame tells what went on the wire.
SERVER_CLOSES = [
    (4000, b"bye", 4000),
    (None, b"", None),             # no code: the reply has none either
    (1000, b"\xff\xfe", 1007),     # reason is not UTF-8
    (1005, b"", 1002),             # a code that must never be sent
]


@pytest.mark.parametrize("code,reason,reply", SERVER_CLOSES)
def test_server_close_frames_go_out_as_given(feed, code, reason, reply):
    async def main():
        async with client(feed) as ws:
            await feed.wait_for_async(lambda: feed.connections == 1)
            assert feed.close(code, reason) == 1
            with pytest.raises(Exception):
                await ws.recv()

    run(main())
    (answer,) = feed.wait_frames("close")
    assert answer.close_code == reply
    feed.wait_connections(0)


TURNAWAY = [
    ("refuse", (ConnectionResetError, ssl.SSLError), 1),
    ("stall", TimeoutError, 1),
    ("down", ConnectionRefusedError, 0),
]


@pytest.mark.parametrize("mode,error,rejected", TURNAWAY, ids=[m for m, _, _ in TURNAWAY])
def test_turned_away_connections_then_recovery(feed, mode, error, rejected):
    async def main():
        feed.set_mode(mode)
        with pytest.raises(error):
            async with client(feed, open_timeout=0.5):
                pass
        assert feed.rejected == rejected
        feed.set_mode("serve")
        async with client(feed) as ws:
            await send(ws, subscribe=["AAPL"])
            await feed.wait_for_async(lambda: "AAPL" in feed.subscriptions())

    run(main())
    assert feed.accepted == 1


def test_drop_ends_connections_without_a_close_frame(feed):
    async def main():
        async with client(feed) as a, client(feed) as b:
            await feed.wait_for_async(lambda: feed.connections == 2)
            assert feed.drop() == 2
            for ws in (a, b):
                with pytest.raises(ConnectionClosedError):
                    await ws.recv()
                assert ws.protocol.close_rcvd is None

    run(main())
    feed.wait_connections(0)
    assert feed.frames("close") == []


def test_close_mid_frame_leaves_half_a_frame(feed, tls):
    context = ssl.create_default_context(cafile=tls.ca_pem)
    request = (b"GET /?version=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               b"Sec-WebSocket-Version: 13\r\n\r\n")
    data = b""
    with socket.create_connection(("127.0.0.1", feed.port), timeout=10) as raw, \
            context.wrap_socket(raw, server_hostname="127.0.0.1") as sock:
        sock.sendall(request)
        feed.wait_connections(1)
        assert feed.close_mid_frame(size=1000) == 1
        try:
            while chunk := sock.recv(65536):
                data += chunk
        except OSError:
            pass  # an aborted TLS stream may end in an error rather than EOF
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101")
    assert body[:4] == b"\x81\x7e" + struct.pack("!H", 1000) and len(body) == 4 + 500


def test_frames_of_every_size_arrive_intact(feed):
    # Under 126, under 64 KiB and above: the three header forms.
    payloads = [wire.envelope(wire.encode({"id": "A"})),
                wire.envelope(wire.encode({"id": "B" * 150})),
                wire.envelope(wire.encode({"id": "C" * 70_000}))]
    huge = b"\x00garbage" * 300_000

    async def main():
        async with client(feed) as ws:
            await feed.wait_for_async(lambda: feed.connections == 1)
            pushed = feed.fast_push(3001, payloads)
            for i in range(3001):
                assert (await ws.recv()).encode() == payloads[i % 3], i
            assert pushed.result(5) == 3001
            assert feed.push_raw(huge, WSMsgType.BINARY) == 1
            assert await ws.recv() == huge

    run(main())


def test_paced_push_makes_each_payload_at_its_send_time(feed):
    # 20 frames at 200/s: each payload is made with the stamp taken just
    # before its send, so stamps rise about 5 ms apart, and every send's
    # cost comes back.
    async def main():
        async with client(feed) as ws:
            await feed.wait_for_async(lambda: feed.connections == 1)
            pushed = feed.paced_push(20, 200.0, lambda stamp: b"%d" % stamp)
            got = [int(await ws.recv()) for _ in range(20)]
            return got, pushed.result(10)

    stamps, costs = run(main())
    assert len(costs) == 20 and all(c >= 0 for c in costs)
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(g > 0 for g in gaps)
    assert (stamps[-1] - stamps[0]) / 1e9 >= 19 * 0.005 * 0.8  # paced, not a burst


def test_synthetic_stream_fits_each_quote_type(feed):
    symbols = {"AAPL": 8, "SPY": 20, "^GSPC": 9, "BTC-USD": 41, "AAPL250117C00150000": 13}
    feed.start_stream(rate=200, source=SyntheticQuotes(seed=1))

    async def main():
        seen = {}
        async with client(feed) as ws:
            await send(ws, subscribe=list(symbols))
            while len(seen) < len(symbols):
                (q,) = await quotes(ws, 1)
                seen[q["id"]] = q
        return seen

    seen = run(main())
    assert {s: q["quoteType"] for s, q in seen.items()} == symbols
    assert {"circulatingSupply", "marketcap", "vol_24hr"} <= seen["BTC-USD"].keys()
    option = seen["AAPL250117C00150000"]
    assert (option["strikePrice"], option["underlyingSymbol"]) == (150.0, "AAPL")
    assert all(q["price"] > 0 and q["dayLow"] <= q["price"] <= q["dayHigh"] for q in seen.values())


@pytest.mark.parametrize("hosts,trusted", [(("wrong.example",), True), (DEFAULT_HOSTS, False)],
                         ids=["wrong-host", "untrusted-ca"])
def test_certificates_the_client_must_refuse(tls, hosts, trusted):
    context, _ = make_tls(tls.directory, hosts, trusted=trusted)

    async def main(server):
        with pytest.raises(ssl.SSLCertVerificationError):
            async with client(server, open_timeout=5):
                pass

    with LoggedFeed(context) as server:
        run(main(server))
