"""Drives the client's message path the way picows does, without a network.

The transport, frames and listener come from framepath; the callbacks the
client fires are tasks on a private loop, which ``Harness.drain`` runs.
The ``wired`` fixture makes the same parts without a Harness's callbacks.
"""

from __future__ import annotations

import asyncio
import types
from typing import Any

import picows
import pytest

from pelora.pelora import PeloraListener

from .framepath import FakeUnderlying, QuietPelora, drain, frame, make_transport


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

    def connect(self, cls: type = picows.WSTransport) -> tuple[picows.WSTransport, FakeUnderlying]:
        """A new connection: a transport of ``cls`` that the listener adopts."""
        transport, underlying = make_transport(self.loop, cls)
        self.listener.on_ws_connected(transport)
        return transport, underlying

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


class ListChild(list):
    """A list subclass: where the client takes exactly a list, it refuses one."""


class Wired(types.SimpleNamespace):
    client: QuietPelora
    listener: PeloraListener
    transport: picows.WSTransport
    underlying: FakeUnderlying


@pytest.fixture
def wired(loop):
    """wired(listener_cls, transport_cls): a client whose cycle does nothing,
    a listener of it and a transport, released after the test."""
    made = []

    def make(listener_cls=PeloraListener, transport_cls=picows.WSTransport) -> Wired:
        client = QuietPelora(loop)
        transport, underlying = make_transport(loop, transport_cls)
        made.append(underlying)
        return Wired(client=client, listener=listener_cls(client, loop), transport=transport,
                     underlying=underlying)

    yield make
    drain(loop)
    for underlying in made:
        underlying.release()
