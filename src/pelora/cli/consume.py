"""python -m pelora.consume URL [SYMBOL...]: the quotes that ``python -m
pelora --publish`` writes to a Redis Stream, shown as the main command line
shows them (a live table on a terminal, else JSON lines)."""

from __future__ import annotations

import argparse
import asyncio
import signal
from typing import Any

from ..consume import GROUP_FILTER, quotes
from ..sinks import SinkError
from .common import (FAILED, INTERRUPTED, OK, OneLineParser, check_count, die_by, discard, say,
                     standard_output)
from .sink_options import require_redis_url
from .views import JsonLines, LazyTable, route_logs

PROG = "python -m pelora.consume"


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    from ..sinks.redis import DEFAULT_KEY

    parser = OneLineParser(prog=PROG,
                           description="Show the quotes that python -m pelora --publish writes "
                                       "to a Redis Stream. Exit status: 0 after --count quotes, "
                                       "1 when Redis cannot be reached or used, 2 for bad "
                                       "arguments, 130 after Ctrl-C; SIGTERM ends it in order "
                                       "and then kills it by that signal.")
    parser.add_argument("url", metavar="URL", help="redis://HOST:PORT/DB (rediss:// for TLS)")
    parser.add_argument("symbols", nargs="*", metavar="SYMBOL",
                        help="only these symbols (not with --group)")
    parser.add_argument("--stream-key", default=DEFAULT_KEY, metavar="KEY",
                        help=f"the stream (default {DEFAULT_KEY})")
    parser.add_argument("--group", metavar="NAME",
                        help="read as a member of this consumer group: the group's readers "
                             "share the entries, each acknowledged once shown (no SYMBOL "
                             "filter: the group would lose the other symbols' entries)")
    parser.add_argument("--consumer", metavar="NAME",
                        help="this reader's name in the group (default HOST-PID)")
    parser.add_argument("--from-start", action="store_true",
                        help="also the entries already in the stream")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per quote per line, also on a terminal")
    parser.add_argument("--count", type=int, metavar="N", help="stop after N quotes")
    parser.add_argument("-v", "--verbose", action="count", default=0)
    args = parser.parse_args(argv)
    require_redis_url(parser, args.url, "URL")
    check_count(parser, args.count)
    if args.consumer is not None and args.group is None:
        parser.error("--consumer goes with --group")
    if args.group is not None and args.symbols:
        parser.error(f"--group with SYMBOL: {GROUP_FILTER}")
    args.symbols = [s.upper() for s in args.symbols] or None
    return args


async def show(args: argparse.Namespace, view: JsonLines | LazyTable) -> bool:
    """The stream's quotes through ``view``, until --count of them; True
    when SIGTERM ended it."""
    task = asyncio.current_task()
    assert task is not None
    terminated = False

    def terminate() -> None:
        nonlocal terminated
        terminated = True
        task.cancel()

    # The reader's own cleanup (acknowledging what it showed) runs before the process dies by it.
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, terminate)
    shown = 0
    try:
        async for quote in quotes(args.url, args.stream_key, group=args.group,
                                  consumer=args.consumer, from_start=args.from_start,
                                  symbols=args.symbols):
            view.update(quote)
            shown += 1
            if args.count is not None and shown >= args.count:
                return False
    except asyncio.CancelledError:
        if not terminated:
            raise
        task.uncancel()
    return terminated


def main(argv: list[str] | None = None) -> int:
    """python -m pelora.consume; returns the exit status (it dies by SIGTERM
    after putting the table away)."""
    out = standard_output(PROG)
    if out is None:
        return FAILED
    args = parse_args(argv)
    view: Any = JsonLines(out) if args.json or not out.isatty() else LazyTable(out)
    route_logs(view, args.verbose)
    terminated = False
    try:
        terminated = asyncio.run(show(args, view))
    except SinkError as error:
        view.close()
        say(PROG, str(error))
        return FAILED
    except KeyboardInterrupt:
        return INTERRUPTED
    except BrokenPipeError:
        discard(out)
    finally:
        view.close()
    if terminated:
        die_by(signal.SIGTERM)
    return OK
