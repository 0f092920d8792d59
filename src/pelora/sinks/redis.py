"""Quotes into a Redis Stream, for many consumers on many machines.

Each quote is one stream entry with two fields: ``symbol`` (so readers can
filter without parsing) and ``quote`` (the dict as JSON, from orjson). Entries
go out in pipelined MULTI/EXEC batches with ``MAXLEN ~ N`` trimming.

Client library: the ``redis`` package's asyncio client. Its fork ``valkey``
has the same interface; ``redis`` is the more widely used and maintained of
the two, and it speaks to Valkey servers as well (same protocol, same
commands).

Each batch also sets a small marker key (``<stream key>:publisher:<id>``,
expiring after an hour) to the batch's number, in the same transaction. When
the connection breaks with a batch in flight, the marker tells after the
reconnect whether that batch landed, so a Redis restart neither loses nor
repeats it.
"""

from __future__ import annotations

import asyncio
import itertools
import os
import random
import time
import urllib.parse
import uuid
from typing import Any

import orjson
import redis.asyncio as aioredis
from redis.asyncio.retry import Retry
from redis.backoff import NoBackoff
from redis.exceptions import AuthenticationError, ConnectionError, RedisError, ResponseError
from redis.exceptions import TimeoutError as RedisTimeoutError

from ._base import BufferedSink, SinkError, logger

DEFAULT_KEY = "pelora:quotes"
DEFAULT_MAXLEN = 100_000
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


def redact(url: str) -> str:
    """The URL without its password."""
    parts = urllib.parse.urlsplit(url)
    if parts.password is None:
        return url
    netloc = parts.netloc.rpartition("@")[2]
    user = parts.username or ""
    return urllib.parse.urlunsplit(parts._replace(netloc=f"{user}:***@{netloc}"))


def describe(error: BaseException, url: str) -> str:
    """One line for a user about a failure to reach or use the server."""
    where = redact(url)
    if isinstance(error, AuthenticationError) or (
            isinstance(error, ResponseError) and str(error).startswith(("NOAUTH", "WRONGPASS"))):
        return f"Redis at {where} refused the login: {error}"
    if isinstance(error, (RedisTimeoutError, asyncio.TimeoutError)):
        return f"Redis at {where} did not answer in time"
    if isinstance(error, (ConnectionError, OSError)):
        # The socket's own reason (connection refused, name unknown) is the telling part.
        cause: BaseException | None = error
        while cause is not None and not (isinstance(cause, OSError) and cause.strerror):
            cause = cause.__cause__ or cause.__context__
        if cause is None:
            reason = str(error) or type(error).__name__
        elif isinstance(cause.errno, int) and cause.errno > 0:
            reason = os.strerror(cause.errno).lower()
        else:
            reason = cause.strerror.lower()
        return f"cannot connect to Redis at {where}: {reason}"
    return f"Redis at {where}: {error}"


def client_for(url: str, timeout: float = 5.0) -> aioredis.Redis:
    """An asyncio client with our timeouts and without the library's own
    retries (the callers have their own backoff)."""
    return aioredis.Redis.from_url(check_url(url), socket_connect_timeout=timeout,
                                   socket_timeout=timeout, retry=Retry(NoBackoff(), 0),
                                   retry_on_error=[], protocol=2)


