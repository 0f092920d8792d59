"""The live page's web application (Starlette), on the loop of the hub it reads.

::

    GET  /          the page (static/index.html; its script and style under /static/)
    WS   /stream    a WebSocket of JSON messages: {"type": "hello", "page",
                    "symbols", "maxSymbols", "connected"} once, then a
                    {"type": "quote", "quote"} per quote (the quote as
                    ``python -m pelora --json`` writes it) and a {"type":
                    "status", "connected"} every STATUS_INTERVAL seconds
    POST /symbols   {"page": ID, "symbols": [...]}: adds symbols to that page's
                    stream; answers {"symbols": [...]}, all of the page's

A WebSocket rather than Server-Sent Events: a browser holds at most six
HTTP/1.1 connections to one host, so a seventh tab of event streams would
never load. Each stream is one consumer of the hub (``Hub.stream``), left
when the tab closes or the server stops. Any web page a browser shows can
open a WebSocket or send a request to 127.0.0.1, so the stream and every
request that changes something are refused (403) unless ``Host`` names the
address the page is served on and ``Origin``, when sent, is the page's own;
a page adds at most ``max_symbols`` symbols (400 beyond, and for a symbol
the connection layer refuses).
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import json
import secrets
from collections.abc import AsyncIterator, Iterable
from pathlib import Path
from typing import Any, cast

from starlette.applications import Starlette
from starlette.requests import HTTPConnection, Request
from starlette.responses import FileResponse, JSONResponse, Response
from starlette.routing import Mount, Route, WebSocketRoute
from starlette.staticfiles import StaticFiles
from starlette.websockets import WebSocket, WebSocketDisconnect

from ..formatting import json_line
from ..hub import Hub, HubStream
from ..types import Quote
from .checks import page_symbols

__all__ = ["LivePage", "PageStream", "STATIC", "STATUS_INTERVAL"]

STATIC = Path(__file__).resolve().parent / "static"
# Seconds between two status messages.
STATUS_INTERVAL = 1.0
# The close code of a stream refused, and of one ended by the server stopping.
POLICY_VIOLATION = 1008
GOING_AWAY = 1001
# Each tab's own buffer: a tab that falls behind keeps the newest quote of each symbol.
PAGE_BUFFER = 10_000
# The page and everything it loads come from its own origin, and nothing is framed.
PAGE_POLICY = ("default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
               "form-action 'self'; frame-ancestors 'none'")


def message(kind: str, **fields: Any) -> str:
    """One message of the stream: JSON with its ``type``."""
    return json.dumps({"type": kind, **fields})


def quote_message(quote: Quote) -> str:
    # The quote as the command line's JSON lines show it, put in as it is,
    # but NaN and infinities as null: the page's JSON.parse takes no NaN.
    return f'{{"type": "quote", "quote": {json_line(quote, finite=True)}}}'


def refusal(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


class PageStream:
    """One tab's consumer of the hub. Adding symbols replaces the consumer by
    one of all the page's symbols; each one replaced is read to its end
    first, so no quote is lost in between (one may come twice)."""

    def __init__(self, hub: Hub, symbols: list[str]) -> None:
        self.id = secrets.token_urlsafe(18)
        self.hub = hub
        self.initial = len(symbols)
        # The consumers still to be read, the newest last: the page's own.
        self.readers = collections.deque([self.consumer(symbols)])
        self.closed = False

    def consumer(self, symbols: list[str]) -> HubStream:
        return self.hub.stream(symbols, maxsize=PAGE_BUFFER, overflow="conflate")

    @property
    def symbols(self) -> list[str]:
        return list(self.readers[-1].symbols)

    @property
    def added(self) -> int:
        """Symbols the page has added to those it started with."""
        return len(self.readers[-1].symbols) - self.initial

    def add(self, symbols: list[str]) -> None:
        """Adds the symbols it has not got yet."""
        current = self.readers[-1]
        new = [s for s in symbols if s not in current.symbols]
        if new and not self.closed:
            self.readers.append(self.consumer([*current.symbols, *new]))
            current.close()

    def close(self) -> None:
        self.closed = True
        for reader in self.readers:
            reader.close()

    async def messages(self) -> AsyncIterator[str]:
        """The quotes and the status messages, until the page closes (or the hub does)."""
        loop = asyncio.get_running_loop()
        next_status = loop.time() + STATUS_INTERVAL
        while True:
            try:
                # Only the wait is timed: a quote already buffered comes at once.
                async with asyncio.timeout_at(next_status):
                    quote = await anext(self.readers[0])
            except TimeoutError:
                quote = None
            except StopAsyncIteration:
                if self.closed or len(self.readers) == 1:
                    return
                self.readers.popleft()  # replaced, and read to its end
                continue
            if quote is not None:
                yield quote_message(quote)
            if loop.time() >= next_status:
                next_status = loop.time() + STATUS_INTERVAL
                yield message("status", connected=self.hub.connected)


class LivePage:
    """The page's application (``app``, a Starlette ASGI app) for ``hub``,
    which must be running on the loop that serves it. Every tab starts with
    ``symbols`` (checked as ``page_symbols`` does) and may add
    ``max_symbols`` more; ``hosts`` are the ``Host`` values it answers to
    (``served_hosts``). ``close()`` ends every stream."""

    def __init__(self, hub: Hub, symbols: Iterable[str], *, hosts: Iterable[str],
                 max_symbols: int = 20) -> None:
        if max_symbols < 0:
            raise ValueError(f"max_symbols must be 0 or more, not {max_symbols!r}")
        self.hub = hub
        self.symbols = page_symbols(list(symbols))
        self.hosts = frozenset(h.lower() for h in hosts)
        self.max_symbols = max_symbols
        self.pages: dict[str, PageStream] = {}
        self.closed = False
        self.app = Starlette(routes=[
            Route("/", self.index),
            WebSocketRoute("/stream", self.stream),
            Route("/symbols", self.add_symbols, methods=["POST"]),
            Mount("/static", StaticFiles(directory=STATIC)),
        ])

    def close(self) -> None:
        """Ends every stream, and refuses new ones."""
        self.closed = True
        for page in list(self.pages.values()):
            page.close()

    def refusal_reason(self, connection: HTTPConnection) -> str | None:
        """Why a request or WebSocket is refused: it names another host, or
        comes from another origin than the page's (none: from no web page
        at all). None when it is the page's own."""
        host = connection.headers.get("host", "").lower()
        if host not in self.hosts:
            return f"Host {host!r} is not the address this page is served on"
        origin = connection.headers.get("origin")
        if origin is not None and origin.lower() != f"http://{host}":
            return f"requests from {origin!r} are not this page's own"
        return None

    async def index(self, request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={
            "Content-Security-Policy": PAGE_POLICY, "Cache-Control": "no-cache"})

    async def stream(self, websocket: WebSocket) -> None:
        reason = self.refusal_reason(websocket)
        if reason is not None or self.closed:
            # Before the handshake is accepted: the server answers it with 403.
            await websocket.close(POLICY_VIOLATION, reason or "the page server is stopping")
            return
        await websocket.accept()
        page = PageStream(self.hub, self.symbols)
        self.pages[page.id] = page
        tasks = [asyncio.ensure_future(self.send(websocket, page)),
                 asyncio.ensure_future(self.until_gone(websocket))]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        finally:
            del self.pages[page.id]
            page.close()
            for task in tasks:
                task.cancel()
            for task in tasks:
                # A tab that has gone is the end of the stream, not a failure.
                with contextlib.suppress(asyncio.CancelledError, WebSocketDisconnect, OSError):
                    await task

    async def send(self, websocket: WebSocket, page: PageStream) -> None:
        """The page's messages to the tab; at their end (the server is
        stopping) the WebSocket is closed."""
        await websocket.send_text(message("hello", page=page.id, symbols=page.symbols,
                                          maxSymbols=self.max_symbols,
                                          connected=self.hub.connected))
        async for text in page.messages():
            await websocket.send_text(text)
        await websocket.close(GOING_AWAY)

    @staticmethod
    async def until_gone(websocket: WebSocket) -> None:
        """Returns when the tab has gone. It sends nothing: what it sends is
        read only to see the end."""
        while (await websocket.receive())["type"] != "websocket.disconnect":
            pass

    async def add_symbols(self, request: Request) -> Response:
        reason = self.refusal_reason(request)
        if reason is not None:
            return refusal(403, reason)
        try:
            body: object = await request.json()
        except ValueError:
            body = None
        fields = cast(dict[str, object], body) if isinstance(body, dict) else {}
        page_id = fields.get("page")
        if not isinstance(page_id, str):
            return refusal(400, 'the body must be JSON: {"page": ID, "symbols": [SYMBOL, ...]}')
        page = self.pages.get(page_id)
        if page is None:
            return refusal(404, "no such page: its stream has ended")
        try:
            wanted = page_symbols(fields.get("symbols"))
        except (TypeError, ValueError) as error:
            return refusal(400, str(error))
        new = [s for s in wanted if s not in page.symbols]
        if page.added + len(new) > self.max_symbols:
            return refusal(400, f"a page may add at most {self.max_symbols} symbol(s); this one "
                                f"has added {page.added}")
        page.add(new)
        return JSONResponse({"symbols": page.symbols})
