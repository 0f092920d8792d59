"""The live page's web application (Starlette), on the loop of the hub it reads.

::

    GET  /          the page (static/index.html; its script and style under /static/)
    GET  /events    Server-Sent Events: ``hello`` once ({"page", "symbols",
                    "maxSymbols", "connected"}), then a ``quote`` per quote (one
                    JSON object, as ``python -m pelora --json`` writes it) and a
                    ``status`` ({"connected"}) every STATUS_INTERVAL seconds
    POST /symbols   {"page": ID, "symbols": [...]}: adds symbols to that page's
                    event stream; answers {"symbols": [...]}, all of the page's

Each event stream is one consumer of the hub (``Hub.stream``), left when the
request ends: the tab closed, or the server is stopping. Any web page a
browser shows can send requests to 127.0.0.1, so the event stream and every
request that changes something answer 403 unless ``Host`` names the address
the page is served on and ``Origin``, when sent, is the page's own; a page
adds at most ``max_symbols`` symbols (400 beyond, and for a symbol the
connection layer refuses).
"""

from __future__ import annotations

import asyncio
import json
import secrets
from collections.abc import AsyncIterator, Iterable
from pathlib import Path
from typing import Any

from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, Response, StreamingResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

from ..formatting import json_line
from ..hub import Hub, HubStream
from .checks import page_symbols

__all__ = ["LivePage", "PageStream", "STATIC", "STATUS_INTERVAL"]

STATIC = Path(__file__).resolve().parent / "static"
# Seconds between two status events; they also tell a stream whose tab has gone.
STATUS_INTERVAL = 1.0
# Each tab's own buffer: a tab that falls behind keeps the newest quote of each symbol.
PAGE_BUFFER = 10_000
# The page and everything it loads come from its own origin, and nothing is framed.
PAGE_POLICY = ("default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
               "form-action 'self'; frame-ancestors 'none'")


def event(kind: str, data: str) -> str:
    """One Server-Sent Event; ``data`` is one line of JSON."""
    return f"event: {kind}\ndata: {data}\n\n"


def refusal(status: int, message: str) -> JSONResponse:
    return JSONResponse({"error": message}, status_code=status)


class PageStream:
    """One tab's consumer of the hub. Adding symbols replaces the consumer by
    one of all the page's symbols; the old one is read to its end first, so
    no quote is lost (one may come twice)."""

    def __init__(self, hub: Hub, symbols: list[str]) -> None:
        self.id = secrets.token_urlsafe(18)
        self.hub = hub
        self.initial = len(symbols)
        self.reader: HubStream = hub.stream(symbols, maxsize=PAGE_BUFFER, overflow="conflate")
        self.closed = False

    @property
    def symbols(self) -> list[str]:
        return list(self.reader.symbols)

    @property
    def added(self) -> int:
        """Symbols the page has added to those it started with."""
        return len(self.reader.symbols) - self.initial

    def add(self, symbols: list[str]) -> None:
        new = [s for s in symbols if s not in self.reader.symbols]
        if new and not self.closed:
            old = self.reader
            self.reader = self.hub.stream([*old.symbols, *new], maxsize=PAGE_BUFFER,
                                          overflow="conflate")
            old.close()

    def close(self) -> None:
        self.closed = True
        self.reader.close()

    async def events(self) -> AsyncIterator[str]:
        """The quotes and the status events, until the page closes (or the hub does)."""
        loop = asyncio.get_running_loop()
        reader = self.reader
        next_status = loop.time() + STATUS_INTERVAL
        while True:
            try:
                # Only the wait is timed: a quote already buffered comes at once.
                async with asyncio.timeout_at(next_status):
                    quote = await anext(reader)
            except TimeoutError:
                quote = None
            except StopAsyncIteration:
                if self.closed or reader is self.reader:
                    return
                reader = self.reader  # replaced by one with more symbols
                continue
            if quote is not None:
                yield event("quote", json_line(quote))
            if loop.time() >= next_status:
                next_status = loop.time() + STATUS_INTERVAL
                yield event("status", json.dumps({"connected": self.hub.connected}))


