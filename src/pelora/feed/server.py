"""The feed server: a TLS WebSocket server on its own thread and loop.

Clients send ``{"subscribe": [...]}`` / ``{"unsubscribe": [...]}`` text frames;
the server pushes ``{"type":"pricing","message":"<base64 PricingData>"}`` text
frames for subscribed symbols. What a request does is up to its
RequestHandler (requests.py); quotes come from the loops of sources.py; the
fault switches of faults.py can be thrown from the calling thread at any time.
By default the feed behaves as the live feed does (live.py): a symbol cap per
connection, refusals, a snapshot on subscribe, market hours, no bid or ask.

The server keeps only what its open connections need, and counters: what a
test wants to see of past frames and connections it records through a
FeedObserver.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import itertools
import os
import random
import ssl
import threading
import time
from collections import deque
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from typing import Any, Protocol, TypeVar, cast

import picows
from picows import WSFrame, WSListener, WSMsgType, WSTransport

from .. import wire
from . import faults
from .faults import Turnaways
from .frames import close_payload, ws_frame
from .live import LiveQuotes, LiveRequests, LiveSettings, Market, silence_at_random, \
    silence_random_connection
from ..recording import Recorded
from .requests import LenientRequests, RequestHandler
from .sources import QuoteSource, play_recording, replay_plays, stream_quotes
from .synthetic import SyntheticQuotes

T = TypeVar("T")

SYMBOLS_PER_TURN = 1024
"""Symbols of a request applied in one loop turn; a larger request goes on
in later turns, so that one client's 90,000 symbols do not hold up the rest."""


class FeedObserver(Protocol):
    """Told of what happens on the feed, on the feed's thread, with no lock of
    the feed held (an observer may call the feed's accessors)."""

    def handshake(self, conn_id: int, path: str, headers: dict[str, str]) -> None: ...

    def opened(self, conn_id: int) -> None: ...

    def frame(self, conn_id: int, msg_type: WSMsgType, payload: bytes) -> None: ...

    def closed(self, conn_id: int, subscriptions: frozenset[str]) -> None: ...

    def turned_away(self) -> None: ...


class _Detached(asyncio.BufferedProtocol):
    """The protocol of a transport whose connection has ended: nothing
    reaches it, and it refers to nothing."""

    def get_buffer(self, sizehint: int) -> bytearray:
        return bytearray(1)

    def buffer_updated(self, nbytes: int) -> None:
        pass


_DETACHED = _Detached()


class FeedConnection(WSListener):
    """One client connection, as the feed's loop sees it.

    ``subscriptions`` is what it is served; ``silent`` stops its quotes (it
    still answers pings); ``paused_since`` is when its transport asked the
    feed to stop writing (None: writable).
    """

    def __init__(self, conn_id: int, close_timeout: float,
                 on_open: Callable[[FeedConnection], None],
                 on_frame: Callable[[FeedConnection, WSFrame], None],
                 on_close: Callable[[FeedConnection], None],
                 on_pause: Callable[[FeedConnection], None]) -> None:
        super().__init__()
        self.id = conn_id
        self._transport: WSTransport | None = None
        self.subscriptions: set[str] = set()
        self.pending: deque[list[Any]] = deque()  # [action, symbols, next index] still to apply
        self.closing = False  # a close frame went out; send nothing more
        self.silent = False
        self.paused_since: float | None = None
        self.writable = asyncio.Event()
        self.writable.set()
        self._close_timeout = close_timeout
        self._on_open = on_open
        self._on_frame = on_frame
        self._on_close = on_close
        self._on_pause = on_pause

    @property
    def transport(self) -> WSTransport:
        """The connection's transport; RuntimeError before the handshake has
        given it one (the server holds only connections past that)."""
        if self._transport is None:
            raise RuntimeError(f"feed connection {self.id} has no transport yet")
        return self._transport

    @property
    def has_transport(self) -> bool:
        """Whether the handshake has given it a transport (kept once ended)."""
        return self._transport is not None

    def on_ws_connected(self, transport: WSTransport) -> None:
        self._transport = transport
        self._on_open(self)

    def on_ws_frame(self, transport: WSTransport, frame: WSFrame) -> None:
        self._on_frame(self, frame)

    def on_ws_disconnected(self, transport: WSTransport) -> None:
        self.writable.set()  # release a fast_push waiting on this connection
        # asyncio's TLS layer keeps bound methods of the WebSocket protocol
        # once the connection is lost: a reference cycle through its 256 KB
        # read buffer and the OpenSSL objects, which only the cycle collector
        # frees, long after (a full collection runs more rarely the longer the
        # feed lives), and meanwhile the freed heap fragments. Handing the
        # dead transport a protocol that holds nothing breaks the cycle, so a
        # connection's memory goes back at once.
        transport.underlying_transport.set_protocol(_DETACHED)
        self._on_close(self)

    def pause_writing(self) -> None:
        self.paused_since = time.monotonic()
        self.writable.clear()
        self._on_pause(self)

    def resume_writing(self) -> None:
        self.paused_since = None
        self.writable.set()

    @property
    def buffered(self) -> int:
        """Bytes written to this connection that the socket has not taken yet."""
        return self.transport.underlying_transport.get_write_buffer_size()

    def close(self, payload: bytes = b"") -> None:
        """Send a close frame with this payload (b"": no status code); the TCP
        connection ends when the client answers, or after the close timeout."""
        self.transport.send(WSMsgType.CLOSE, payload)
        self.closing = True
        asyncio.get_running_loop().call_later(self._close_timeout, self.abort)

    def refuse(self) -> None:
        """End the connection as the live feed ends one whose request it
        cannot take: a close frame without a status code."""
        if not self.closing:
            self.close(b"")

    def abort(self) -> None:
        """End the TCP connection now, without a close frame."""
        if self._transport is not None and not self._transport.is_disconnected:
            self._transport.disconnect(graceful=False)


