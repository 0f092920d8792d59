"""Hostile frames from a real feed: each is logged or reported, and the next good frame arrives."""

from __future__ import annotations

import asyncio
import base64
import logging
from typing import Callable

import pytest
from picows import WSMsgType
from picows.picows import _make_test_ws_frame

from pelora import wire
from pelora.feed.frames import ws_frame
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import make_transport
from tests.support.running import good, pelora_log, wait_new_connection

MAX_FRAME = 10 * 1024 * 1024  # picows's default max_frame_size, which the client keeps


def b64(pb: bytes) -> bytes:
    return base64.b64encode(pb)


def at_size(fields: dict, size: int) -> Callable[[], bytes]:
    """A pricing envelope padded with trailing spaces to exactly ``size``
    bytes; built when sent."""
    def build() -> bytes:
        env = wire.envelope(wire.encode(fields))
        assert len(env) <= size
        return env + b" " * (size - len(env))
    return build


BIG = {"id": "B" * 7_000_000, "price": 2.5}  # its base64 envelope is ~9.3 MB, inside one 10 MiB frame
ERR_ENVELOPE = "no string field 'message' in JSON envelope"
ERR_BASE64 = "invalid base64 payload"
ERR_PROTOBUF = "malformed or truncated protobuf data"
BROKEN = {"id": b"AB\xffC"}
BROKEN_UTF8 = b'\xff\xfe{"message":"' + b64(wire.encode(BROKEN)) + b'"}\xc3'


def send(*frames: tuple[bytes | Callable[[], bytes], WSMsgType, bool]):
    def act(feed, conn):
        for payload, msg_type, fin in frames:
            payload = payload() if callable(payload) else payload
            assert feed.push_raw(payload, msg_type, conn_id=conn, fin=fin) == 1
    return act


def text(payload: bytes | Callable[[], bytes]):
    return send((payload, WSMsgType.TEXT, True))


# What the feed does; what the client's callbacks get for it before the next
# good frame: ("err", message), ("msg", quote), None for nothing at all, or
# "reconnect" when the connection must end and a new one come up; the close
# codes of the frames the client sends for it (None: a frame without a code);
# a line the client logs.
FRAMES = [
    pytest.param(text(b"\x00\x01 not json {{"), ("err", ERR_ENVELOPE), None, None, id="garbage-text"),
    pytest.param(text(b""), ("err", ERR_ENVELOPE), None, None, id="empty-text"),
    pytest.param(text(b'{"message":"not base64!"}'), ("err", ERR_BASE64), None, None, id="bad-base64"),
    pytest.param(text(wire.envelope(b"\x0a\x05ab")), ("err", ERR_PROTOBUF), None, None, id="bad-protobuf"),
    # picows does not check text frames for UTF-8; the envelope scan works on
    # bytes and text fields are decoded with replacement.
    pytest.param(text(BROKEN_UTF8), ("msg", BROKEN), None, None, id="invalid-utf8-text"),
    pytest.param(send((wire.envelope(wire.encode({"id": "BIN"})), WSMsgType.BINARY, True)), None, None, None,
                 id="binary"),
    pytest.param(send((b"unasked", WSMsgType.PONG, True)), None, None, None, id="unsolicited-pong"),
    pytest.param(send((wire.envelope(wire.encode({"id": "FRAG"}))[:20], WSMsgType.TEXT, False),
                      (wire.envelope(wire.encode({"id": "FRAG"}))[20:], WSMsgType.CONTINUATION, True)),
                 ("msg", {"id": "FRAG"}), None, None, id="fragmented"),
    pytest.param(text(at_size(BIG, MAX_FRAME)), ("msg", BIG), None, None, id="10MiB-at-the-limit"),
    # picows refuses the frame at its header: close 1009, then the
    # connection ends and the error comes out of wait_disconnected. Only the
    # header and the payload's start are sent: picows still delivers a
    # refused frame whose whole payload arrives within its 10 ms before the
    # disconnect, which would make the outcome a race.
    pytest.param(lambda feed, conn: feed.write_raw(ws_frame(b'{"message":"', length=MAX_FRAME + 1),
                                                   conn_id=conn),
                 "reconnect", [1009],
                 "Error occured on connect :: Received frame with payload size exceeding max allowed size",
                 id="10MiB-plus-one"),
    # picows checks a close reason's UTF-8 before the listener sees the frame.
    pytest.param(lambda feed, conn: feed.close(1000, b"bye \xff\xfe", conn_id=conn), "reconnect", [1007],
                 "Error occured on connect :: Received CLOSE with invalid UTF-8 reason", id="close-reason-invalid-utf8"),
    # The listener logs the close, answers it and disconnects; picows reports
    # a missing code as WSCloseCode.NO_INFO, 0, and the answer has none.
    pytest.param(lambda feed, conn: feed.close(None, conn_id=conn), "reconnect", [None],
                 "Pelora disconnected with code :: 0, message :: None ", id="close-without-code"),
    pytest.param(lambda feed, conn: feed.close(1001, "going away", conn_id=conn), "reconnect", [1001],
                 "Pelora disconnected with code :: 1001, message :: going away ", id="close-1001"),
    pytest.param(lambda feed, conn: feed.close_mid_frame(conn_id=conn), "reconnect", [], None,
                 id="eof-mid-frame"),
]


@pytest.mark.parametrize("act, expect, close_codes, logged", FRAMES)
def test_hostile_frame_then_the_next_good_one(feed, running, caplog, act, expect, close_codes, logged):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    r = running(min_backoff=0.005, max_backoff=0.02)
    conn = wait_new_connection(feed, 0)
    r.wait(lambda: ("open", "Socket opened.") in r.events, what="the open callback")
    r.forget()
    act(feed, conn)

    if expect == "reconnect":
        after = wait_new_connection(feed, conn)
        good(feed, "GOOD", after)
        before = r.wait_quote("GOOD")
        assert [k for k, _ in before] == ["close", "open"], before
        if close_codes:  # the old connection's record may trail the new one's
            feed.wait_frames("close", len(close_codes), conn_id=conn, timeout=10)
        client_closes = [x.close_code for x in feed.frames("close", conn)]
        assert client_closes == close_codes, client_closes
    else:
        good(feed, "GOOD", conn)
        before = r.wait_quote("GOOD")
        assert [k for k, _ in before] == ([expect[0]] if expect else []), r.brief()
        if expect and expect[0] == "err":
            assert type(before[0][1]) is ValueError and str(before[0][1]) == expect[1]
        elif expect:
            assert wire.same_quote(before[0][1], wire.expected_dict(expect[1]))
        assert feed.accepted == 1 and feed.connections == 1
    if logged:
        assert any(m.startswith(logged) for m in pelora_log(caplog)), pelora_log(caplog)
    assert not [m for m in pelora_log(caplog, logging.ERROR) if m.startswith("Unexpected")]


def test_invalid_close_reason_raises_out_of_the_listener():
    # What picows shields the listener from above: fed such a frame directly,
    # the strict decode raises before the log line and the disconnect.
    loop = asyncio.new_event_loop()
    listener = PeloraListener(Pelora(loop), loop)
    transport, underlying = make_transport(loop)
    try:
        with pytest.raises(UnicodeDecodeError):
            listener.on_ws_frame(transport, _make_test_ws_frame(WSMsgType.CLOSE, b"\x03\xe8bye \xff", True, False))
        assert not underlying.closed
    finally:
        underlying.release()
        loop.close()