class LivePage:
    """The page's application (``app``, a Starlette ASGI app) for ``hub``,
    which must be running on the loop that serves it. Every tab starts with
    ``symbols`` (checked as ``page_symbols`` does) and may add
    ``max_symbols`` more; ``hosts`` are the ``Host`` values it answers to
    (``served_hosts``). ``close()`` ends every event stream."""

    def __init__(self, hub: Hub, symbols: Iterable[str], *, hosts: Iterable[str],
                 max_symbols: int = 20) -> None:
        if not isinstance(max_symbols, int) or max_symbols < 0:
            raise ValueError(f"max_symbols must be an int >= 0, not {max_symbols!r}")
        self.hub = hub
        self.symbols = page_symbols(list(symbols))
        self.hosts = frozenset(h.lower() for h in hosts)
        self.max_symbols = max_symbols
        self.pages: dict[str, PageStream] = {}
        self.closed = False
        self.app = Starlette(routes=[
            Route("/", self.index),
            Route("/events", self.events),
            Route("/symbols", self.add_symbols, methods=["POST"]),
            Mount("/static", StaticFiles(directory=STATIC)),
        ])

    def close(self) -> None:
        """Ends every event stream, and refuses new ones."""
        self.closed = True
        for page in list(self.pages.values()):
            page.close()

    def refuse(self, request: Request) -> Response | None:
        """A 403 unless the request names the page's host and comes from
        the page's own origin (or from no web page at all)."""
        host = request.headers.get("host", "").lower()
        if host not in self.hosts:
            return refusal(403, f"Host {host!r} is not the address this page is served on")
        origin = request.headers.get("origin")
        if origin is not None and origin.lower() != f"http://{host}":
            return refusal(403, f"requests from {origin!r} are not this page's own")
        return None

    async def index(self, request: Request) -> Response:
        return FileResponse(STATIC / "index.html", headers={
            "Content-Security-Policy": PAGE_POLICY, "Cache-Control": "no-cache"})

    async def events(self, request: Request) -> Response:
        refused = self.refuse(request)
        if refused is not None:
            return refused
        if self.closed:
            return refusal(503, "the page server is stopping")
        return StreamingResponse(self.page_events(), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-store"})

    async def page_events(self) -> AsyncIterator[str]:
        # The consumer is made once the response has begun: a request that
        # ends before that leaves nothing behind.
        page = PageStream(self.hub, self.symbols)
        self.pages[page.id] = page
        try:
            yield event("hello", json.dumps({"page": page.id, "symbols": page.symbols,
                                             "maxSymbols": self.max_symbols,
                                             "connected": self.hub.connected}))
            async for chunk in page.events():
                yield chunk
        finally:
            del self.pages[page.id]
            page.close()

    async def add_symbols(self, request: Request) -> Response:
        refused = self.refuse(request)
        if refused is not None:
            return refused
        try:
            body: Any = await request.json()
        except ValueError:
            body = None
        if not isinstance(body, dict) or not isinstance(body.get("page"), str):
            return refusal(400, 'the body must be JSON: {"page": ID, "symbols": [SYMBOL, ...]}')
        page = self.pages.get(body["page"])
        if page is None:
            return refusal(404, "no such page: its event stream has ended")
        try:
            wanted = page_symbols(body.get("symbols"))
        except (TypeError, ValueError) as error:
            return refusal(400, str(error))
        new = [s for s in wanted if s not in page.symbols]
        if page.added + len(new) > self.max_symbols:
            return refusal(400, f"a page may add at most {self.max_symbols} symbol(s); this one "
                                f"has added {page.added}")
        page.add(new)
        return JSONResponse({"symbols": page.symbols})
