"""The feed's fault switches: how new connections are met (the listening
modes), and what can be done to open ones (drops, odd closes, half frames, a
server that stops reading). FeedServer offers each of them from any thread;
the soak and the live feed's behaviours drive them."""

from __future__ import annotations

import asyncio
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, cast

from .. import wire
from .frames import ws_frame

if TYPE_CHECKING:
    from .server import FeedConnection

MODES = ("serve", "refuse", "stall", "down")
"""serve: the WebSocket server. refuse: accept, then close the TCP connection
at once. stall: accept and read, never answer (a TLS handshake that hangs).
down: nothing listens (connection refused)."""


def check_mode(mode: str) -> None:
    if mode not in MODES:
        raise ValueError(f"mode must be one of {MODES}")


class Turnaways:
    """The TCP peers met by the refuse and stall modes: how many there were,
    and the stalled ones still open (so that a drop or a stop can end them)."""

    def __init__(self, on_turned_away: Callable[[], None]) -> None:
        self._on_turned_away = on_turned_away
        self.stalled: set[asyncio.Transport] = set()

    def protocol(self, stall: bool) -> asyncio.Protocol:
        """A protocol for one TCP connection of the refuse or stall mode."""
        return _Turnaway(self, stall)

    def met(self, transport: asyncio.Transport, stall: bool) -> None:
        self._on_turned_away()
        if stall:
            self.stalled.add(transport)
        else:
            transport.abort()

    def abort_stalled(self) -> None:
        for transport in list(self.stalled):
            transport.abort()


class _Turnaway(asyncio.Protocol):
    def __init__(self, turnaways: Turnaways, stall: bool) -> None:
        self.turnaways = turnaways
        self.stall = stall
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # A TCP server's protocol gets a full (abortable) Transport.
        self.transport = cast(asyncio.Transport, transport)
        self.turnaways.met(self.transport, self.stall)

    def data_received(self, data: bytes) -> None:
        pass  # a stalled peer reads the ClientHello and never answers

    def connection_lost(self, exc: Exception | None) -> None:
        self.turnaways.stalled.discard(self.transport)


def set_reading(conns: Iterable[FeedConnection], on: bool) -> int:
    """Pause or resume reading from connections; how many."""
    count = 0
    for c in conns:
        tr = c.transport.underlying_transport
        if on:
            tr.resume_reading()
        else:
            tr.pause_reading()
        count += 1
    return count


def drop(conns: Iterable[FeedConnection]) -> int:
    """Abort at the TCP level: no close frame, no TLS close_notify."""
    count = 0
    for c in conns:
        c.abort()
        count += 1
    return count


def half_frame(size: int) -> bytes:
    """The header of a text frame of ``size`` bytes and half its payload."""
    if size < 2:
        raise ValueError("size must be at least 2")
    payload = wire.envelope(b"x" * size)[:size]
    return ws_frame(payload)[: -(size - size // 2)]


async def close_mid_frame(conn: FeedConnection, data: bytes) -> None:
    """Write ``data`` (half a frame) and abort once the socket has taken it."""
    conn.closing = True
    tr = conn.transport.underlying_transport
    tr.write(data)
    while tr.get_write_buffer_size() and not tr.is_closing():
        await asyncio.sleep(0.001)
    await asyncio.sleep(0.01)  # let the socket take the bytes before the abort
    conn.abort()
