"""Quotes into a Redis Stream, for many consumers on many machines.

Each quote is one stream entry with two fields: ``symbol`` (so readers can
filter without parsing) and ``quote`` (the dict as JSON, from orjson; JSON
has no NaN or infinity, so such a float arrives as null). Entries
go out in batches, one EVAL of a small Lua script each (XADD with ``MAXLEN ~
N`` trimming per entry, atomic per batch), pipelined two deep on one
connection so that Redis runs one batch while the next is encoded.

Client library: the ``redis`` package's asyncio client. Its fork ``valkey``
has the same interface; ``redis`` is the more widely used and maintained of
the two, and it speaks to Valkey servers as well (same protocol, same
commands; the tests run Redis 7, Debian 12 having no Valkey package).

Each batch also sets a small marker key (``<stream key>:publisher:<id>``,
expiring after an hour) to the batch's number, in the same script. When the
connection breaks with batches in flight, the marker tells after the
reconnect which of them landed, so a Redis restart neither loses nor repeats
them.
"""

from __future__ import annotations

import asyncio
import collections
import itertools
import os
import random
import time
import urllib.parse
import uuid
from typing import Any

import orjson
import redis.asyncio
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff
from redis.exceptions import AuthenticationError, ConnectionError, RedisError, ResponseError
from redis.exceptions import TimeoutError as RedisTimeoutError

from ..options import check_count, check_seconds, check_text
from ..urls import redact
from .buffered import BufferedSink, SinkError, logger

# redis-py's annotations leave its keyword arguments and its replies (bytes
# or str, by a setting) unknown: its client is bound once, as Any. The
# clients and connections below are redis.asyncio's.
aioredis: Any = redis.asyncio

DEFAULT_KEY = "pelora:quotes"
DEFAULT_MAXLEN = 100_000
MAXLEN_LIMIT = 2 ** 63 - 1  # XADD's MAXLEN is a signed 64-bit count
MARKER_TTL = 3600
MIN_BACKOFF, MAX_BACKOFF = 0.05, 2.0

# What a broken or unreachable server raises; anything else is the server's answer.
TRANSIENT = (ConnectionError, RedisTimeoutError, OSError, asyncio.TimeoutError)


# One call per batch: the entries and the batch's marker, atomically.
# ARGV: maxlen (0: no trimming), batch number, marker TTL, then symbol, JSON pairs.
WRITE_BATCH = """
local key, maxlen = KEYS[1], ARGV[1]
for i = 4, #ARGV, 2 do
    if maxlen == '0' then
        redis.call('XADD', key, '*', 'symbol', ARGV[i], 'quote', ARGV[i + 1])
    else
        redis.call('XADD', key, 'MAXLEN', '~', maxlen, '*', 'symbol', ARGV[i], 'quote', ARGV[i + 1])
    end
end
redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3])
return (#ARGV - 3) / 2
"""


