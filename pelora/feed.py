"""A local quote feed: a TLS WebSocket server that speaks the pricing protocol.

The same server backs the tests, the benchmarks and ``python -m pelora.feed``.
It runs on its own thread with its own event loop, so a client under test can
tear down everything on its own loop without taking the server with it.

Clients send ``{"subscribe": [...]}`` / ``{"unsubscribe": [...]}`` text frames;
the server pushes ``{"type":"pricing","message":"<base64 PricingData>"}`` text
frames for subscribed symbols. Every frame a client sends is recorded, and
faults (refused or stalled connections, drops, odd close frames, silence,
truncated frames) can be switched on from the calling thread at any time.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import inspect
import itertools
import math
import os
import random
import re
import ssl
import struct
import sys
import threading
import time
import zlib
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol, TypeVar

import orjson
import picows
from picows import WSFrame, WSListener, WSMsgType, WSTransport

from . import wire

T = TypeVar("T")

DEFAULT_HOSTS = ("127.0.0.1", "localhost")
MODES = ("serve", "refuse", "stall", "down")

_KINDS = {WSMsgType.TEXT: "text", WSMsgType.BINARY: "binary", WSMsgType.PING: "ping",
          WSMsgType.PONG: "pong", WSMsgType.CLOSE: "close",
          WSMsgType.CONTINUATION: "continuation"}


# --- TLS -------------------------------------------------------------------

def make_tls(directory: str | os.PathLike[str], hosts: Sequence[str] = DEFAULT_HOSTS, *,
             trusted: bool = True) -> tuple[ssl.SSLContext, str]:
    """A server SSL context with a certificate for ``hosts``, and the path of
    the PEM file of the CA that signed it.

    The trusted CA lives in ``directory`` (ca.pem, ca-key.pem) and is reused
    by later calls, so certificates for other names (a wrong-host test) chain
    to the CA the client already trusts. With ``trusted=False`` the
    certificate comes from a fresh CA that nobody trusts (untrusted-ca.pem).
    """
    import trustme  # a test and tooling dependency only

    folder = Path(directory)
    folder.mkdir(parents=True, exist_ok=True)
    if trusted:
        ca_pem, ca_key = folder / "ca.pem", folder / "ca-key.pem"
        if ca_pem.exists() and ca_key.exists():
            ca = trustme.CA.from_pem(ca_pem.read_bytes(), ca_key.read_bytes())
        else:
            ca = trustme.CA()
            _write_atomic(ca_key, ca.private_key_pem.bytes(), mode=0o600)
            _write_atomic(ca_pem, ca.cert_pem.bytes())
    else:
        ca = trustme.CA()
        ca_pem = folder / "untrusted-ca.pem"
        _write_atomic(ca_pem, ca.cert_pem.bytes())
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert(*hosts).configure_cert(context)
    return context, str(ca_pem)


def _write_atomic(path: Path, data: bytes, mode: int = 0o644) -> None:
    tmp = path.with_name(f".{path.name}.{os.getpid()}")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# --- frames ----------------------------------------------------------------

def ws_frame(payload: bytes | str, opcode: int = WSMsgType.TEXT, *, fin: bool = True,
             rsv: int = 0, mask: bytes | None = None, length: int | None = None) -> bytes:
    """One WebSocket frame, byte for byte, for writing past picows's checks.

    ``length`` overrides the declared payload length (a lying header);
    ``mask`` (4 bytes) masks the payload, which a server must never do.
    """
    if isinstance(payload, str):
        payload = payload.encode()
    size = len(payload) if length is None else length
    head = bytearray([(0x80 if fin else 0) | (rsv & 7) << 4 | (opcode & 0xF)])
    flag = 0x80 if mask is not None else 0
    if size < 126:
        head.append(flag | size)
    elif size < 1 << 16:
        head.append(flag | 126)
        head += struct.pack("!H", size)
    else:
        head.append(flag | 127)
        head += struct.pack("!Q", size)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return bytes(head) + payload


def close_payload(code: int | None, reason: bytes | str = b"") -> bytes:
    """A close frame payload; no code means an empty payload."""
    if isinstance(reason, str):
        reason = reason.encode()
    if code is None:
        return b""
    return struct.pack("!H", code) + reason


# --- records ---------------------------------------------------------------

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


class QuoteSource(Protocol):
    """Where streamed quotes come from: the synthetic walk below, or a replay
    of recorded quotes that implements the same call."""

    def quote(self, symbol: str, now: float) -> Mapping[str, Any] | None: ...


class _Connection(WSListener):
    def __init__(self, feed: FeedServer, conn_id: int) -> None:
        super().__init__()
        self.feed = feed
        self.id = conn_id
        self.transport: WSTransport | None = None
        self.subscriptions: set[str] = set()
        self.closing = False  # a close frame went out; send nothing more
        self.writable = asyncio.Event()
        self.writable.set()

    def on_ws_connected(self, transport: WSTransport) -> None:
        self.transport = transport
        self.feed._opened(self)

    def on_ws_frame(self, transport: WSTransport, frame: WSFrame) -> None:
        self.feed._on_frame(self, frame)

    def on_ws_disconnected(self, transport: WSTransport) -> None:
        self.feed._closed(self)

    def pause_writing(self) -> None:
        self.writable.clear()

    def resume_writing(self) -> None:
        self.writable.set()


class _Turnaway(asyncio.Protocol):
    """A TCP peer for the refuse and stall modes."""

    def __init__(self, feed: FeedServer, stall: bool) -> None:
        self.feed = feed
        self.stall = stall
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        with self.feed._cond:
            self.feed._rejected += 1
            self.feed._cond.notify_all()
        if self.stall:
            self.feed._stalled.add(transport)
        else:
            transport.abort()

    def data_received(self, data: bytes) -> None:
        pass  # a stalled peer reads the ClientHello and never answers

    def connection_lost(self, exc: Exception | None) -> None:
        self.feed._stalled.discard(self.transport)


# --- the server ------------------------------------------------------------

class FeedServer:
    """The local feed. Use as a context manager or call start()/stop().

    Public methods may be called from any thread; they hop to the server's
    loop and wait for it. ``ssl_context=None`` serves plain ws://.
    """

    def __init__(self, ssl_context: ssl.SSLContext | None, host: str = "127.0.0.1",
                 port: int = 0, *, close_timeout: float = 2.0,
                 use_aiofastnet: bool | None = False) -> None:
        self.host = host
        self._port = port
        self._ssl = ssl_context
        self._close_timeout = close_timeout
        self._use_aiofastnet = use_aiofastnet
        # Re-entrant so wait_for conditions can call the accessors below.
        self._cond = threading.Condition(threading.RLock())
        self._received: list[Received] = []
        self._handshakes: list[Handshake] = []
        self._open: dict[int, _Connection] = {}
        self._every: dict[int, _Connection] = {}
        self._ids = itertools.count(1)
        self._accepted = 0
        self._rejected = 0
        self._mode = "serve"
        self._silent = False
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: asyncio.Server | None = None
        self._stalled: set[asyncio.BaseTransport] = set()
        self._stream: asyncio.Task[None] | None = None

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

    # what the clients did

    @property
    def received(self) -> list[Received]:
        with self._cond:
            return list(self._received)

    def frames(self, kind: str | None = None, conn_id: int | None = None) -> list[Received]:
        with self._cond:
            return [r for r in self._received if (kind is None or r.kind == kind)
                    and (conn_id is None or r.conn_id == conn_id)]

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
        with self._cond:
            return list(self._handshakes)

    def subscriptions(self, conn_id: int | None = None) -> frozenset[str]:
        """One connection's symbols (open or not), or the union over open ones."""
        with self._cond:
            if conn_id is not None:
                return frozenset(self._every[conn_id].subscriptions)
            return frozenset().union(*(c.subscriptions for c in self._open.values()))

    @property
    def connections(self) -> int:
        """WebSocket connections open now."""
        with self._cond:
            return len(self._open)

    def connection_ids(self) -> list[int]:
        with self._cond:
            return list(self._open)

    @property
    def accepted(self) -> int:
        """WebSocket handshakes completed since start."""
        with self._cond:
            return self._accepted

    @property
    def rejected(self) -> int:
        """TCP connections turned away by the refuse and stall modes."""
        with self._cond:
            return self._rejected

    def clear(self) -> None:
        """Forget the recorded frames and handshakes."""
        with self._cond:
            self._received.clear()
            self._handshakes.clear()

    # waiting

    def wait_for(self, condition: Callable[[], T], timeout: float = 5.0,
                 what: str | None = None) -> T:
        """Block until ``condition()`` is truthy and return it; TimeoutError after ``timeout``."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = condition()
                if value:
                    return value
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(self._describe(what or "condition", timeout))
                # Wake now and then: the condition may watch state outside the feed.
                self._cond.wait(min(remaining, 0.05))

    async def wait_for_async(self, condition: Callable[[], T], timeout: float = 5.0,
                             what: str | None = None) -> T:
        """wait_for for a coroutine on the client's loop, which must keep running."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(self._describe(what or "condition", timeout))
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

    def _describe(self, what: str, timeout: float) -> str:
        with self._cond:
            tail = [(r.conn_id, r.kind, r.payload[:60]) for r in self._received[-5:]]
            return (f"no {what} within {timeout}s: open={len(self._open)} "
                    f"accepted={self._accepted} rejected={self._rejected} mode={self._mode} "
                    f"silent={self._silent} last frames={tail}")

    # sending

    def push(self, message: bytes | Mapping[str, Any], symbol: str | None = None, *,
             conn_id: int | None = None) -> int:
        """Send one pricing envelope to the connections subscribed to
        ``symbol`` (to all when None). ``message`` is PricingData bytes or a
        fields dict for wire.encode. Returns how many connections got it."""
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

    # faults

    @property
    def mode(self) -> str:
        return self._mode

    def set_mode(self, mode: str) -> None:
        """How new TCP connections on the port are met; open ones stay as they are.

        serve:  the WebSocket server.
        refuse: accept, then close the TCP connection at once.
        stall:  accept and read, never answer (a TLS handshake that hangs).
        down:   nothing listens (connection refused).
        """
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}")
        asyncio.run_coroutine_threadsafe(self._listen(mode), self._require_loop()).result(10)

    @property
    def silent(self) -> bool:
        """A silent server reads and records but writes nothing: no pongs,
        no quotes, no close replies. Settable at any time."""
        return self._silent

    @silent.setter
    def silent(self, on: bool) -> None:
        with self._cond:
            self._silent = bool(on)

    def drop(self, conn_id: int | None = None) -> int:
        """Abort connections at the TCP level: no close frame, no TLS close_notify."""
        def run() -> int:
            targets = self._pick(conn_id)
            for c in targets:
                c.transport.disconnect(graceful=False)
            if conn_id is None:
                for tr in list(self._stalled):
                    tr.abort()
            return len(targets)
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
                c.transport.send(WSMsgType.CLOSE, payload)
                c.closing = True
                self._loop.call_later(self._close_timeout, _abort, c)
            return len(targets)
        return self._call(run)

    def close_mid_frame(self, *, conn_id: int | None = None, size: int = 1000) -> int:
        """Write a text frame header for ``size`` bytes and half the payload, then abort."""
        if size < 2:
            raise ValueError("size must be at least 2")
        payload = wire.envelope(b"x" * size)[:size]
        data = ws_frame(payload)[: -(size - size // 2)]

        async def one(c: _Connection) -> None:
            tr = c.transport.underlying_transport
            tr.write(data)
            while tr.get_write_buffer_size() and not tr.is_closing():
                await asyncio.sleep(0.001)
            await asyncio.sleep(0.01)  # let the socket take the bytes before the abort
            c.transport.disconnect(graceful=False)

        async def run() -> int:
            targets = self._pick(conn_id)
            for c in targets:
                c.closing = True
            await asyncio.gather(*(one(c) for c in targets))
            return len(targets)
        return asyncio.run_coroutine_threadsafe(run(), self._require_loop()).result(10)

    # streaming

    def start_stream(self, rate: float = 5.0, source: QuoteSource | None = None) -> None:
        """Push ``rate`` quotes per second for every subscribed symbol, from
        ``source`` (a SyntheticQuotes walk unless given)."""
        if rate <= 0:
            raise ValueError("rate must be positive")
        src = source if source is not None else SyntheticQuotes()

        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
            self._stream = self._loop.create_task(self._run_stream(src, rate))
        self._call(run)

    def stop_stream(self) -> None:
        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
                self._stream = None
        self._call(run)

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
            if "use_aiofastnet" in inspect.signature(picows.ws_create_server).parameters:
                extra["use_aiofastnet"] = self._use_aiofastnet
            server = await picows.ws_create_server(
                self._new_connection, self.host, self._port, ssl=self._ssl,
                reuse_address=True, enable_auto_pong=False, **extra)
        elif mode in ("refuse", "stall"):
            stall = mode == "stall"
            server = await loop.create_server(lambda: _Turnaway(self, stall), self.host,
                                              self._port, reuse_address=True)
        else:
            server = None
        self._server = server
        if server is not None and self._port == 0:
            self._port = server.sockets[0].getsockname()[1]
        with self._cond:
            self._mode = mode

    async def _shutdown(self) -> None:
        if self._server is not None:
            self._server.close()
            self._server = None
        for task in asyncio.all_tasks():
            if task is not asyncio.current_task():
                task.cancel()
        for c in self._pick(None):
            c.transport.disconnect(graceful=False)
        for tr in list(self._stalled):
            tr.abort()
        deadline = time.monotonic() + 2
        while (self._open or self._stalled) and time.monotonic() < deadline:
            await asyncio.sleep(0.005)

    def _new_connection(self, request: Any) -> _Connection:
        conn = _Connection(self, next(self._ids))
        path = request.path.decode("utf-8", "replace")
        headers = {k.lower(): v for k, v in request.headers.items()}
        with self._cond:
            self._handshakes.append(Handshake(conn.id, path, headers))
        return conn

    def _opened(self, conn: _Connection) -> None:
        with self._cond:
            self._open[conn.id] = conn
            self._every[conn.id] = conn
            self._accepted += 1
            self._cond.notify_all()

    def _closed(self, conn: _Connection) -> None:
        conn.writable.set()  # release a fast_push waiting on this connection
        with self._cond:
            self._open.pop(conn.id, None)
            self._cond.notify_all()

    def _on_frame(self, conn: _Connection, frame: WSFrame) -> None:
        kind = _KINDS.get(frame.msg_type, str(frame.msg_type))
        payload = frame.get_payload_as_bytes()
        code = reason = None
        if frame.msg_type == WSMsgType.CLOSE:
            code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
            reason = payload[2:]
        with self._cond:
            self._received.append(Received(conn.id, kind, payload, code, reason))
            if frame.msg_type == WSMsgType.TEXT:
                _apply_request(conn.subscriptions, payload)
            silent = self._silent
            self._cond.notify_all()
        if silent:
            return
        if frame.msg_type == WSMsgType.PING:
            conn.transport.send_pong(payload)
        elif frame.msg_type == WSMsgType.CLOSE:
            if not conn.closing:
                conn.closing = True
                conn.transport.send(WSMsgType.CLOSE, payload[:2])
            conn.transport.disconnect()

    def _pick(self, conn_id: int | None) -> list[_Connection]:
        with self._cond:
            return [c for c in self._open.values() if conn_id is None or c.id == conn_id]

    def _targets(self, symbol: str | None, conn_id: int | None) -> list[_Connection]:
        with self._cond:
            if self._silent:
                return []
            return [c for c in self._open.values() if not c.closing
                    and (conn_id is None or c.id == conn_id)
                    and (symbol is None or symbol in c.subscriptions)]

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

    async def _run_stream(self, source: QuoteSource, rate: float) -> None:
        loop = asyncio.get_running_loop()
        interval = 1.0 / rate
        tick = loop.time()
        while True:
            tick += interval
            await asyncio.sleep(max(0.0, tick - loop.time()))
            if loop.time() - tick > 1.0:
                tick = loop.time()  # fell behind: skip rather than burst
            now = time.time()
            for symbol in sorted(self.subscriptions()):
                fields = source.quote(symbol, now)
                if fields is not None:
                    self._send(WSMsgType.TEXT, wire.envelope(wire.encode(fields)),
                               symbol, None, True)


def _abort(conn: _Connection) -> None:
    if not conn.transport.is_disconnected:
        conn.transport.disconnect(graceful=False)


def _apply_request(subscriptions: set[str], payload: bytes) -> None:
    try:
        doc = orjson.loads(payload)
    except orjson.JSONDecodeError:
        return
    if not isinstance(doc, dict):
        return
    for key, apply in (("subscribe", subscriptions.update),
                       ("unsubscribe", subscriptions.difference_update)):
        symbols = doc.get(key)
        if isinstance(symbols, list):
            apply(s for s in symbols if isinstance(s, str))


# --- synthetic quotes ------------------------------------------------------

QUOTE_TYPES = {"equity": 8, "index": 9, "option": 13, "etf": 20, "crypto": 41}
REGULAR_MARKET = 1
_OPTION = re.compile(r"([A-Z.]{1,6})(\d{2})(\d{2})(\d{2})([CP])(\d{8})")
_CRYPTO = re.compile(r"([A-Z0-9]{2,10})-([A-Z]{3})")
_ETFS = frozenset({"SPY", "QQQ", "IWM", "DIA", "VTI", "VOO", "GLD", "TLT", "XLF", "EEM"})


def classify(symbol: str) -> str:
    """The quote type a symbol looks like: equity, etf, index, crypto or option."""
    if symbol.startswith("^"):
        return "index"
    if _OPTION.fullmatch(symbol):
        return "option"
    if _CRYPTO.fullmatch(symbol):
        return "crypto"
    return "etf" if symbol in _ETFS else "equity"


@dataclass
class _Walk:
    kind: str
    previous_close: float
    price: float
    high: float
    low: float
    volume: int
    supply: float


class SyntheticQuotes:
    """Random-walk quotes whose fields fit each symbol's quote type."""

    def __init__(self, seed: int | None = None) -> None:
        self._rng = random.Random(seed)
        self._walks: dict[str, _Walk] = {}

    def _start(self, symbol: str) -> _Walk:
        kind = classify(symbol)
        # Start prices depend on the symbol only, so runs look alike.
        base = random.Random(zlib.crc32(symbol.encode()))
        if kind == "crypto":
            price = base.uniform(30_000, 90_000) if symbol.startswith("BTC") \
                else base.uniform(0.05, 3_000)
        elif kind == "index":
            price = base.uniform(1_000, 40_000)
        elif kind == "option":
            price = base.uniform(0.5, 30)
        else:
            price = base.uniform(10, 600)
        return _Walk(kind, price, price, price, price, 0, base.uniform(1e7, 1e11))

    def quote(self, symbol: str, now: float) -> dict[str, Any]:
        w = self._walks.get(symbol) or self._walks.setdefault(symbol, self._start(symbol))
        rng = self._rng
        w.price = max(0.01, w.price * math.exp(rng.gauss(0.0, 0.0008)))
        w.high, w.low = max(w.high, w.price), min(w.low, w.price)
        size = rng.randint(1, 500)
        w.volume += size
        change = w.price - w.previous_close
        q: dict[str, Any] = {
            "id": symbol, "price": w.price, "time": int(now * 1000),
            "quoteType": QUOTE_TYPES[w.kind], "marketHours": REGULAR_MARKET,
            "changePercent": change / w.previous_close * 100, "dayHigh": w.high,
            "dayLow": w.low, "change": change, "openPrice": w.previous_close,
            "previousClose": w.previous_close, "priceHint": 2,
        }
        spread = w.price * 0.0005
        if w.kind in ("equity", "etf"):
            q.update(currency="USD", exchange="NMS" if w.kind == "equity" else "PCX",
                     shortName=f"{symbol} {'Inc.' if w.kind == 'equity' else 'ETF'}",
                     dayVolume=w.volume, lastSize=size, bid=w.price - spread,
                     bidSize=rng.randint(1, 40) * 100, ask=w.price + spread,
                     askSize=rng.randint(1, 40) * 100)
        elif w.kind == "index":
            q.update(currency="USD", exchange="SNP", shortName=symbol[1:])
        elif w.kind == "crypto":
            coin, currency = _CRYPTO.fullmatch(symbol).groups()
            q.update(currency=currency, exchange="CCC", shortName=f"{coin} {currency}",
                     fromcurrency=coin, lastMarket="CoinMarketCap", dayVolume=w.volume,
                     vol_24hr=w.volume * 1000, volAllCurrencies=w.volume * 1000,
                     circulatingSupply=w.supply, marketcap=w.supply * w.price)
        else:
            under, yy, mm, dd, right, strike = _OPTION.fullmatch(symbol).groups()
            expiry = time.mktime((2000 + int(yy), int(mm), int(dd), 16, 0, 0, 0, 0, -1))
            q.update(currency="USD", exchange="OPR", shortName=symbol,
                     strikePrice=int(strike) / 1000, expireDate=int(expiry),
                     underlyingSymbol=under, openInterest=rng.randint(0, 50_000),
                     optionsType=0 if right == "C" else 1, dayVolume=w.volume,
                     bid=max(0.0, w.price - spread), ask=w.price + spread)
        return q


# --- command line ----------------------------------------------------------

def _default_tls_dir() -> Path:
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(Path.home(), ".cache")
    return Path(cache) / "pelora" / "feed-tls"


def main(argv: Iterable[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m pelora.feed",
        description="Serve synthetic real-time quotes over TLS WebSocket on this machine.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--rate", type=float, default=5.0,
                        help="quotes per second per subscribed symbol (default 5)")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--tls-dir", type=Path, default=_default_tls_dir(),
                        help="where the local CA is kept between runs")
    args = parser.parse_args(None if argv is None else list(argv))

    context, ca_pem = make_tls(args.tls_dir, (args.host, *DEFAULT_HOSTS))
    # Replay of recorded quotes would plug in here as another QuoteSource.
    source = SyntheticQuotes(args.seed)
    with FeedServer(context, args.host, args.port) as feed:
        feed.start_stream(args.rate, source)
        print(f"pelora feed on {feed.url}, {args.rate:g} quotes/s per subscribed symbol\n"
              f"Point a client at it with:\n"
              f"  export SSL_CERT_FILE={ca_pem}\n"
              f"  export PELORA_FEED_HOST={feed.host_port}\n"
              f"(SSL_CERT_FILE replaces the system CA bundle for that process.)\n"
              f"Ctrl-C stops.", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
