"""The sink options of ``python -m pelora`` (--publish, --stream-key,
--maxlen and --parquet), their checks, and the sinks they open.

At the end of a run each sink gets CLOSE_TIMEOUT seconds to write what it
still holds; whatever a sink did not write (refused, unreachable, buffer
overflow) is counted, and the run exits 1 with a line per sink."""

from __future__ import annotations

import argparse
import importlib
from typing import Any

from ..sinks.buffered import BufferedSink

CLOSE_TIMEOUT = 5.0


def add_options(parser: argparse.ArgumentParser) -> None:
    """The sink options, as a group of their own in --help."""
    group = parser.add_argument_group(
        "sinks", f"At the end each sink gets {CLOSE_TIMEOUT:g} s to write what it holds; any "
                 "quote a sink did not write makes the exit status 1, with a last line that "
                 "says how many.")
    group.add_argument("--publish", metavar="URL",
                       help="also publish every quote to a Redis Stream at URL "
                            "(redis://HOST:PORT/DB); read it with python -m pelora.consume")
    group.add_argument("--stream-key", metavar="KEY",
                       help="the stream's key (default pelora:quotes)")
    group.add_argument("--maxlen", type=int, metavar="N",
                       help="trim the stream to about N entries (default 100000; 0: never; "
                            "at most 2**63-1, as Redis takes)")
    group.add_argument("--parquet", metavar="DIR",
                       help="also write every quote to Parquet files in DIR, a new file each "
                            "minute (pelora.sinks.read_parquet reads them); with --bars, every "
                            "bar instead, to bars-*.parquet files (pelora.sinks.read_bars)")


def require_redis_url(parser: argparse.ArgumentParser, url: str, option: str | None = None) -> None:
    """Exits with one line when the redis package is missing (status 1) or
    ``url`` is not a Redis URL (status 2); ``option`` names where it came from."""
    needs = f"{option} needs" if option else "needs"
    try:
        from ..sinks.redis import check_url
    except ImportError as error:
        parser.exit(1, f"{parser.prog}: {needs} the redis package (pip install 'pelora[redis]'): "
                       f"{error}\n")
    try:
        check_url(url)
    except ValueError as error:
        parser.error(f"{option}: {error}" if option else str(error))


def check_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Exits with one line when the sink options do not go together or
    their extra is missing."""
    if args.publish is None and (args.stream_key is not None or args.maxlen is not None):
        parser.error("--stream-key and --maxlen go with --publish")
    if args.publish is not None:
        require_redis_url(parser, args.publish, "--publish")
    if args.maxlen is not None:
        from ..sinks.redis import check_maxlen
        try:
            check_maxlen(args.maxlen)
        except ValueError as error:
            parser.error(f"--maxlen: {error}")
    if args.parquet is not None:
        try:
            importlib.import_module("pyarrow")
        except ImportError as error:
            parser.exit(1, f"{parser.prog}: --parquet needs pyarrow "
                           f"(pip install 'pelora[parquet]'): {error}\n")


class Sinks:
    """The sinks the options asked for, started; SinkError when one cannot start."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.sinks: list[BufferedSink] = []
        self.destinations: list[str] = []  # what each sink writes to, for a user
        # With --bars the sinks get bars.
        self.unit = "quotes" if getattr(args, "bars", None) is None else "bars"
        try:
            if args.publish is not None:
                from ..sinks.redis import DEFAULT_KEY, DEFAULT_MAXLEN, RedisStreamSink
                from ..urls import redact
                key = args.stream_key or DEFAULT_KEY
                self.sinks.append(RedisStreamSink(
                    args.publish, key,
                    maxlen=DEFAULT_MAXLEN if args.maxlen is None else args.maxlen).start())
                self.destinations.append(f"the Redis stream {key} at {redact(args.publish)}")
            if args.parquet is not None:
                from ..sinks.parquet import BarParquetSink, ParquetSink
                sink = ParquetSink if self.unit == "quotes" else BarParquetSink
                self.sinks.append(sink(args.parquet).start())
                self.destinations.append(f"Parquet files in {args.parquet}")
        except BaseException:
            self.close()
            raise

    def publish(self, quote: Any, received: float) -> None:
        for sink in self.sinks:
            sink.publish(quote, received)

    def close(self) -> None:
        for sink in self.sinks:
            sink.close(CLOSE_TIMEOUT)

    def losses(self) -> list[str]:
        """A line per sink that did not write every quote it was given."""
        return [f"{sink.dropped} {self.unit} not written to {where}"
                for sink, where in zip(self.sinks, self.destinations) if sink.dropped]


def open_sinks(args: argparse.Namespace) -> Sinks | None:
    """The sinks the options ask for, started; None when they ask for none."""
    if args.publish is None and args.parquet is None:
        return None
    return Sinks(args)
