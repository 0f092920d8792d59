"""The client's message path without a network, as picows drives it.

A real ``picows.WSTransport`` sits on a stand-in asyncio transport (its socket
is one end of a socket pair), frames are real ``WSFrame`` objects and the
client's listener is the real ``PeloraListener``. Shared by the tests and the
benchmarks; no pytest here.
"""

from __future__ import annotations

import asyncio
import logging
import socket
from typing import Any

import picows
from picows.picows import _make_test_ws_frame

from pelora.pelora import Pelora


class FakeUnderlying:
    """The asyncio transport below a WSTransport: records what is written."""

    def __init__(self) -> None:
        self.sock, self.peer = socket.socketpair()
        self.written: list[bytes] = []
        self.closed = False

    def write(self, data) -> None:
        self.written.append(bytes(data))

    def get_write_buffer_size(self) -> int:
        # Never empty: picows then hands every frame to write() instead of
        # sending straight to the socket, so the tests see all of them.
        return 1

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return {"socket": self.sock, "ssl_object": None}.get(name, default)

    def is_closing(self) -> bool:
        return self.closed

    def close(self) -> None:
        self.closed = True

    def abort(self) -> None:
        self.closed = True

    def release(self) -> None:
        self.sock.close()
        self.peer.close()


def make_transport(loop: asyncio.AbstractEventLoop, cls: type = picows.WSTransport):
    underlying = FakeUnderlying()
    return cls(True, underlying, logging.getLogger("pelora.tests.transport"), loop), underlying


def frame(payload: bytes, msg_type: picows.WSMsgType = picows.WSMsgType.TEXT, fin: bool = True):
    return _make_test_ws_frame(msg_type, payload, fin, False)


class QuietPelora(Pelora):
    """A client whose connection cycle does nothing: start_websocket only
    stores the callbacks."""

    async def start_ticker(self, reconnect=False):
        pass


def drain(loop: asyncio.AbstractEventLoop) -> None:
    """Runs the callbacks and tasks that are due, and the ones they start."""
    loop.run_until_complete(asyncio.sleep(0))
    while tasks := asyncio.all_tasks(loop):
        loop.run_until_complete(asyncio.gather(*tasks))


def sent_frames(underlying: FakeUnderlying) -> list[tuple[int, bytes]]:
    """(opcode, payload) of each masked client frame written so far."""
    data, out, i = b"".join(underlying.written), [], 0
    while i < len(data):
        opcode, size = data[i] & 0x0F, data[i + 1] & 0x7F
        i += 2
        if size >= 126:
            width = 2 if size == 126 else 8
            size, i = int.from_bytes(data[i:i + width], "big"), i + width
        mask, i = data[i:i + 4], i + 4
        out.append((opcode, bytes(b ^ mask[k % 4] for k, b in enumerate(data[i:i + size]))))
        i += size
    return out
