"""Drives the client's message path the way picows does, without a network.

A real ``picows.WSTransport`` sits on a stand-in asyncio transport (its socket
is one end of a socket pair), frames are real ``WSFrame`` objects and the
client's listener is the real ``PeloraListener``. The callbacks the client
fires are tasks on a private loop; ``Harness.drain`` runs them.
"""

from __future__ import annotations

import asyncio
import struct
import subprocess
from typing import Any

import picows
import pytest

from framepath import FakeUnderlying, QuietPelora, frame, make_transport
from pelora.pelora import PeloraListener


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


def finish(proc: subprocess.Popen, timeout: float = 30) -> tuple[int, str, str]:
    """Waits for a child process: (returncode, stdout, stderr); a child that
    does not end is killed and fails the test."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"{proc.args} did not end; stderr:\n{err}")
    return proc.returncode, out, err