async def connect(url: str, key: str, timeout: float = 5.0) -> aioredis.Redis:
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
    (0: never).

    Use it from a callback (``async def on_quote(q): sink.publish(q)``) or a
    loop (``for q in quotes: sink.publish(q)``)::

        with RedisStreamSink("redis://localhost:6379/0") as sink:
            ...
    """

    thread_name = "pelora-redis-sink"

    def __init__(self, url: str, key: str = DEFAULT_KEY, *, maxlen: int = DEFAULT_MAXLEN,
                 buffer: int = 100_000, batch: int = 200, timeout: float = 5.0) -> None:
        super().__init__(buffer)
        if maxlen < 0:
            raise ValueError("maxlen must not be negative")
        # Batches stay small: a batch's JSON (about 70 KB at 200) freed and
        # allocated again stays below glibc's heap trim threshold (128 KB),
        # past which every batch paid for returning and faulting in pages.
        if batch < 1:
            raise ValueError("batch must be at least 1")
        self.url = check_url(url)
        self.key = key
        self.maxlen = maxlen or None
        self.batch = batch
        self.timeout = timeout
        self._marker = f"{key}:publisher:{uuid.uuid4().hex}"
        self._script: Any = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._event: asyncio.Event | None = None

    def _wake(self) -> None:
        loop, event = self._loop, self._event
        if loop is not None and event is not None:
            try:
                loop.call_soon_threadsafe(event.set)
            except RuntimeError:
                pass  # the thread's loop has ended

    def _run(self) -> None:
        asyncio.run(self._main())

    async def _main(self) -> None:
        client = await connect(self.url, self.key, self.timeout)
        self._script = client.register_script(WRITE_BATCH)
        self._loop, self._event = asyncio.get_running_loop(), asyncio.Event()
        self._ready()
        try:
            await self._serve(client)
        finally:
            await client.aclose()

    async def _pause(self, seconds: float) -> None:
        """Sleep, cut short by close."""
        assert self._event is not None
        end = time.monotonic() + seconds
        while not self._closing and (left := end - time.monotonic()) > 0:
            self._event.clear()
            try:
                await asyncio.wait_for(self._event.wait(), left)
            except TimeoutError:
                return

    async def _write(self, client: aioredis.Redis, number: int, quotes: list[dict]) -> None:
        args: list[Any] = [self.maxlen or 0, number, MARKER_TTL]
        dumps = orjson.dumps
        for quote in quotes:
            args += (str(quote.get("id", "")), dumps(quote))
        await self._script(keys=[self.key, self._marker], args=args, client=client)

    async def _landed(self, client: aioredis.Redis, number: int) -> bool:
        return await client.get(self._marker) == str(number).encode()

    async def _serve(self, client: aioredis.Redis) -> None:
        assert self._event is not None
        numbers = itertools.count(1)
        held: list[dict] = []     # the batch being written
        number = 0
        unsure = False            # whether it may have landed before the connection broke
        overflow_mark = 0
        down_since: float | None = None
        pause = 0.0
        deadline = None
        while True:
            if not held:
                held = self._take(self.batch)
                if not held:
                    if self._closing:
                        return
                    self._event.clear()
                    self._idle = True
                    if not self._buffer and not self._closing:
                        await self._event.wait()
                    self._idle = False
                    continue
                number, unsure = next(numbers), False
            try:
                if unsure:
                    if await self._landed(client, number):
                        self.written += len(held)
                        held = []
                    elif self._dropped_waiting > overflow_mark:
                        # Newer quotes were dropped meanwhile: these are older still.
                        self._give_up(held)
                        held = []
                    unsure = False
                    if not held:
                        continue
                await self._write(client, number, held)
                self.written += len(held)
                held = []
                if down_since is not None:
                    logger.warning("Redis at %s is back after %.1f s; %d quotes dropped so far",
                                   redact(self.url), time.monotonic() - down_since, self.dropped)
                    down_since = None
                pause = 0.0
            except TRANSIENT as error:
                if down_since is None:
                    down_since = time.monotonic()
                    overflow_mark = self._dropped_waiting
                    logger.warning("%s; retrying (quotes wait in a buffer of %d)",
                                   describe(error, self.url), self._bound)
                unsure = True
                if self._closing:
                    deadline = deadline or time.monotonic() + self._close_timeout
                    if time.monotonic() >= deadline:
                        self._give_up(held)
                        self._give_up(self._take(len(self._buffer)))
                        logger.error("Redis at %s unreachable at close: %d quotes not published",
                                     redact(self.url), self.dropped)
                        return
                pause = backoff(pause)
                await self._pause(pause if not self._closing else min(pause, 0.2))
            except RedisError as error:
                # The server's answer to this batch (wrong type, out of memory):
                # retrying the same batch would get the same answer.
                logger.error("%s; %d quotes dropped", describe(error, self.url), len(held))
                self._give_up(held)
                held = []
                pause = backoff(pause)
                await self._pause(pause)
