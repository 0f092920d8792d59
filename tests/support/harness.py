"""Drives the client's message path the way picows does, without a network.

The transport, frames and listener come from framepath; the callbacks the
client fires are tasks on a private loop, which ``Harness.drain`` runs.
"""

from __future__ import annotations

import asyncio
from typing import Any

import picows
import pytest

from pelora.pelora import PeloraListener

from .framepath import QuietPelora, drain, frame, make_transport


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
        drain(self.loop)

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