class FeedServer:
    """The local feed. Use as a context manager or call start()/stop().

    Public methods may be called from any thread; they hop to the server's
    loop and wait for it. ``ssl_context=None`` serves plain ws://.
    ``live``: which of the live feed's behaviours it has (see live.py); None
    is the plain feed, which takes any request and any number of symbols.
    ``requests`` replaces the request handler that ``live`` implies.
    ``paused_limit``: a connection whose writing stays paused (its client does
    not read) this long is dropped, as a real server drops it; None keeps it.
    """

    def __init__(self, ssl_context: ssl.SSLContext | None, host: str = "127.0.0.1",
                 port: int = 0, *, close_timeout: float = 2.0,
                 use_aiofastnet: bool | None = False, paused_limit: float | None = 20.0,
                 live: LiveSettings | None = LiveSettings(),
                 requests: RequestHandler | None = None,
                 observer: FeedObserver | None = None) -> None:
        self.host = host
        self._port = port
        self._ssl = ssl_context
        self._close_timeout = close_timeout
        self._use_aiofastnet = use_aiofastnet
        self._paused_limit = paused_limit
        self._live = live
        self.market = Market(live.market if live is not None else "open")
        """The market state per instrument type; switch it at any time."""
        if requests is None:
            requests = LenientRequests() if live is None else \
                LiveRequests(live.symbols_per_connection, strict=live.strict)
        self._requests: RequestHandler = requests
        self._live_quotes: LiveQuotes | None = None  # the stream's source, for snapshots
        self._random_silence: asyncio.Task[None] | None = None
        self._observer = observer
        # Guards what other threads read: the open connections, their
        # subscriptions and the counters. Never held while calling out.
        self._lock = threading.Lock()
        self._open: dict[int, FeedConnection] = {}
        self._subscribers: dict[str, set[FeedConnection]] = {}
        self._new_symbols: set[str] = set()  # first subscribed since take_new_symbols
        self._ids = itertools.count(1)
        self._accepted = 0
        self._rejected = 0
        self._frames_in = 0
        self._mode = "serve"
        self._silent = False
        self._turnaways = Turnaways(self._turned_away)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.Server | None = None
        self._stream: asyncio.Task[None] | None = None
        self._replay: concurrent.futures.Future[int] | None = None

    # lifecycle

    def start(self) -> FeedServer:
        """Start listening; returns once connections are accepted."""
        if self._thread is not None:
            return self
        started: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._thread = threading.Thread(target=self._run, args=(started,),
                                        name="pelora-feed", daemon=True)
        self._thread.start()
        try:
            started.result(timeout=10)
        except BaseException:
            self._thread.join(5)
            self._thread = None
            raise
        return self

    def stop(self) -> None:
        """Close every connection and the listener, and end the thread."""
        if self._thread is None:
            return
        loop = self._loop
        assert loop is not None
        try:
            asyncio.run_coroutine_threadsafe(self._shutdown(), loop).result(timeout=10)
        finally:
            loop.call_soon_threadsafe(loop.stop)
            self._thread.join(10)
            self._thread = None

    def __enter__(self) -> FeedServer:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._port

    @property
    def host_port(self) -> str:
        return f"{self.host}:{self._port}"

    @property
    def url(self) -> str:
        return f"{'wss' if self._ssl else 'ws'}://{self.host_port}/?version=2"

    # the connections

    def subscriptions(self, conn_id: int | None = None) -> frozenset[str]:
        """An open connection's symbols (empty for any other id), or the
        union over the open ones."""
        with self._lock:
            if conn_id is None:
                return frozenset(self._subscribers)
            conn = self._open.get(conn_id)
            return frozenset(conn.subscriptions) if conn is not None else frozenset()

    @property
    def connections(self) -> int:
        """WebSocket connections open now."""
        with self._lock:
            return len(self._open)

    def connection_ids(self) -> list[int]:
        with self._lock:
            return list(self._open)

    def buffered(self, conn_id: int) -> int:
        """Bytes the feed has written to an open connection that its socket
        has not taken yet (0 for any other id)."""
        def run() -> int:
            conn = self._open.get(conn_id)
            return conn.buffered if conn is not None and conn.has_transport else 0
        return self._call(run)

    @property
    def accepted(self) -> int:
        """WebSocket handshakes completed since start."""
        with self._lock:
            return self._accepted

    @property
    def rejected(self) -> int:
        """TCP connections turned away by the refuse and stall modes."""
        with self._lock:
            return self._rejected

    @property
    def frames_received(self) -> int:
        """Frames the clients have sent, of every kind, since start."""
        with self._lock:
            return self._frames_in

    def open_connections(self) -> list[FeedConnection]:
        """The open connections themselves, for code on the feed's loop."""
        with self._lock:
            return list(self._open.values())

    def set_silent(self, conn_id: int, on: bool) -> bool:
        """Stop (or restart) the quotes of one open connection; it still
        answers pings. False when no such connection is open."""
        def run() -> bool:
            conn = self._open.get(conn_id)
            if conn is not None:
                conn.silent = bool(on)
            return conn is not None
        return self._call(run)

    def silence_random_connection(self, seed: int | None = None) -> int | None:
        """Make one open connection, picked at random, go silent for good (it
        still answers pings); its id, None when no connection gets quotes."""
        return self._call(silence_random_connection, self, random.Random(seed))

    def start_random_silence(self, every: float, seed: int | None = None) -> None:
        """Every ``every`` seconds one open connection goes silent (replaces
        a schedule started before)."""
        if not every > 0:
            raise ValueError("every must be positive")

        def run() -> None:
            self.stop_random_silence()
            self._random_silence = asyncio.get_running_loop().create_task(
                silence_at_random(self, every, random.Random(seed)))
        self._call(run)

    def stop_random_silence(self) -> None:
        def run() -> None:
            if self._random_silence is not None:
                self._random_silence.cancel()
                self._random_silence = None
        self._call(run)

    # for the quote loops, on the feed's loop

    def is_subscribed(self, symbol: str) -> bool:
        """Whether some open connection is subscribed to ``symbol``."""
        return symbol in self._subscribers

    def wants(self, symbol: str) -> bool:
        """Whether a quote of ``symbol`` would go anywhere now: to a
        subscribed connection that is writable, not silent, not closing."""
        if self._silent:
            return False
        return any(_takes_quotes(c) for c in self._subscribers.get(symbol, ()))

    def any_subscribed(self, symbols: set[str]) -> bool:
        """Whether an open connection is subscribed to one of ``symbols``
        (to anything at all when empty)."""
        if not symbols:
            return any(not c.closing for c in self._open.values())
        return any(s in self._subscribers for s in symbols)

    def take_new_symbols(self) -> set[str]:
        """The symbols that gained their first subscriber since the last call."""
        with self._lock:
            new, self._new_symbols = self._new_symbols, set()
        return new

    def send_quote(self, payload: bytes, symbol: str | None) -> int:
        """Send a generated quote (a whole text frame payload) to the
        connections that take quotes of ``symbol`` now (all, when None)."""
        if self._silent:
            return 0
        pool = self._open.values() if symbol is None else self._subscribers.get(symbol, ())
        count = 0
        for c in pool:
            if _takes_quotes(c):
                c.transport.send(WSMsgType.TEXT, payload)
                count += 1
        return count

    # sending

    def push(self, message: bytes | Mapping[str, Any], symbol: str | None = None, *,
             conn_id: int | None = None) -> int:
        """Send one pricing envelope to the connections subscribed to
        ``symbol`` (to all when None), paused or not. ``message`` is
        PricingData bytes or a fields dict for wire.encode. Returns how many
        connections got it."""
        pb = bytes(message) if isinstance(message, (bytes, bytearray, memoryview)) \
            else wire.encode(message)
        return self._call(self._send, WSMsgType.TEXT, wire.envelope(pb), symbol, conn_id, True)

    def push_raw(self, payload: bytes | str, msg_type: WSMsgType = WSMsgType.TEXT, *,
                 conn_id: int | None = None, fin: bool = True) -> int:
        """Send any payload as one frame of any type, subscriptions ignored."""
        if isinstance(payload, str):
            payload = payload.encode()
        return self._call(self._send, msg_type, bytes(payload), None, conn_id, fin)

    def write_raw(self, data: bytes, *, conn_id: int | None = None) -> int:
        """Write bytes straight to the TLS stream (see ws_frame), bypassing picows."""
        def run() -> int:
            targets = self._targets(None, conn_id)
            for c in targets:
                c.transport.underlying_transport.write(data)
            return len(targets)
        return self._call(run)

    def fast_push(self, n: int, payloads: Sequence[bytes], *, conn_id: int | None = None,
                  symbol: str | None = None) -> concurrent.futures.Future[int]:
        """Send ``n`` text frames, cycling through ``payloads`` (whole frame
        payloads, e.g. wire.envelope(...)), as fast as the clients take them.

        Frames are pre-built and written in large batches, honouring the
        transport's flow control. Returns at once; the future gives the number
        of frames written per connection.
        """
        if not payloads:
            raise ValueError("fast_push needs at least one payload")
        frames = [ws_frame(p) for p in payloads]
        return asyncio.run_coroutine_threadsafe(
            self._fast_push(n, frames, symbol, conn_id), self._require_loop())

    def paced_push(self, n: int, rate: float, make_payload: Callable[[int], bytes], *,
                   conn_id: int | None = None) -> concurrent.futures.Future[list[int]]:
        """Send ``n`` text frames at ``rate`` per second. Each payload is made
        at its send time by ``make_payload(stamp)``, where ``stamp`` is
        time.monotonic_ns() just before (for latency measures). A send that
        falls behind by more than one interval moves the schedule on rather
        than bursting. Returns at once; the future gives the ns each send
        took, from the stamp to the frame handed to the transport."""
        return asyncio.run_coroutine_threadsafe(
            self._paced_push(n, rate, make_payload, conn_id), self._require_loop())

    # faults

    @property
    def mode(self) -> str:
        return self._mode

    def set_mode(self, mode: str) -> None:
        """How new TCP connections on the port are met (see faults.MODES);
        open ones stay as they are."""
        faults.check_mode(mode)
        asyncio.run_coroutine_threadsafe(self._listen(mode), self._require_loop()).result(10)

    @property
    def silent(self) -> bool:
        """A silent server reads but writes nothing: no pongs, no quotes, no
        close replies. Settable at any time."""
        return self._silent

    @silent.setter
    def silent(self, on: bool) -> None:
        self._silent = bool(on)

    def stop_reading(self, conn_id: int | None = None) -> int:
        """Stop reading from connections, a peer that does not read: the
        kernel's buffers fill, then the client's. Writing goes on."""
        return self._call(lambda: faults.set_reading(self._pick(conn_id), False))

    def resume_reading(self, conn_id: int | None = None) -> int:
        return self._call(lambda: faults.set_reading(self._pick(conn_id), True))

    def drop(self, conn_id: int | None = None) -> int:
        """Abort connections at the TCP level: no close frame, no TLS close_notify."""
        def run() -> int:
            count = faults.drop(self._pick(conn_id))
            if conn_id is None:
                self._turnaways.abort_stalled()
            return count
        return self._call(run)

    def close(self, code: int | None = 1000, reason: bytes | str = b"", *,
              conn_id: int | None = None) -> int:
        """Send a close frame with any code (None: no code) and any reason
        bytes, valid UTF-8 or not; the TCP connection ends when the client
        answers, or after close_timeout."""
        payload = close_payload(code, reason)

        def run() -> int:
            targets = self._pick(conn_id)
            for c in targets:
                c.close(payload)
            return len(targets)
        return self._call(run)

    def close_mid_frame(self, *, conn_id: int | None = None, size: int = 1000) -> int:
        """Write a text frame header for ``size`` bytes and half the payload, then abort."""
        data = faults.half_frame(size)

        async def run() -> int:
            targets = self._pick(conn_id)
            await asyncio.gather(*(faults.close_mid_frame(c, data) for c in targets))
            return len(targets)
        return asyncio.run_coroutine_threadsafe(run(), self._require_loop()).result(10)

    # streaming

    def start_stream(self, rate: float = 5.0, source: QuoteSource | None = None, *,
                     rates: Mapping[str, float] | None = None) -> None:
        """Push ``rate`` quotes per second for every subscribed symbol (or
        ``rates[symbol]`` for the symbols named there), from ``source`` (a
        SyntheticQuotes walk unless given)."""
        per_symbol = dict(rates or {})
        if not all(r > 0 for r in (rate, *per_symbol.values())):
            raise ValueError("rates must be positive")
        src: QuoteSource = source if source is not None else SyntheticQuotes()
        if self._live is not None:
            src = LiveQuotes(src, self.market, self._live)

        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
            self._live_quotes = src if isinstance(src, LiveQuotes) else None
            self._stream = asyncio.get_running_loop().create_task(stream_quotes(self, src, rate, per_symbol))
        self._call(run)

    def stop_stream(self) -> None:
        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
                self._stream = None
            self._live_quotes = None
        self._call(run)

    def start_replay(self, recording: Iterable[Recorded] | str | os.PathLike[str],
                     speed: float = 1.0, *, max_gap: float = 5.0, repeat: bool = False,
                     wait: bool = True) -> concurrent.futures.Future[int]:
        """Play the text frames of a recording (a file or Recorded frames)
        back at their recorded pace, ``speed`` times faster, each to the
        connections subscribed to its quote's symbol, or to every connection
        when it carries no symbol. Payloads go out byte for byte.

        With ``wait`` each pass starts once some connection has subscribed to
        one of the recording's symbols. Returns at once; the future gives the
        number of frames played, after one pass (``repeat``: never; cancel it
        or call stop_replay). A replay started before replaces it.
        """
        plays = replay_plays(recording, speed, max_gap)
        self.stop_replay()
        future = asyncio.run_coroutine_threadsafe(play_recording(self, plays, repeat, wait),
                                                  self._require_loop())
        self._replay = future
        return future

    def stop_replay(self) -> None:
        if self._replay is not None:
            self._replay.cancel()
            self._replay = None

    # --- loop side ---------------------------------------------------------

    def _require_loop(self) -> asyncio.AbstractEventLoop:
        if self._loop is None or self._thread is None:
            raise RuntimeError("the feed server is not running")
        return self._loop

    def _call(self, fn: Callable[..., T], *args: Any) -> T:
        loop = self._require_loop()
        if threading.current_thread() is self._thread:
            return fn(*args)
        done: concurrent.futures.Future[T] = concurrent.futures.Future()

        def run() -> None:
            try:
                done.set_result(fn(*args))
            except BaseException as exc:
                done.set_exception(exc)
        loop.call_soon_threadsafe(run)
        return done.result(timeout=10)

    def _run(self, started: concurrent.futures.Future[None]) -> None:
        loop = asyncio.new_event_loop()
        self._loop = loop
        try:
            loop.run_until_complete(self._listen("serve"))
        except BaseException as exc:
            loop.close()
            started.set_exception(exc)
            return
        started.set_result(None)
        try:
            loop.run_forever()
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _listen(self, mode: str) -> None:
        if self._server is not None:
            # Stops listening only; open connections carry on.
            self._server.close()
            self._server = None
        loop = asyncio.get_running_loop()
        if mode == "serve":
            extra: dict[str, Any] = {}
            # picows leaves host and port unannotated.
            create_server = cast("Callable[..., Awaitable[asyncio.Server]]", picows.ws_create_server)
            if "use_aiofastnet" in inspect.signature(create_server).parameters:
                extra["use_aiofastnet"] = self._use_aiofastnet
            server = await create_server(
                self._new_connection, self.host, self._port, ssl=self._ssl,
                reuse_address=True, enable_auto_pong=False, **extra)
        elif mode in ("refuse", "stall"):
            stall = mode == "stall"
            server = await loop.create_server(lambda: self._turnaways.protocol(stall),
                                              self.host, self._port, reuse_address=True)
        else:
            server = None
        self._server = server
        if server is not None and self._port == 0:
            self._port = server.sockets[0].getsockname()[1]
        self._mode = mode

    async def _shutdown(self) -> None:
        if self._server is not None:
            self._server.close()
            self._server = None
        for task in asyncio.all_tasks():
            if task is not asyncio.current_task():
                task.cancel()
        faults.drop(self._pick(None))
        self._turnaways.abort_stalled()
        deadline = time.monotonic() + 2
        while (self._open or self._turnaways.stalled) and time.monotonic() < deadline:
            await asyncio.sleep(0.005)

    def _new_connection(self, request: Any) -> FeedConnection:
        conn = FeedConnection(next(self._ids), self._close_timeout, self._opened,
                              self._on_frame, self._closed, self._paused)
        if self._observer is not None:
            path = request.path.decode("utf-8", "replace")
            headers = {k.lower(): v for k, v in request.headers.items()}
            self._observer.handshake(conn.id, path, headers)
        return conn

    def _opened(self, conn: FeedConnection) -> None:
        with self._lock:
            self._open[conn.id] = conn
            self._accepted += 1
        if self._observer is not None:
            self._observer.opened(conn.id)

    def _closed(self, conn: FeedConnection) -> None:
        # Forget the connection whole: it holds its transport and buffers.
        conn.pending.clear()
        symbols = frozenset(conn.subscriptions)
        with self._lock:
            self._open.pop(conn.id, None)
            for symbol in symbols:
                self._unsubscribe(conn, symbol)
        self._requests.forget(conn)
        if self._observer is not None:
            self._observer.closed(conn.id, symbols)

    def _turned_away(self) -> None:
        with self._lock:
            self._rejected += 1
        if self._observer is not None:
            self._observer.turned_away()

    def _paused(self, conn: FeedConnection) -> None:
        if self._paused_limit is not None:
            asyncio.get_running_loop().call_later(self._paused_limit, self._drop_if_still_paused,
                                                  conn, conn.paused_since)

    def _drop_if_still_paused(self, conn: FeedConnection, since: float | None) -> None:
        if conn.paused_since is not None and conn.paused_since == since:
            conn.abort()

    def _on_frame(self, conn: FeedConnection, frame: WSFrame) -> None:
        payload = frame.get_payload_as_bytes()
        with self._lock:
            self._frames_in += 1
        if frame.msg_type == WSMsgType.TEXT:
            self._request(conn, payload)
        if self._observer is not None:
            self._observer.frame(conn.id, frame.msg_type, payload)
        if self._silent:
            return
        if frame.msg_type == WSMsgType.PING:
            conn.transport.send_pong(payload)
        elif frame.msg_type == WSMsgType.CLOSE:
            if not conn.closing:
                conn.closing = True
                conn.transport.send(WSMsgType.CLOSE, payload[:2])
            conn.transport.disconnect()

    def _request(self, conn: FeedConnection, payload: bytes) -> None:
        changes = self._requests.changes(conn, payload)
        if not changes:
            return
        idle = not conn.pending
        conn.pending.extend([action, symbols, 0] for action, symbols in changes)
        if idle:
            self._apply_pending(conn)

    def _apply_pending(self, conn: FeedConnection) -> None:
        """Apply a slice of the connection's pending changes; the rest goes on
        in a later loop turn, after what other connections have to do."""
        budget = SYMBOLS_PER_TURN
        fresh: list[str] = []  # newly served here: each gets its snapshot
        with self._lock:
            while conn.pending and budget:
                change = conn.pending[0]
                action, symbols, start = change
                end = min(len(symbols), start + budget)
                if action == "subscribe":
                    fresh.extend(s for s in symbols[start:end] if self._subscribe(conn, s))
                else:
                    for symbol in symbols[start:end]:
                        self._unsubscribe(conn, symbol)
                budget -= end - start
                if end == len(symbols):
                    conn.pending.popleft()
                else:
                    change[2] = end
        if fresh:
            self._send_snapshots(conn, fresh)
        if conn.pending and conn.id in self._open:
            asyncio.get_running_loop().call_soon(self._apply_pending, conn)

    def _send_snapshots(self, conn: FeedConnection, symbols: list[str]) -> None:
        quotes, live = self._live_quotes, self._live
        if quotes is None or live is None or not live.snapshot or self._silent \
                or not _takes_quotes(conn):
            return
        now = time.time()
        for symbol in symbols:
            fields = quotes.snapshot(symbol, now)
            if fields is not None:
                conn.transport.send(WSMsgType.TEXT, wire.envelope(wire.encode(fields)))

    def _subscribe(self, conn: FeedConnection, symbol: str) -> bool:
        """Whether the connection was not subscribed to ``symbol`` before."""
        # Both index updates run with self._lock held.
        if symbol in conn.subscriptions:
            return False
        conn.subscriptions.add(symbol)
        holders = self._subscribers.get(symbol)
        if holders is None:
            holders = self._subscribers[symbol] = set()
            self._new_symbols.add(symbol)
        holders.add(conn)
        return True

    def _unsubscribe(self, conn: FeedConnection, symbol: str) -> None:
        conn.subscriptions.discard(symbol)
        holders = self._subscribers.get(symbol)
        if holders is None:
            return
        holders.discard(conn)
        if not holders:
            del self._subscribers[symbol]
            self._new_symbols.discard(symbol)
            if self._live_quotes is not None:
                self._live_quotes.forget(symbol)

    def _pick(self, conn_id: int | None) -> list[FeedConnection]:
        with self._lock:
            return [c for c in self._open.values() if conn_id is None or c.id == conn_id]

    def _targets(self, symbol: str | None, conn_id: int | None) -> list[FeedConnection]:
        if self._silent:
            return []
        with self._lock:
            pool = self._open.values() if symbol is None else self._subscribers.get(symbol, ())
            return [c for c in pool if not c.closing and not c.silent
                    and (conn_id is None or c.id == conn_id)]

    def _send(self, msg_type: WSMsgType, payload: bytes, symbol: str | None,
              conn_id: int | None, fin: bool) -> int:
        targets = self._targets(symbol, conn_id)
        for c in targets:
            c.transport.send(msg_type, payload, fin)
        return len(targets)

    async def _fast_push(self, n: int, frames: list[bytes], symbol: str | None,
                         conn_id: int | None) -> int:
        targets = self._targets(symbol, conn_id)
        if not targets:
            return 0
        # One pass over the payloads as a single blob: batches of whole cycles
        # keep the Python work per frame near zero.
        cycle = b"".join(frames)
        per_batch = max(1, (256 * 1024) // len(cycle))
        batch = cycle * per_batch
        sent = 0
        while sent < n:
            left = n - sent
            if left >= per_batch * len(frames):
                data, count = batch, per_batch * len(frames)
            else:
                whole, rest = divmod(left, len(frames))
                data, count = cycle * whole + b"".join(frames[:rest]), left
            live = [c for c in targets if not c.closing and c.id in self._open]
            if not live:
                break
            for c in live:
                c.transport.underlying_transport.write(data)
            sent += count
            for c in live:
                await c.writable.wait()
            await asyncio.sleep(0)  # let pings and closes in between batches
        return sent

    async def _paced_push(self, n: int, rate: float, make_payload: Callable[[int], bytes],
                          conn_id: int | None) -> list[int]:
        loop = asyncio.get_running_loop()
        interval = 1.0 / rate
        costs: list[int] = []
        due = loop.time()
        for _ in range(n):
            targets = self._targets(None, conn_id)
            if not targets:
                break
            stamp = time.monotonic_ns()
            payload = make_payload(stamp)
            for c in targets:
                c.transport.send(WSMsgType.TEXT, payload)
            costs.append(time.monotonic_ns() - stamp)
            due += interval
            now = loop.time()
            if now - due > interval:
                due = now
            await asyncio.sleep(max(0.0, due - now))
        return costs


def _takes_quotes(conn: FeedConnection) -> bool:
    # A transport can be lost a few writes before on_ws_disconnected runs:
    # writing on would only log "socket.send() raised exception" each time.
    return (not conn.closing and not conn.silent and conn.paused_since is None
            and not conn.transport.underlying_transport.is_closing())
