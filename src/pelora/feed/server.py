"""The feed server: a TLS WebSocket server on its own thread and loop.

Clients send ``{"subscribe": [...]}`` / ``{"unsubscribe": [...]}`` text frames;
the server pushes ``{"type":"pricing","message":"<base64 PricingData>"}`` text
frames for subscribed symbols. Every frame a client sends is recorded, and
faults (refused or stalled connections, drops, odd close frames, silence,
truncated frames, a peer that stops reading) can be switched on from the calling
thread at any time.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import itertools
import os
import ssl
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Protocol, TypeVar

import orjson
import picows
from picows import WSFrame, WSListener, WSMsgType, WSTransport

from .. import wire
from ..recording import Recorded, frame_kind, read_recording
from .frames import close_payload, ws_frame
from .replay import quote_symbol, replay_offsets
from .synthetic import SyntheticQuotes

T = TypeVar("T")

MODES = ("serve", "refuse", "stall", "down")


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
    """Where streamed quotes come from: SyntheticQuotes, or any
    object with the same call."""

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

    def stop_reading(self, conn_id: int | None = None) -> int:
        """Stop reading from connections, a peer that does not read: the
        kernel's buffers fill, then the client's. Writing goes on."""
        return self._call(lambda: _set_reading(self._pick(conn_id), False))

    def resume_reading(self, conn_id: int | None = None) -> int:
        return self._call(lambda: _set_reading(self._pick(conn_id), True))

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

    def start_stream(self, rate: float = 5.0, source: QuoteSource | None = None, *,
                     rates: Mapping[str, float] | None = None) -> None:
        """Push ``rate`` quotes per second for every subscribed symbol (or
        ``rates[symbol]`` for the symbols named there), from ``source`` (a
        SyntheticQuotes walk unless given)."""
        per_symbol = dict(rates or {})
        if not all(r > 0 for r in (rate, *per_symbol.values())):
            raise ValueError("rates must be positive")
        src = source if source is not None else SyntheticQuotes()

        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
            self._stream = self._loop.create_task(self._run_stream(src, rate, per_symbol))
        self._call(run)

    def stop_stream(self) -> None:
        def run() -> None:
            if self._stream is not None:
                self._stream.cancel()
                self._stream = None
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
        if not speed > 0:
            raise ValueError("speed must be positive")
        if not max_gap >= 0:
            raise ValueError("max_gap must not be negative")
        frames = read_recording(recording) if isinstance(recording, (str, os.PathLike)) \
            else list(recording)
        texts = [r for r in frames if r.kind == "text"]
        offsets = replay_offsets([r.t for r in texts], speed, max_gap)
        plays = [(o, quote_symbol(r.payload), r.payload) for o, r in zip(offsets, texts)]
        self.stop_replay()
        future = asyncio.run_coroutine_threadsafe(self._run_replay(plays, repeat, wait),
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
        kind = frame_kind(frame.msg_type)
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

    async def _run_stream(self, source: QuoteSource, rate: float,
                          rates: Mapping[str, float]) -> None:
        loop = asyncio.get_running_loop()
        due: dict[str, float] = {}  # symbol -> loop time of its next quote
        while True:
            now = loop.time()
            symbols = self.subscriptions()
            for symbol in due.keys() - symbols:
                del due[symbol]
            for symbol in symbols - due.keys():
                due[symbol] = now + 1.0 / rates.get(symbol, rate)
            wall = time.time()
            for symbol in sorted(due):
                if due[symbol] > now:
                    continue
                fields = source.quote(symbol, wall)
                if fields is not None:
                    self._send(WSMsgType.TEXT, wire.envelope(wire.encode(fields)),
                               symbol, None, True)
                interval = 1.0 / rates.get(symbol, rate)
                due[symbol] += interval
                if now - due[symbol] > 1.0:
                    due[symbol] = now + interval  # fell behind: skip rather than burst
            # Wake at least every 50 ms to pick up new subscriptions.
            wake = min(min(due.values(), default=now + 0.05), now + 0.05)
            await asyncio.sleep(max(0.0, wake - loop.time()))

    async def _run_replay(self, plays: list[tuple[float, str | None, bytes]], repeat: bool,
                          wait: bool) -> int:
        loop = asyncio.get_running_loop()
        symbols = {symbol for _, symbol, _ in plays if symbol is not None}
        played = 0
        while True:
            while wait and not self._anyone_wants(symbols):
                await asyncio.sleep(0.01)
            start = loop.time()
            for i, (offset, symbol, payload) in enumerate(plays):
                delay = start + offset - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                elif i % 64 == 63:
                    await asyncio.sleep(0)  # running late: still let pings and closes in
                self._send(WSMsgType.TEXT, payload, symbol, None, True)
                played += 1
            if not repeat or not plays:
                return played

    def _anyone_wants(self, symbols: set[str]) -> bool:
        with self._cond:
            return any(not c.closing and (c.subscriptions & symbols if symbols else True)
                       for c in self._open.values())


def _set_reading(targets: list[_Connection], on: bool) -> int:
    for c in targets:
        tr = c.transport.underlying_transport
        if on:
            tr.resume_reading()
        else:
            tr.pause_reading()
    return len(targets)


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

