"""A feed made with another WebSocket stack: the ``websockets`` library's
server, over TLS on 127.0.0.1, on a thread and loop of its own.

Each connection runs ``script(ws)`` (a coroutine function of the server's
connection object); then the server reads what the client sends, waits
for the connection to end and keeps, per connection, the exception
websockets gives for its closing (``ConnectionClosedOK`` for a clean
closing handshake, ``ConnectionClosedError`` otherwise).
"""

from __future__ import annotations

import asyncio
import ssl
import threading
import time
from collections.abc import Awaitable, Callable
from typing import Any

import orjson
import pytest
from websockets.asyncio.server import ServerConnection, serve
from websockets.exceptions import ConnectionClosed

Script = Callable[[ServerConnection], Awaitable[None]]


class WsFeed:
    def __init__(self, ssl_context: ssl.SSLContext, script: Script) -> None:
        self._ssl = ssl_context
        self._script = script
        self._cond = threading.Condition()
        self.requests: list[Any] = []           # text messages clients sent after the script, parsed
        self.ended: list[ConnectionClosed] = []  # one per finished connection, in order
        self.script_errors: list[BaseException] = []
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="wsfeed", daemon=True)

    def __enter__(self) -> WsFeed:
        self._thread.start()
        async def start():
            return await serve(self._handle, "127.0.0.1", 0, ssl=self._ssl, ping_interval=None,
                               close_timeout=2)
        self._server = asyncio.run_coroutine_threadsafe(start(), self.loop).result(10)
        self.host_port = "127.0.0.1:%d" % self._server.sockets[0].getsockname()[1]
        return self

    def __exit__(self, *exc: object) -> None:
        async def shut() -> None:
            self._server.close()
            await self._server.wait_closed()
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        self.loop.close()

    async def _handle(self, ws: ServerConnection) -> None:
        try:
            await self._script(ws)
            async for message in ws:
                self._note(self.requests, orjson.loads(message))
        except ConnectionClosed:
            pass
        except BaseException as exc:
            self._note(self.script_errors, exc)
            raise
        await ws.wait_closed()
        self._note(self.ended, ws.protocol.close_exc)

    def _note(self, into: list, item: Any) -> None:
        with self._cond:
            into.append(item)
            self._cond.notify_all()

    def wait_for(self, condition: Callable[[], Any], timeout: float = 10.0, what: str = "condition") -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while not (value := condition()):
                if self.script_errors:
                    raise self.script_errors[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout}s: requests={self.requests} "
                                         f"ended={self.ended}")
                self._cond.wait(min(left, 0.05))
            return value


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
