"""The listener answers the server's close frame before it disconnects, and
sends nothing more when the client started the closing handshake."""

import logging

import picows
import pytest

from tests.support.framepath import frame, sent_frames

OPCODE_CLOSE = 0x8


def close_frame(payload: bytes):
    return frame(payload, picows.WSMsgType.CLOSE)


# The server's close payload; the payload of the client's answer.
ANSWERS = [
    pytest.param(b"\x03\xe9going away", b"\x03\xe9", id="1001-with-reason"),
    pytest.param(b"\x03\xe8", b"\x03\xe8", id="1000-without-reason"),
    pytest.param(b"\x0f\xa0d\xc3\xa9j\xc3\xa0", b"\x0f\xa0", id="4000-utf8-reason"),
    pytest.param(b"", b"", id="no-code"),  # 1005 must not go on the wire: no code either
]


@pytest.mark.parametrize("payload, answer", ANSWERS)
def test_server_close_is_answered_then_disconnected(harness, caplog, payload, answer):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    harness.listener.on_ws_frame(harness.transport, close_frame(payload))
    assert sent_frames(harness.underlying) == [(OPCODE_CLOSE, answer)]
    assert harness.underlying.closed
    assert [r.getMessage() for r in caplog.records if r.name == "pelora.pelora"][0].startswith(
        "Pelora disconnected with code :: ")


def test_reply_to_the_clients_own_close_sends_nothing_more(harness):
    harness.client.close_websocket()  # no transport adopted: nothing sent yet
    harness.listener.on_ws_connected(harness.transport)  # closed while connecting: one close frame
    harness.listener.on_ws_frame(harness.transport, close_frame(b"\x03\xe8"))
    assert sent_frames(harness.underlying) == [(OPCODE_CLOSE, b"\x03\xe8Connection closed by the user.")]
    assert harness.underlying.closed
