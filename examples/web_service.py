"""Quotes for many clients from one hub: a Starlette service on uvicorn.

    pip install starlette uvicorn
    python examples/web_service.py [--host 127.0.0.1] [--port 8000] AAPL MSFT BTC-USD

One ``pelora.Hub`` serves the whole process, whatever the number of clients:
one set of feed connections subscribed to the union of what the clients ask
for. Each client is a consumer of its own, released when it goes away.

    GET /quotes?symbols=AAPL,MSFT   Server-Sent Events, a quote as JSON per event
    WS  /ws?symbols=AAPL,MSFT       a quote as JSON per text message
    GET /latest                     the last quote of each of the service's symbols
    GET /stats                      consumers, subscribed symbols, feed connections

Without ``symbols`` a client gets the service's own (the command line's).
Ctrl-C or SIGTERM closes the hub first, which ends every open stream, so the
server's graceful shutdown has nothing left to wait for.
"""

import argparse
import asyncio
import contextlib
import json
from collections.abc import AsyncGenerator, AsyncIterator
from types import FrameType

import uvicorn
from starlette.applications import Starlette
from starlette.requests import HTTPConnection, Request
from starlette.responses import JSONResponse, PlainTextResponse, Response, StreamingResponse
from starlette.routing import Route, WebSocketRoute
from starlette.websockets import WebSocket, WebSocketDisconnect

import pelora
from pelora import Quote
from pelora.connections import check_symbols
from pelora.hub import HubStream

# Per client: a page with more than this is refused (each symbol costs the
# hub a subscription for as long as the client stays).
MAX_SYMBOLS = 50
# A quiet stream still writes this often, so that a client that left is
# noticed and its consumer released even when no quote comes.
KEEPALIVE_SECONDS = 15.0
# Each client's own buffer: a slow one keeps only the newest quote per symbol.
CLIENT_BUFFER = 1000


class Service:
    """The process's hub, its own consumer for ``/latest``, and the loop they
    run on."""

    def __init__(self, symbols: list[str]) -> None:
        self.symbols = symbols
        self.latest: dict[str, Quote] = {}
        self.hub: pelora.Hub | None = None
        self.loop: asyncio.AbstractEventLoop | None = None

    @contextlib.asynccontextmanager
    async def lifespan(self, app: Starlette) -> AsyncGenerator[None]:
        """The hub lives as long as the application, a guest of its loop."""
        self.loop = asyncio.get_running_loop()
        async with pelora.Hub() as hub:
            self.hub = hub
            keeper = asyncio.create_task(self.keep_latest(hub.stream(self.symbols)))
            try:
                yield
            finally:
                keeper.cancel()

    async def keep_latest(self, quotes: HubStream) -> None:
        async with quotes:
            async for quote in quotes:
                # The hub's dicts are shared by every consumer: keep, never change.
                self.latest[quote.get("id", "")] = quote

    def stop(self) -> None:
        """Ends every consumer and closes the hub; from a signal handler too."""
        if self.loop is not None and self.hub is not None:
            self.loop.call_soon_threadsafe(self.hub.close)

    def consumer(self, connection: HTTPConnection) -> HubStream:
        """A consumer of the symbols the client asked for; ValueError (or
        TypeError) names what is wrong with them, RuntimeError while the hub
        is not running."""
        if self.hub is None:
            raise RuntimeError("the hub is not running")
        asked = connection.query_params.get("symbols")
        symbols = self.symbols if asked is None else asked.split(",")
        if len(symbols) > MAX_SYMBOLS:
            raise ValueError(f"at most {MAX_SYMBOLS} symbols per client, not {len(symbols)}")
        return self.hub.stream(symbols, maxsize=CLIENT_BUFFER, overflow="conflate")

    # ---------------------------------------------------------- endpoints

    async def quotes(self, request: Request) -> Response:
        try:
            quotes = self.consumer(request)
        except (TypeError, ValueError) as error:
            return PlainTextResponse(f"{error}\n", status_code=400)
        except RuntimeError as error:
            return PlainTextResponse(f"{error}\n", status_code=503)
        return StreamingResponse(self.events(quotes), media_type="text/event-stream",
                                 headers={"Cache-Control": "no-store"})

    async def events(self, quotes: HubStream) -> AsyncIterator[str]:
        # Starlette cancels this generator when the client disconnects; the
        # `async with` then takes the consumer off the hub.
        async with quotes:
            stream = aiter(quotes)
            while True:
                try:
                    quote = await asyncio.wait_for(anext(stream), KEEPALIVE_SECONDS)
                except TimeoutError:
                    yield ": keep-alive\n\n"
                except StopAsyncIteration:  # the hub has closed
                    return
                else:
                    yield f"data: {json.dumps(quote)}\n\n"

    async def websocket(self, websocket: WebSocket) -> None:
        try:
            quotes = self.consumer(websocket)
        except (TypeError, ValueError, RuntimeError) as error:
            await websocket.accept()
            await websocket.close(code=1008, reason=str(error)[:120])
            return
        async with quotes:
            await websocket.accept()
            sender = asyncio.create_task(self.send_all(websocket, quotes))
            try:
                # Whatever the client sends is ignored; its going away ends the send.
                while (await websocket.receive())["type"] != "websocket.disconnect":
                    pass
            except WebSocketDisconnect:
                pass
            finally:
                sender.cancel()
                with contextlib.suppress(asyncio.CancelledError, WebSocketDisconnect, OSError):
                    await sender

    async def send_all(self, websocket: WebSocket, quotes: HubStream) -> None:
        async for quote in quotes:
            await websocket.send_text(json.dumps(quote))
        await websocket.close()  # the hub has closed

    async def latest_quotes(self, request: Request) -> Response:
        return JSONResponse(self.latest)

    async def stats(self, request: Request) -> Response:
        if self.hub is None:
            return PlainTextResponse("the hub is not running\n", status_code=503)
        return JSONResponse({"consumers": self.hub.consumers,
                             "symbols": sorted(self.hub.subscribed()),
                             "connections": self.hub.stats.connections,
                             "connected": self.hub.connected})


def make_app(service: Service) -> Starlette:
    return Starlette(routes=[Route("/quotes", service.quotes),
                             WebSocketRoute("/ws", service.websocket),
                             Route("/latest", service.latest_quotes),
                             Route("/stats", service.stats)],
                     lifespan=service.lifespan)


class Server(uvicorn.Server):
    """uvicorn's server, which closes the hub as soon as it is told to stop:
    open event streams would otherwise hold its graceful shutdown."""

    def __init__(self, config: uvicorn.Config, service: Service) -> None:
        super().__init__(config)
        self.service = service

    def handle_exit(self, sig: int, frame: FrameType | None) -> None:
        self.service.stop()
        super().handle_exit(sig, frame)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("symbols", nargs="*", default=["AAPL", "BTC-USD"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    args = parser.parse_args()
    try:
        check_symbols(args.symbols)
    except (TypeError, ValueError) as error:
        parser.error(str(error))
    service = Service(args.symbols)
    config = uvicorn.Config(make_app(service), host=args.host, port=args.port, loop="asyncio")
    try:
        # On a signal uvicorn shuts down in order, then hands the signal back
        # to Python: KeyboardInterrupt here, or SIGTERM's default end.
        Server(config, service).run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