def check_url(url: str) -> str:
    """``url`` if it names a Redis server (redis://, rediss://, unix://),
    else ValueError with a one-line reason."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("redis", "rediss", "unix"):
        raise ValueError(f"not a Redis URL (redis://HOST:PORT/DB): {redact(url)}")
    if parts.scheme != "unix":
        if not parts.hostname:
            raise ValueError(f"no host in {redact(url)}")
        path = parts.path.strip("/")
        if path and not path.isdigit():
            raise ValueError(f"the database must be a number: {redact(url)}")
    try:
        aioredis.ConnectionPool.from_url(url)
    except ValueError as error:
        raise ValueError(f"{error}: {redact(url)}") from None
    return url


def check_maxlen(maxlen: int) -> int:
    """``maxlen`` if Redis takes it as a MAXLEN (an int, 0 to 2**63-1), else
    TypeError or ValueError: out of that range every batch would be refused."""
    # Checked for callers without a type checker.
    if isinstance(maxlen, bool) or not isinstance(maxlen, int):  # pyright: ignore[reportUnnecessaryIsInstance]
        raise TypeError(f"must be an int, not {type(maxlen).__name__}")
    if not 0 <= maxlen <= MAXLEN_LIMIT:
        raise ValueError(f"must be from 0 to {MAXLEN_LIMIT} (0: never trim), not {maxlen}")
    return maxlen


def describe(error: BaseException, url: str) -> str:
    """One line for a user about a failure to reach or use the server."""
    where = redact(url)
    if isinstance(error, AuthenticationError) or (
            isinstance(error, ResponseError) and str(error).startswith(("NOAUTH", "WRONGPASS"))):
        return f"Redis at {where} refused the login: {error}"
    if isinstance(error, (RedisTimeoutError, asyncio.TimeoutError)):
        return f"Redis at {where} did not answer in time"
    if isinstance(error, (ConnectionError, OSError)):
        reason = _socket_reason(error)
        if reason is None:  # the server went away mid-way, or is still loading
            return f"Redis at {where}: {(str(error) or type(error).__name__).rstrip('.')}"
        return f"cannot connect to Redis at {where}: {reason}"
    return f"Redis at {where}: {error}"


def _socket_reason(error: BaseException) -> str | None:
    """The socket's own reason (connection refused, name unknown) among the
    error's causes, the telling part; None where there is none."""
    cause: BaseException | None = error
    while cause is not None:
        if isinstance(cause, OSError) and cause.strerror:
            if isinstance(cause.errno, int) and cause.errno > 0:
                return os.strerror(cause.errno).lower()
            return cause.strerror.lower()
        cause = cause.__cause__ or cause.__context__
    return None


def client_for(url: str, timeout: float = 5.0) -> Any:
    """An asyncio client with our timeouts and without the library's own
    retries (the callers have their own backoff)."""
    return aioredis.Redis.from_url(check_url(url), socket_connect_timeout=timeout,
                                   socket_timeout=timeout, retry=Retry(NoBackoff(), 0),
                                   retry_on_error=[], protocol=2)


async def connect(url: str, key: str, timeout: float = 5.0) -> Any:
    """A client that has answered a PING, for a key that is a stream or
    absent; SinkError otherwise."""
    client = client_for(url, timeout)
    try:
        await client.ping()
        kind = await client.type(key)
    except (RedisError, OSError, asyncio.TimeoutError) as error:
        await client.aclose()
        raise SinkError(describe(error, url)) from None
    if kind not in (b"stream", b"none"):
        await client.aclose()
        raise SinkError(f"Redis at {redact(url)}: key {key!r} holds a {kind.decode()}, not a stream")
    return client


def backoff(previous: float) -> float:
    """The next pause after a failure: doubling, capped, with jitter."""
    return min(MAX_BACKOFF, max(MIN_BACKOFF, previous * 2)) * random.uniform(0.8, 1.2)


