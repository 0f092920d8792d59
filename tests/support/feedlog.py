"""The local feed with a log of everything its clients did, and waits on it.

LoggedFeed is a FeedServer that records every frame and handshake through the
feed's observer interface, keeps the symbols of connections that have ended,
and offers the waits the tests are written with. The feed itself keeps none
of this: a long-running feed must not grow with its history.
"""

from __future__ import annotations

import asyncio
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, TypeVar

import orjson
from picows import WSMsgType

from pelora.feed import FeedServer
from pelora.recording import frame_kind

T = TypeVar("T")


@dataclass(frozen=True, slots=True)
class Received:
    """One frame a client sent. ``close_code`` is None for a close frame
    without a code, and for every other kind of frame."""
    conn_id: int
    kind: str  # text, binary, ping, pong, close, continuation
    payload: bytes
    close_code: int | None = None
    close_reason: bytes | None = None

    def json(self) -> Any:
        return orjson.loads(self.payload)


@dataclass(frozen=True, slots=True)
class Handshake:
    """The upgrade request of one accepted connection; header names lower-cased."""
    conn_id: int
    path: str
    headers: dict[str, str]


def poll_until(condition: Callable[[], T], timeout: float, what: str) -> T:
    """condition()'s first truthy value, looked at every 10 ms, for a feed
    that keeps no log to wait on; TimeoutError after ``timeout``."""
    deadline = time.monotonic() + timeout
    while not (value := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {what} within {timeout}s")
        time.sleep(0.01)
    return value


class FeedLog:
    """A FeedObserver that keeps everything, and wakes waiters on each event."""

    def __init__(self) -> None:
        self.cond = threading.Condition(threading.RLock())
        self.received: list[Received] = []
        self.handshakes: list[Handshake] = []
        self.ended: dict[int, frozenset[str]] = {}  # conn id -> its symbols at the end
        self.opened_at: dict[int, float] = {}  # conn id -> time.monotonic() of its opening

    def _add(self, items: list[Any], item: Any) -> None:
        with self.cond:
            items.append(item)
            self.cond.notify_all()

    def handshake(self, conn_id: int, path: str, headers: dict[str, str]) -> None:
        self._add(self.handshakes, Handshake(conn_id, path, headers))

    def opened(self, conn_id: int) -> None:
        with self.cond:
            self.opened_at[conn_id] = time.monotonic()
            self.cond.notify_all()

    def frame(self, conn_id: int, msg_type: WSMsgType, payload: bytes) -> None:
        code = reason = None
        if msg_type == WSMsgType.CLOSE:
            code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            reason = payload[2:]
        self._add(self.received, Received(conn_id, frame_kind(int(msg_type)), payload, code, reason))

    def closed(self, conn_id: int, subscriptions: frozenset[str]) -> None:
        with self.cond:
            self.ended[conn_id] = subscriptions
            self.cond.notify_all()

    def turned_away(self) -> None:
        with self.cond:
            self.cond.notify_all()


class LoggedFeed(FeedServer):
    """A FeedServer whose clients' frames and handshakes are all kept."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self.log = FeedLog()
        super().__init__(*args, observer=self.log, **kwargs)

    @property
    def opened_at(self) -> dict[int, float]:
        """When each connection opened (time.monotonic()), by connection id."""
        with self.log.cond:
            return dict(self.log.opened_at)

    @property
    def received(self) -> list[Received]:
        with self.log.cond:
            return list(self.log.received)

    def frames(self, kind: str | None = None, conn_id: int | None = None) -> list[Received]:
        with self.log.cond:
            return [r for r in self.log.received if (kind is None or r.kind == kind)
                    and (conn_id is None or r.conn_id == conn_id)]

    def closes(self) -> list[tuple[int | None, bytes | None]]:
        """(code, reason) of every close frame the clients sent, in order."""
        return [(r.close_code, r.close_reason) for r in self.frames("close")]

    def requests(self, conn_id: int | None = None) -> list[Any]:
        """The parsed JSON of every text frame (subscribe/unsubscribe requests)."""
        out = []
        for r in self.frames("text", conn_id):
            try:
                out.append(r.json())
            except orjson.JSONDecodeError:
                out.append(None)
        return out

    @property
    def handshakes(self) -> list[Handshake]:
        with self.log.cond:
            return list(self.log.handshakes)

    def subscriptions(self, conn_id: int | None = None) -> frozenset[str]:
        """As the feed's, and for a connection that has ended, its symbols at the end."""
        if conn_id is not None:
            with self.log.cond:
                if conn_id in self.log.ended:
                    return self.log.ended[conn_id]
        return super().subscriptions(conn_id)

    def clear(self) -> None:
        """Forget the logged frames and handshakes."""
        with self.log.cond:
            self.log.received.clear()
            self.log.handshakes.clear()

    # waiting

    def wait_for(self, condition: Callable[[], T], timeout: float = 5.0,
                 what: str | None = None) -> T:
        """Block until ``condition()`` is truthy and return it; TimeoutError after ``timeout``."""
        deadline = time.monotonic() + timeout
        with self.log.cond:
            while True:
                value = condition()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(self.describe(what or "condition", timeout))
                # Wake now and then: the condition may watch state outside the feed.
                self.log.cond.wait(min(remaining, 0.05))

    async def wait_for_async(self, condition: Callable[[], T], timeout: float = 5.0,
                             what: str | None = None) -> T:
        """wait_for for a coroutine on the client's loop, which must keep running."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(self.describe(what or "condition", timeout))
            await asyncio.sleep(0.005)

    def wait_connections(self, n: int, timeout: float = 5.0) -> None:
        self.wait_for(lambda: self.connections == n, timeout, f"{n} open connections")

    def wait_frames(self, kind: str, n: int = 1, *, conn_id: int | None = None,
                    timeout: float = 5.0) -> list[Received]:
        """Wait for at least ``n`` frames of ``kind`` and return all of them."""
        def enough() -> list[Received] | None:
            found = self.frames(kind, conn_id)
            return found if len(found) >= n else None
        return self.wait_for(enough, timeout, f"{n} {kind} frame(s)")

    def describe(self, what: str, timeout: float) -> str:
        """What a wait that timed out says: the feed's state and the last frames."""
        with self.log.cond:
            tail = [(r.conn_id, r.kind, r.payload[:60]) for r in self.log.received[-5:]]
        return (f"no {what} within {timeout}s: open={self.connections} "
                f"accepted={self.accepted} rejected={self.rejected} mode={self.mode} "
                f"silent={self.silent} last frames={tail}")
