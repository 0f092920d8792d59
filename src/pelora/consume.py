"""The quotes that ``python -m pelora --publish`` (or a ``RedisStreamSink``)
writes to a Redis Stream, read back: ``quotes()`` is an async iterator over
them.

With a group the readers of one group share the entries (each entry goes to
one of them: several machines split the work); without, every reader sees
every entry. A reader acknowledges only the entries it handed out, so a
group reader takes no symbol filter: the group would hand it entries of
other symbols that no reader of the group would then see (``GROUP_FILTER``
says so). Filter without a group, or give each symbol set a stream of its
own. ``python -m pelora.consume redis://HOST:PORT/DB [SYMBOL...]``
shows them as the main command line shows quotes (``main``; the command is in
``pelora.cli.consume``).
"""

from __future__ import annotations

import asyncio
import os
import socket
import sys
import time
from collections.abc import AsyncIterator, Iterable
from typing import Any, cast

from .sinks.buffered import SinkError, logger
from .urls import redact

__all__ = ["GROUP_FILTER", "main", "quotes"]

BLOCK_MS = 1000
GROUP_FILTER = ("a consumer group hands each entry to one of its readers, so a reader that "
                "filters symbols would take the other symbols' entries from the group unseen: "
                "read a group without symbols, or symbols without a group")

# The client speaks RESP2 in bytes (sinks.redis.client_for), so an entry comes
# as (id, fields), the fields None for a pending entry trimmed away meanwhile.
Entry = tuple[bytes, dict[bytes, bytes] | None]


async def quotes(url: str, key: str | None = None, *, group: str | None = None,
                 consumer: str | None = None, from_start: bool = False,
                 symbols: Iterable[str] | None = None, batch: int = 500,
                 timeout: float = 5.0) -> AsyncIterator[dict[str, Any]]:
    """The quotes of the stream ``key`` at ``url``, oldest first, as dicts
    equal to the ones the publishing client received.

    Without ``group``: every entry from now on (``from_start``: from the
    oldest kept). With ``group``: the entries the group's readers have not
    taken yet, each to one reader (the group is made when missing, at the
    stream's end or, ``from_start``, its beginning); entries are acknowledged
    batch by batch, so a reader that dies unacknowledged gets its entries
    again when it comes back under the same ``consumer`` name. ``symbols``
    keeps only those symbols, without a group only (ValueError with one:
    ``GROUP_FILTER``). Reconnects with backoff while Redis is away;
    SinkError when it cannot connect at first.
    """
    if group is not None and symbols is not None:
        raise ValueError(GROUP_FILTER)
    import orjson
    from redis.exceptions import RedisError, ResponseError

    from .sinks.redis import DEFAULT_KEY, TRANSIENT, backoff, connect, describe

    key = key or DEFAULT_KEY
    wanted = None if symbols is None else {s.encode() for s in symbols}
    name = consumer or f"{socket.gethostname()}-{os.getpid()}"
    client = await connect(url, key, timeout)

    done: list[bytes] = []  # handed out, not yet acknowledged

    async def ack() -> None:
        if group is not None and done:
            try:
                await client.xack(key, group, *done)
            except (*TRANSIENT, RedisError):
                pass  # they stay pending: read again after the reconnect
            done.clear()

    async def make_group(group: str) -> None:
        try:
            await client.xgroup_create(key, group, "0" if from_start else "$", mkstream=True)
        except ResponseError as error:
            if not str(error).startswith("BUSYGROUP"):
                raise

    try:
        if group is not None:
            try:
                await make_group(group)
            except RedisError as error:
                raise SinkError(describe(error, url)) from None
            cursor = "0"          # our own unacknowledged entries first, then new ones (">")
        elif from_start:
            cursor = "0-0"
        else:
            # "$" afresh on every read would skip what arrives between reads.
            last = cast("list[Entry]", await client.xrevrange(key, count=1))
            cursor = last[0][0].decode() if last else "0-0"
        pause = 0.0
        down_since: float | None = None
        while True:
            try:
                if group is not None:
                    reply: object = await client.xreadgroup(group, name, {key: cursor}, count=batch,
                                                            block=None if cursor != ">" else BLOCK_MS)
                else:
                    reply = await client.xread({key: cursor}, count=batch, block=BLOCK_MS)
            except TRANSIENT as error:
                if down_since is None:
                    down_since = time.monotonic()
                    logger.warning("%s; retrying", describe(error, url))
                if group is not None:
                    cursor = "0"
                pause = backoff(pause)
                await asyncio.sleep(pause)
                continue
            except ResponseError as error:
                if group is not None and str(error).startswith("NOGROUP"):
                    await make_group(group)  # the stream or the group went away (a Redis reset)
                    cursor = "0"
                    continue
                raise SinkError(describe(error, url)) from None
            if down_since is not None:
                logger.warning("Redis at %s is back after %.1f s", redact(url),
                               time.monotonic() - down_since)
                down_since, pause = None, 0.0
            entries = cast("list[tuple[bytes, list[Entry]]]", reply)[0][1] if reply else []
            if group is not None and cursor != ">" and not entries:
                cursor = ">"
                continue
            for entry_id, fields in entries:
                done.append(entry_id)
                if cursor != ">":
                    cursor = entry_id.decode()
                if not fields:
                    continue  # a pending entry trimmed away meanwhile
                if wanted is not None and fields.get(b"symbol") not in wanted:
                    continue
                try:
                    quote = orjson.loads(fields[b"quote"])
                except (KeyError, orjson.JSONDecodeError):
                    logger.debug("entry %s is not a quote", entry_id)
                    continue
                yield quote
            await ack()
    finally:
        # A reader stopped mid-batch acknowledges what it has handed out.
        await ack()
        await client.aclose()


def main(argv: list[str] | None = None) -> int:
    """python -m pelora.consume; returns the exit status."""
    from .cli.consume import main as consume

    return consume(argv)


if __name__ == "__main__":
    sys.exit(main())
