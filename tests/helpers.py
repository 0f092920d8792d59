"""Drives the client's message path the way picows does, without a network.

A real ``picows.WSTransport`` sits on a stand-in asyncio transport (its socket
is one end of a socket pair), frames are real ``WSFrame`` objects and the
client's listener is the real ``PeloraListener``. The callbacks the client
fires are tasks on a private loop; ``Harness.drain`` runs them.
"""

from __future__ import annotations

import asyncio
import logging
import socket
import struct
from typing import Any

import picows
import pytest
from picows.picows import _make_test_ws_frame

from pelora.pelora import Pelora, PeloraListener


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


def frame(payload: bytes, msg_type: picows.WSMsgType = picows.WSMsgType.TEXT):
    return _make_test_ws_frame(msg_type, payload, True, False)


class QuietPelora(Pelora):
    """A client whose connection cycle does nothing: start_websocket only
    stores the callbacks."""

    async def start_ticker(self, reconnect=False):
        pass


class Harness:
    """One client, its listener and a transport; ``events`` collects what the
    callbacks received, in order: ("msg", dict) or ("err", exception)."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.client = QuietPelora(loop)
        self.events: list[tuple[str, Any]] = []
        self.client.start_websocket(self.on_msg, self.on_err)
        self.transport, self.underlying = make_transport(loop)
        self.listener = PeloraListener(self.client, loop)
        self.drain()

    async def on_msg(self, msg: Any) -> None:
        self.events.append(("msg", msg))

    async def on_err(self, err: Any) -> None:
        self.events.append(("err", err))

    def send(self, payload: bytes, msg_type: picows.WSMsgType = picows.WSMsgType.TEXT) -> None:
        self.listener.on_ws_frame(self.transport, frame(payload, msg_type))

    def drain(self) -> None:
        """Runs the callbacks and tasks that are due, and the ones they start."""
        self.loop.run_until_complete(asyncio.sleep(0))
        while tasks := asyncio.all_tasks(self.loop):
            self.loop.run_until_complete(asyncio.gather(*tasks))

    def take(self) -> list[tuple[str, Any]]:
        self.drain()
        events, self.events = self.events, []
        return events

    def decode(self, payload: bytes) -> tuple[str, Any]:
        """The one event a single frame produces."""
        self.send(payload)
        events = self.take()
        assert len(events) == 1, events
        return events[0]

    def close(self) -> None:
        self.drain()
        self.underlying.release()


@pytest.fixture
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


@pytest.fixture
def harness(loop):
    h = Harness(loop)
    yield h
    h.close()


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        # Bit for bit: -0.0 differs from 0.0, a NaN matches only a NaN with
        # the same payload (float32 widening keeps it).
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def same_quote(got: dict, want: dict) -> bool:
    """Equal keys in equal order, equal value types and bit-equal floats."""
    return list(got) == list(want) and all(_same(got[k], want[k]) for k in got)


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