class RedisStreamSink(BufferedSink):
    """Publishes quotes to the Redis Stream ``key`` at ``url``.

    ``publish(quote)`` never blocks: quotes wait in a buffer of at most
    ``buffer`` entries (the oldest make room when it is full: ``dropped``
    counts them) and a thread of the sink's own writes them in batches of up
    to ``batch``. While Redis is unreachable it retries with backoff and
    resumes where it stopped. ``maxlen`` trims the stream approximately
    (0: never; ValueError beyond Redis's range). ``close(timeout)`` returns
    within about ``timeout`` seconds even when Redis stalls: what is not
    written by then counts as dropped.

    Use it from a callback (``async def on_quote(q): sink.publish(q)``) or a
    loop (``for q in quotes: sink.publish(q)``)::

        with RedisStreamSink("redis://localhost:6379/0") as sink:
            ...
    """

    thread_name = "pelora-redis-sink"

    def __init__(self, url: str, key: str = DEFAULT_KEY, *, maxlen: int = DEFAULT_MAXLEN,
                 buffer: int = 100_000, batch: int = 200, timeout: float = 5.0) -> None:
        super().__init__(check_count("buffer", buffer))
        try:
            check_url(check_text("url", url))
        except ValueError as error:
            raise ValueError(f"url: {error}") from None
        try:
            check_maxlen(maxlen)
        except (TypeError, ValueError) as error:
            raise type(error)(f"maxlen {error}") from None
        # Batches stay small: a batch's JSON (about 70 KB at 200) freed and
        # allocated again stays below glibc's heap trim threshold (128 KB),
        # past which every batch paid for returning and faulting in pages.
        check_count("batch", batch)
        self.url = url
        self.key = check_text("key", key)
        self.timeout = check_seconds("timeout", timeout)
        self.maxlen = maxlen or None
        self.batch = batch
        # Holds the number of the last batch that landed.
        self.marker_key = f"{key}:publisher:{uuid.uuid4().hex}"
        self._key_bytes, self._marker_bytes = key.encode(), self.marker_key.encode()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._event: asyncio.Event | None = None
        self._close_deadline: asyncio.Timeout | None = None

    def wake(self) -> None:
        loop, event = self._loop, self._event
        if loop is not None and event is not None:
            try:
                loop.call_soon_threadsafe(event.set)
            except RuntimeError:
                pass  # the thread's loop has ended

    def close(self, timeout: float = 5.0) -> None:
        """Write what is buffered for at most ``timeout`` seconds, whether
        Redis is away or stalls; the rest counts as dropped."""
        loop = self._loop
        if loop is not None and not self.closing:
            try:
                loop.call_soon_threadsafe(self._arm_close_deadline, timeout)
            except RuntimeError:
                pass  # the thread's loop has ended
        super().close(timeout)

    def _arm_close_deadline(self, timeout: float) -> None:
        if self._close_deadline is not None and self._close_deadline.when() is None:
            self._close_deadline.reschedule(asyncio.get_running_loop().time() + timeout)

    def drain(self) -> None:
        asyncio.run(self._main())

    async def _main(self) -> None:
        client = await connect(self.url, self.key, self.timeout)
        self._loop, self._event = asyncio.get_running_loop(), asyncio.Event()
        writer = _Writer(self, client)
        try:
            try:
                async with asyncio.timeout(None) as self._close_deadline:
                    self.ready()
                    await writer.run()
            except TimeoutError:
                writer.abandon("stalled at close")
        finally:
            try:
                async with asyncio.timeout(1.0):  # a stalled server need not answer a goodbye
                    await client.aclose()
            except TimeoutError:
                pass

    async def sleep_unless_closing(self, seconds: float) -> None:
        """Sleep on the sink's thread, cut short by close."""
        assert self._event is not None
        end = time.monotonic() + seconds
        while not self.closing and (left := end - time.monotonic()) > 0:
            self._event.clear()
            try:
                await asyncio.wait_for(self._event.wait(), left)
            except TimeoutError:
                return

    async def wait_for_quotes(self) -> None:
        """On the sink's thread: until publish or close wakes it."""
        assert self._event is not None
        self._event.clear()
        self.idle = True
        if not self.pending and not self.closing:
            await self._event.wait()
        self.idle = False

    def batch_command(self, number: int, quotes: list[dict[str, Any]]) -> bytes:
        """The EVAL of one batch, in the protocol's own framing (cheaper than
        the library's general encoder)."""
        dumps = orjson.dumps
        args = [b"EVAL", _SCRIPT, b"2", self._key_bytes, self._marker_bytes,
                str(self.maxlen or 0).encode(), str(number).encode(), _TTL]
        for quote in quotes:
            args.append(str(quote.get("id", "")).encode())
            args.append(dumps(quote))
        return b"".join([b"*%d\r\n" % len(args),
                         *[b"$%d\r\n%b\r\n" % (len(a), a) for a in args]])


_SCRIPT = WRITE_BATCH.encode()
_TTL = str(MARKER_TTL).encode()
# Batches in flight on the connection: Redis runs one while the next is encoded.
DEPTH = 2


