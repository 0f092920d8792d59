"""The client against a server made with another WebSocket stack (the
websockets library): the closing handshake and fragmented messages as that
stack sees them."""

import itertools
import logging

import pytest
from websockets.exceptions import ConnectionClosedOK

from pelora import wire
from tests.support.wsfeed import WsFeed

QUOTE = {"id": "AAPL", "price": 187.25, "shortName": "Äpple Inc.", "dayVolume": 51_234_567}


@pytest.fixture
def ws_feed(tls, monkeypatch):
    """Makes a WsFeed running ``script`` and points new clients at it."""
    made: list[WsFeed] = []

    def make(script) -> WsFeed:
        made.append(WsFeed(tls.context, script).__enter__())
        monkeypatch.setenv("PELORA_FEED_HOST", made[-1].host_port)
        return made[-1]
    yield make
    for f in made:
        f.__exit__(None, None, None)


def test_server_close_ends_in_a_clean_closing_handshake(ws_feed, make_session):
    connections = itertools.count()

    async def script(ws):
        if next(connections) == 0:  # the first connection only: the next one stays up
            await ws.close(1001, "going away")

    server = ws_feed(script)
    s = make_session()

    async def scenario():
        s.start()
        await s.until(lambda: len(s.of("open")) >= 2, "the reconnection")
        s.client.close_websocket()

    s.run(scenario)
    server.wait_for(lambda: len(server.ended) == 2, what="both connections to end")
    first, second = server.ended
    assert type(first) is ConnectionClosedOK, repr(first)
    assert (first.sent.code, first.sent.reason) == (1001, "going away")
    assert (first.rcvd.code, first.rcvd.reason) == (1001, "")
    # The client's own close: its frame, then the server's echo of it.
    assert type(second) is ConnectionClosedOK, repr(second)
    assert (second.rcvd.code, second.rcvd.reason) == (1000, "Connection closed by the user.")
    assert (logging.INFO, "Pelora disconnected with code :: 1001, message :: going away ") in s.log.leveled()


def test_fragmented_quote_arrives_like_the_whole_one(ws_feed, make_session):
    envelope = wire.envelope(wire.encode(QUOTE))
    cut = envelope.index(b'"message"') + 4  # the first fragment holds no whole member

    async def script(ws):
        await ws.recv()  # the subscription
        await ws.send(envelope, text=True)
        await ws.send([envelope[:cut], envelope[cut:cut + 7], envelope[cut + 7:]], text=True)
        await ws.send(envelope, text=True)
        await ws.send(wire.envelope(wire.encode({"id": "END"})), text=True)

    server = ws_feed(script)
    s = make_session()

    async def scenario():
        s.start()
        await s.client.subscribe(["AAPL"])
        await s.until(lambda: any(q["id"] == "END" for q in s.of("msg")) or server.script_errors,
                      "the last quote")
        s.client.close_websocket()

    s.run(scenario)
    assert not server.script_errors
    assert [k for k, _ in s.events if k in ("msg", "err")] == ["msg"] * 4, s.events
    want = wire.expected_dict(QUOTE)
    assert all(wire.same_quote(q, want) for q in s.of("msg")[:3]), s.of("msg")
