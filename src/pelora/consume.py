"""python -m pelora.consume redis://HOST:PORT/DB [SYMBOL...]: read the quotes
that ``python -m pelora --publish`` writes to a Redis Stream, shown as the
main command line shows them (a live table on a terminal, else JSON lines).

With ``--group NAME`` the readers of one group share the entries (each entry
goes to one of them: several machines split the work); without, every reader
sees every entry. ``quotes()`` is the same as an async iterator.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import signal
import socket
import sys
import time
from collections.abc import AsyncIterator, Iterable
from typing import Any

from .__main__ import _Parser
from .sinks._base import SinkError, logger
from .sinks.cli import require_redis_url

__all__ = ["main", "quotes"]

BLOCK_MS = 1000
PROG = "python -m pelora.consume"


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
    keeps only those symbols. Reconnects with backoff while Redis is away;
    SinkError when it cannot connect at first.
    """
    import orjson
    from redis.exceptions import RedisError, ResponseError

    from .sinks.redis import DEFAULT_KEY, TRANSIENT, backoff, connect, describe, redact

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

    async def make_group() -> None:
        try:
            await client.xgroup_create(key, group, "0" if from_start else "$", mkstream=True)
        except ResponseError as error:
            if not str(error).startswith("BUSYGROUP"):
                raise

    try:
        if group is not None:
            try:
                await make_group()
            except RedisError as error:
                raise SinkError(describe(error, url)) from None
            cursor = "0"          # our own unacknowledged entries first, then new ones (">")
        elif from_start:
            cursor = "0-0"
        else:
            # "$" afresh on every read would skip what arrives between reads.
            last = await client.xrevrange(key, count=1)
            cursor = last[0][0].decode() if last else "0-0"
        pause = 0.0
        down_since: float | None = None
        while True:
            try:
                if group is not None:
                    reply = await client.xreadgroup(group, name, {key: cursor}, count=batch,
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
                    await make_group()  # the stream or the group went away (a Redis reset)
                    cursor = "0"
                    continue
                raise SinkError(describe(error, url)) from None
            if down_since is not None:
                logger.warning("Redis at %s is back after %.1f s", redact(url),
                               time.monotonic() - down_since)
                down_since, pause = None, 0.0
            entries = reply[0][1] if reply else []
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


# --- command line ----------------------------------------------------------

def parse_args(argv: list[str] | None) -> argparse.Namespace:
    from .sinks.redis import DEFAULT_KEY

    parser = _Parser(prog=PROG,
                     description="Show the quotes that python -m pelora --publish writes to a "
                                 "Redis Stream.")
    parser.add_argument("url", metavar="URL", help="redis://HOST:PORT/DB (rediss:// for TLS)")
    parser.add_argument("symbols", nargs="*", metavar="SYMBOL", help="only these symbols")
    parser.add_argument("--stream-key", default=DEFAULT_KEY, metavar="KEY",
                        help=f"the stream (default {DEFAULT_KEY})")
    parser.add_argument("--group", metavar="NAME",
                        help="read as a member of this consumer group: the group's readers "
                             "share the entries")
    parser.add_argument("--consumer", metavar="NAME",
                        help="this reader's name in the group (default HOST-PID)")
    parser.add_argument("--from-start", action="store_true",
                        help="also the entries already in the stream")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per quote per line, also on a terminal")
    parser.add_argument("--count", type=int, metavar="N", help="stop after N quotes")
    parser.add_argument("-v", "--verbose", action="count", default=0)
    args = parser.parse_args(argv)
    require_redis_url(parser, args.url)
    if args.count is not None and args.count < 1:
        parser.error("--count must be at least 1")
    if args.consumer is not None and args.group is None:
        parser.error("--consumer goes with --group")
    args.symbols = [s.upper() for s in args.symbols] or None
    return args


async def _show(args: argparse.Namespace, view: Any) -> None:
    shown = 0
    async for quote in quotes(args.url, args.stream_key, group=args.group,
                              consumer=args.consumer, from_start=args.from_start,
                              symbols=args.symbols):
        view.update(quote)
        shown += 1
        if args.count is not None and shown >= args.count:
            return


def main(argv: list[str] | None = None) -> int:
    from .__main__ import JsonLines, LiveTable, _ViewLog

    args = parse_args(argv)
    out = sys.stdout
    if args.json or not out.isatty():
        view: Any = JsonLines(out)
    else:
        view = _LazyTable(out, LiveTable)
    log = logging.getLogger("pelora")
    log.setLevel(logging.WARNING if args.verbose == 0 else
                 logging.INFO if args.verbose == 1 else logging.DEBUG)
    log.addHandler(_ViewLog(view))
    log.propagate = False
    # SIGTERM ends it the way Ctrl-C does: the table is put away first.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        asyncio.run(_show(args, view))
    except SinkError as error:
        view.close()
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
    finally:
        view.close()
    return 0


class _LazyTable:
    """The live table, drawn once the first quote tells a symbol."""

    def __init__(self, out: Any, table: type) -> None:
        self.out, self.table, self.live = out, table, None

    def update(self, quote: dict[str, Any]) -> None:
        if self.live is None:
            self.live = self.table(self.out, [str(quote.get("id", ""))])
        self.live.update(quote)

    def log(self, line: str) -> None:
        if self.live is None:
            sys.stderr.write(line + "\n")
        else:
            self.live.log(line)

    def close(self) -> None:
        if self.live is not None:
            self.live.close()


if __name__ == "__main__":
    sys.exit(main())