class _Writer:
    """The sink thread's loop: batches out on one connection, DEPTH deep;
    after a failure, the marker says which of the batches in flight landed."""

    def __init__(self, sink: RedisStreamSink, client: Any) -> None:
        self.sink, self.client = sink, client
        self.numbers = itertools.count(1)
        self.held: collections.deque[tuple[int, list[dict[str, Any]]]] = collections.deque()
        self.conn: Any = None
        self.unsure = False        # the connection broke with batches in flight
        self.overflow_mark = 0
        self.down_since: float | None = None
        self.pause = 0.0
        self.deadline: float | None = None

    async def run(self) -> None:
        sink = self.sink
        while True:
            try:
                conn = self.conn if self.conn is not None else await self._reconnect()
                while len(self.held) < DEPTH and (quotes := sink.take(sink.batch)):
                    number = next(self.numbers)
                    self.held.append((number, quotes))
                    await conn.send_packed_command(sink.batch_command(number, quotes),
                                                        check_health=False)
                if not self.held:
                    if sink.closing:
                        return
                    await sink.wait_for_quotes()
                    continue
                try:
                    await conn.read_response()
                except ResponseError as error:
                    # The server's answer to this batch (wrong type, out of
                    # memory): the same batch would get the same answer.
                    _, quotes = self.held.popleft()
                    logger.error("%s; %d quotes dropped", describe(error, sink.url), len(quotes))
                    sink.give_up(quotes)
                    continue
                _, quotes = self.held.popleft()
                sink.written += len(quotes)
                self._back()
            except (*TRANSIENT, RedisError) as error:
                # RedisError here: a server back with other settings (a login
                # now refused): retry like an outage.
                if await self._failed(error):
                    return

    async def _reconnect(self) -> Any:
        """A new connection, with the batches in flight sent again on it."""
        sink = self.sink
        conn = await self.client.connection_pool.get_connection()
        self.conn = conn
        if self.unsure:
            # The marker holds the number of the last batch that landed.
            landed = int(await self.client.get(sink.marker_key) or 0)
            while self.held and self.held[0][0] <= landed:
                number, quotes = self.held.popleft()
                sink.written += len(quotes)
                logger.debug("batch %d had landed before the connection broke", number)
            if self.held and sink.overflowed > self.overflow_mark:
                # Newer quotes were dropped meanwhile: these are older still.
                while self.held:
                    sink.give_up(self.held.popleft()[1])
            self.unsure = False
        for number, quotes in self.held:
            await conn.send_packed_command(sink.batch_command(number, quotes), check_health=False)
        return conn

    def abandon(self, why: str) -> None:
        """Give up on what is in flight and buffered: close's time is up."""
        sink = self.sink
        while self.held:
            sink.give_up(self.held.popleft()[1])
        sink.give_up(sink.take(sink.pending))
        logger.error("Redis at %s %s: %d quotes not published", redact(sink.url), why,
                     sink.dropped)

    def _back(self) -> None:
        if self.down_since is not None:
            logger.warning("Redis at %s is back after %.1f s; %d quotes dropped so far",
                           redact(self.sink.url), time.monotonic() - self.down_since,
                           self.sink.dropped)
            self.down_since = None
        self.pause = 0.0

    async def _failed(self, error: BaseException) -> bool:
        """Drop the connection and wait before the next try; True when
        closing and the time for it has run out."""
        sink = self.sink
        if self.conn is not None:
            conn, self.conn = self.conn, None
            await conn.disconnect()
            await self.client.connection_pool.release(conn)
        if self.held:
            self.unsure = True
        if self.down_since is None:
            self.down_since = time.monotonic()
            self.overflow_mark = sink.overflowed
            logger.warning("%s; retrying (quotes wait in a buffer of %d)",
                           describe(error, sink.url), sink.bound)
        if sink.closing:
            self.deadline = self.deadline or time.monotonic() + sink.close_timeout
            if time.monotonic() >= self.deadline:
                self.abandon("unreachable at close")
                return True
        self.pause = backoff(self.pause)
        await sink.sleep_unless_closing(self.pause if not sink.closing else min(self.pause, 0.2))
        return False
