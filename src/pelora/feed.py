"""A local quote feed: a TLS WebSocket server that speaks the pricing protocol.

The same server backs the tests, the benchmarks and ``python -m pelora.feed``.
It runs on its own thread with its own event loop, so a client under test can
tear down everything on its own loop without taking the server with it.

Clients send ``{"subscribe": [...]}`` / ``{"unsubscribe": [...]}`` text frames;
the server pushes ``{"type":"pricing","message":"<base64 PricingData>"}`` text
frames for subscribed symbols. Every frame a client sends is recorded, and
faults (refused or stalled connections, drops, odd close frames, silence,
truncated frames) can be switched on from the calling thread at any time.

Quotes come from a synthetic walk per symbol (``start_stream``) or from a
recording made by ``python -m pelora --record`` (``start_replay``).
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import concurrent.futures
import inspect
import itertools
import math
import os
import random
import re
import signal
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
    """Where streamed quotes come from: the synthetic walk below, or any
    object with the same call."""

    def quote(self, symbol: str, now: float) -> Mapping[str, Any] | None: ...


# --- recordings ------------------------------------------------------------

@dataclass(frozen=True, slots=True)
class Recorded:
    """One frame as ``python -m pelora --record`` wrote it: when it arrived
    (seconds since the epoch), its kind (text, close, ...) and its payload."""
    t: float
    kind: str
    payload: bytes


def record_line(kind: str, payload: bytes, t: float) -> str:
    """One line of a recording, newline included. A text payload that is
    valid UTF-8 stays readable; any other payload is kept as base64."""
    doc: dict[str, Any] = {"t": t, "kind": kind}
    try:
        if kind != "text":
            raise UnicodeError
        doc["payload"] = payload.decode("utf-8")
    except UnicodeError:
        doc["payload_b64"] = base64.b64encode(payload).decode("ascii")
    return orjson.dumps(doc).decode() + "\n"


def read_recording(path: str | os.PathLike[str]) -> list[Recorded]:
    """The frames of a recording, in file order. A last line cut short (the
    recorder was killed mid-write) is left out; any other bad line is a
    ValueError naming the line."""
    out: list[Recorded] = []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            doc = orjson.loads(line)
            if "payload" in doc:
                payload = doc["payload"].encode("utf-8")
            else:
                payload = base64.b64decode(doc["payload_b64"], validate=True)
            out.append(Recorded(float(doc["t"]), str(doc["kind"]), payload))
        except (orjson.JSONDecodeError, KeyError, TypeError, ValueError, AttributeError):
            if number == len(lines):
                break  # no newline after it: the recorder stopped mid-line
            raise ValueError(f"{path}:{number}: not a recorded frame") from None
    return out


def quote_symbol(payload: bytes) -> str | None:
    """The symbol (field 1, "id") of the quote in a pricing envelope; None
    when the payload is no envelope or its message has no id."""
    try:
        pb = base64.b64decode(orjson.loads(payload)["message"], validate=True)
    except (orjson.JSONDecodeError, KeyError, TypeError, ValueError):
        return None
    symbol = None
    pos, end = 0, len(pb)
    try:
        while pos < end:
            key, pos = _varint(pb, pos)
            number, wire_type = key >> 3, key & 7
            if wire_type == 0:
                pos = _varint(pb, pos)[1]
            elif wire_type == 1:
                pos += 8
            elif wire_type == 5:
                pos += 4
            elif wire_type == 2:
                size, pos = _varint(pb, pos)
                if pos + size > end:
                    return None
                if number == 1:
                    # The last occurrence wins, as for the client's decoder.
                    symbol = pb[pos:pos + size].decode("utf-8", "replace")
                pos += size
            else:
                return None
    except IndexError:
        return None
    return symbol if pos == end else None


def _varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80 or shift >= 63:
            return value, pos
        shift += 7


def replay_offsets(times: Sequence[float], speed: float = 1.0, max_gap: float = 5.0) -> list[float]:
    """When each recorded frame is due, in seconds after the first: the
    recorded gaps, each cut to ``max_gap`` (a recording appended to across
    sessions has hours between them; a clock that went back counts as no
    gap), divided by ``speed``."""
    offsets: list[float] = []
    elapsed = 0.0
    for i, t in enumerate(times):
        if i:
            elapsed += min(max(t - times[i - 1], 0.0), max_gap)
        offsets.append(elapsed / speed)
    return offsets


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
    open: float
    price: float
    high: float
    low: float
    volume: int
    price_hint: int
    supply: float = 0.0       # crypto: coins in circulation
    open_interest: int = 0    # options


def _price_hint(price: float) -> int:
    """Decimals worth showing: 2 down to a dollar, then more (8 at most)."""
    return 2 if price >= 1 else min(8, 3 - math.floor(math.log10(price)))


class SyntheticQuotes:
    """Random-walk quotes whose fields fit each symbol's quote type.

    Each symbol starts from values that depend on the symbol only (so runs
    look alike): a previous close, an opening gap, a day's volume so far and,
    for crypto, a supply that gives a market cap of the right order.
    """

    def __init__(self, seed: int | None = None) -> None:
        self._rng = random.Random(seed)
        self._walks: dict[str, _Walk] = {}

    def _start(self, symbol: str) -> _Walk:
        kind = classify(symbol)
        base = random.Random(zlib.crc32(symbol.encode()))
        supply = 0.0
        if kind == "crypto":
            coin = symbol.split("-")[0]
            if coin == "BTC":
                price, supply = base.uniform(30_000, 90_000), base.uniform(19.5e6, 19.99e6)
            elif coin == "ETH":
                price, supply = base.uniform(1_500, 4_500), base.uniform(119e6, 121e6)
            else:
                price = 10 ** base.uniform(-5, 3)
                supply = 10 ** base.uniform(8, 11) / price
        elif kind == "index":
            price = base.uniform(1_000, 40_000)
        elif kind == "option":
            price = base.uniform(0.5, 30)
        else:
            price = base.uniform(10, 600)
        opening = price * math.exp(base.gauss(0.0, 0.006))
        if kind in ("equity", "etf"):
            volume = base.randint(200_000, 30_000_000)
        elif kind == "option":
            volume = base.randint(0, 2_000)
        elif kind == "crypto":
            volume = int(supply * price * base.uniform(0.01, 0.06))  # in quote currency
        else:
            volume = 0
        return _Walk(kind, price, opening, opening, opening, opening, volume,
                     _price_hint(price), supply, base.randint(100, 50_000))

    def quote(self, symbol: str, now: float) -> dict[str, Any]:
        w = self._walks.get(symbol) or self._walks.setdefault(symbol, self._start(symbol))
        rng = self._rng
        w.price = max(1e-8, w.price * math.exp(rng.gauss(0.0, 0.0008)))
        w.high, w.low = max(w.high, w.price), min(w.low, w.price)
        change = w.price - w.previous_close
        q: dict[str, Any] = {
            "id": symbol, "price": w.price, "time": int(now * 1000),
            "quoteType": QUOTE_TYPES[w.kind], "marketHours": REGULAR_MARKET,
            "changePercent": change / w.previous_close * 100, "dayHigh": w.high,
            "dayLow": w.low, "change": change, "openPrice": w.open,
            "previousClose": w.previous_close, "priceHint": w.price_hint,
        }
        spread = w.price * (0.02 if w.kind == "option" else 0.0005)
        if w.kind in ("equity", "etf"):
            size = rng.randint(1, 500)
            w.volume += size
            q.update(currency="USD", exchange="NMS" if w.kind == "equity" else "PCX",
                     shortName=f"{symbol} {'Inc.' if w.kind == 'equity' else 'ETF'}",
                     dayVolume=w.volume, lastSize=size, bid=w.price - spread,
                     bidSize=rng.randint(1, 40) * 100, ask=w.price + spread,
                     askSize=rng.randint(1, 40) * 100)
        elif w.kind == "index":
            q.update(currency="USD", exchange="SNP", shortName=symbol[1:])
        elif w.kind == "crypto":
            coin, currency = _CRYPTO.fullmatch(symbol).groups()
            w.volume += int(w.price * rng.uniform(0.001, 2.0))
            q.update(currency=currency, exchange="CCC", shortName=f"{coin} {currency}",
                     fromcurrency=coin, lastMarket="CoinMarketCap", dayVolume=w.volume,
                     vol_24hr=w.volume, volAllCurrencies=w.volume,
                     circulatingSupply=w.supply, marketcap=w.supply * w.price)
        else:
            under, yy, mm, dd, right, strike = _OPTION.fullmatch(symbol).groups()
            expiry = time.mktime((2000 + int(yy), int(mm), int(dd), 16, 0, 0, 0, 0, -1))
            size = rng.randint(1, 20)
            w.volume += size
            q.update(currency="USD", exchange="OPR", shortName=symbol,
                     strikePrice=int(strike) / 1000, expireDate=int(expiry),
                     underlyingSymbol=under, openInterest=w.open_interest,
                     optionsType=0 if right == "C" else 1, dayVolume=w.volume,
                     lastSize=size, bid=max(0.0, w.price - spread), ask=w.price + spread)
        return q


# --- command line ----------------------------------------------------------

def _default_tls_dir() -> Path:
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(Path.home(), ".cache")
    return Path(cache) / "pelora" / "feed-tls"


def _rate(text: str) -> tuple[str | None, float]:
    symbol, _, value = text.rpartition("=")
    try:
        rate = float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a rate: {text!r}") from None
    if not (rate > 0 and math.isfinite(rate)):
        raise argparse.ArgumentTypeError(f"a rate must be a positive number: {text!r}")
    return symbol or None, rate


def _seconds_or_factor(strict: bool) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not (value > 0 if strict else value >= 0):
            raise argparse.ArgumentTypeError(
                f"must be {'positive' if strict else 'zero or more'}: {text!r}")
        return value
    return parse


def main(argv: Iterable[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m pelora.feed",
        description="Serve real-time quotes over TLS WebSocket on this machine: synthetic "
                    "ones for whatever a client subscribes, or a recording played back.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765, help="0 picks a free port")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--rate", type=_rate, action="append", metavar="[SYMBOL=]RATE",
                        help="synthetic quotes per second per subscribed symbol (default 5); "
                             "SYMBOL=RATE sets one symbol's; may be repeated")
    source.add_argument("--replay", type=Path, metavar="FILE",
                        help="play back a recording of python -m pelora --record")
    parser.add_argument("--speed", type=_seconds_or_factor(True), default=1.0,
                        help="replay this many times faster than recorded (default 1)")
    parser.add_argument("--max-gap", type=_seconds_or_factor(False), default=5.0,
                        metavar="SECONDS",
                        help="cut longer pauses of the recording to this (default 5)")
    parser.add_argument("--loop", action="store_true", help="replay over and over")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--tls-dir", type=Path, default=_default_tls_dir(),
                        help="where the local CA is kept between runs")
    parser.add_argument("--env-file", type=Path, metavar="FILE",
                        help="once listening, write the client's environment to FILE "
                             "as shell export lines")
    args = parser.parse_args(None if argv is None else list(argv))

    rates = dict(args.rate or ())
    rate = rates.pop(None, 5.0)
    recording = None
    if args.replay is None and (args.speed != 1.0 or args.loop or args.max_gap != 5.0):
        parser.error("--speed, --max-gap and --loop go with --replay")
    if args.replay is not None:
        try:
            recording = read_recording(args.replay)
        except (OSError, ValueError) as error:
            parser.error(str(error))

    hosts = list(dict.fromkeys((args.host, *DEFAULT_HOSTS)))
    context, ca_pem = make_tls(args.tls_dir, hosts)
    # SIGTERM ends the feed the way Ctrl-C does, closing the connections.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        feed = FeedServer(context, args.host, args.port).start()
    except OSError as error:
        print(f"{parser.prog}: cannot listen on {args.host}:{args.port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    with feed:
        if recording is None:
            feed.start_stream(rate, SyntheticQuotes(args.seed), rates=rates)
            what = f"synthetic quotes, {rate:g}/s per subscribed symbol" + "".join(
                f", {s} {r:g}/s" for s, r in rates.items())
        else:
            replay = feed.start_replay(recording, args.speed, max_gap=args.max_gap,
                                       repeat=args.loop)
            texts = sum(r.kind == "text" for r in recording)
            what = (f"replay of {args.replay} ({texts} frames, {args.speed:g}x"
                    f"{', looping' if args.loop else ''}) once a client subscribes")
        exports = f"export SSL_CERT_FILE={ca_pem}\nexport PELORA_FEED_HOST={feed.host_port}\n"
        if args.env_file is not None:
            _write_atomic(args.env_file, exports.encode())
        print(f"pelora feed on {feed.url}: {what}\n"
              f"Point a client at it with:\n"
              + "".join(f"  {line}\n" for line in exports.splitlines()) +
              f"(SSL_CERT_FILE replaces the system CA bundle for that process.)\n"
              f"Ctrl-C stops.", flush=True)
        try:
            if recording is not None:
                played = replay.result()
                print(f"replay done: {played} frames played", flush=True)
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
