"""python -m pelora.sinks.parquet RECORDING DIR: a recording of ``python -m
pelora --record`` into Parquet files, each frame decoded by the client."""

from __future__ import annotations

import sys
from pathlib import Path

from ..sinks import SinkError
from ..sinks.parquet import convert
from .common import FAILED, INTERRUPTED, OK, OneLineParser, whole_number


def main(argv: list[str] | None = None) -> int:
    """python -m pelora.sinks.parquet; returns the exit status (130 after Ctrl-C)."""
    try:
        return convert_recording(argv)
    except KeyboardInterrupt:
        return INTERRUPTED


def convert_recording(argv: list[str] | None) -> int:
    """The command for ``argv``, to its exit status."""
    parser = OneLineParser(
        prog="python -m pelora.sinks.parquet",
        description="Turn a recording of python -m pelora --record into Parquet files.")
    parser.add_argument("recording", type=Path, metavar="RECORDING")
    parser.add_argument("directory", type=Path, metavar="DIR")
    parser.add_argument("--roll-rows", type=whole_number(1), default=100_000, metavar="N",
                        help="quotes per file (default 100000)")
    args = parser.parse_args(argv)
    try:
        written, errors = convert(args.recording, args.directory, roll_rows=args.roll_rows)
    except (OSError, ValueError, SinkError) as error:
        # An OSError's text without its file would not say which of the two it was.
        where = getattr(error, "filename", None)
        text = getattr(error, "strerror", None) or str(error)
        print(f"{parser.prog}: {f'{where}: ' if where else ''}{text}", file=sys.stderr)
        return FAILED
    print(f"{written} quotes into {args.directory}"
          + (f"; {errors} frames not decoded" if errors else ""))
    return OK
