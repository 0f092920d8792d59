"""python -m pelora.recording FILE --to jsonl|csv [--bars INTERVAL]: a
recording as quotes, or as candles.

A recording (``python -m pelora --record FILE``) keeps the raw frames, which
is what a replay needs. This decodes its text frames through the client's own
decoder into one quote per line: JSON objects, or CSV with one column per
field. Each quote comes with "received", the time the frame arrived (seconds
since the epoch). 32-bit fields are written by their shortest form, as the
command line shows them. Frames that do not decode are reported on stderr
and left out.
"""

from __future__ import annotations

import csv
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping
from typing import Any, TextIO

from ..bars import JSON_FIELDS, Bar, Bars
from ..formatting import FIELD_NAMES, csv_value, display_bar, json_bar_line, json_line
from ..recording import Recorded, read_recording
from .candles import add_bar_options, check_bar_options
from .common import FAILED, INTERRUPTED, OK, OneLineParser, discard, standard_output

RECEIVED = "received"
CSV_COLUMNS = (RECEIVED, *FIELD_NAMES)
FORMATS = ("jsonl", "csv")


def decoded(frames: Iterable[Recorded], decode: Callable[[bytes], Mapping[str, Any]],
            on_error: Callable[[int, Exception], None]) -> Iterator[dict[str, Any]]:
    """The quote of each text frame, "received" first; ``on_error`` gets the
    number (from 1, among all frames) and the error of each frame that does
    not decode."""
    for number, frame in enumerate(frames, 1):
        if frame.kind != "text":
            continue
        try:
            quote = decode(frame.payload)
        except Exception as error:
            on_error(number, error)
            continue
        yield {RECEIVED: frame.t, **quote}


def write_jsonl(quotes: Iterable[dict[str, Any]], out: TextIO) -> int:
    written = 0
    for quote in quotes:
        out.write(json_line(quote) + "\n")
        written += 1
    return written


def write_csv(quotes: Iterable[dict[str, Any]], out: TextIO) -> int:
    # Texts quoted, so that an empty text ("") differs from an absent field.
    writer = csv.writer(out, quoting=csv.QUOTE_STRINGS)
    writer.writerow(CSV_COLUMNS)
    written = 0
    for quote in quotes:
        writer.writerow([csv_value(name, quote.get(name)) for name in CSV_COLUMNS])
        written += 1
    return written


WRITERS = {"jsonl": write_jsonl, "csv": write_csv}


def write_bars_jsonl(bars: Iterable[Bar], out: TextIO) -> int:
    written = 0
    for bar in bars:
        out.write(json_bar_line(bar) + "\n")
        written += 1
    return written


def write_bars_csv(bars: Iterable[Bar], out: TextIO) -> int:
    writer = csv.writer(out, quoting=csv.QUOTE_STRINGS)
    writer.writerow(JSON_FIELDS)
    written = 0
    for bar in bars:
        shown = display_bar(bar)
        writer.writerow([shown[name] for name in JSON_FIELDS])
        written += 1
    return written


BAR_WRITERS = {"jsonl": write_bars_jsonl, "csv": write_bars_csv}


def bars_of(quotes: Iterable[dict[str, Any]], interval: int, running: bool) -> Iterator[Bar]:
    """The bars of decoded quotes (with "received"), as they would have come
    live: each receive time, less the live delay, is the clock."""
    pairs = ((quote.pop(RECEIVED), quote) for quote in quotes)
    return Bars(interval, running=running).replay_quotes(pairs)


def main(argv: Iterable[str] | None = None) -> int:
    """python -m pelora.recording; returns the exit status (130 after Ctrl-C)."""
    try:
        return convert(argv)
    except KeyboardInterrupt:
        return INTERRUPTED


def convert(argv: Iterable[str] | None) -> int:
    """The command for ``argv``, to its exit status."""
    parser = OneLineParser(
        prog="python -m pelora.recording",
        description="Decode a recording of python -m pelora --record into quotes: JSON lines, "
                    "or CSV with the columns received (the frame's arrival, seconds since the "
                    "epoch) and every field in wire order (empty where a quote lacks it, texts "
                    "quoted, indices as a JSON array). 32-bit fields are written by the shortest "
                    "decimal that reads back to the same 32-bit float. Frames that do not "
                    "decode are reported on stderr and left out.")
    parser.add_argument("file", metavar="FILE", help="a recording")
    parser.add_argument("--to", choices=FORMATS, default="jsonl",
                        help="output format (default jsonl)")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="write to OUT instead of standard output")
    add_bar_options(parser, "one JSON object per bar per line (--to csv: a header, then a row "
                            "per bar)",
                    "each frame's receive time, less the live delay, is the clock that "
                    "closes bars, as live")
    args = parser.parse_args(None if argv is None else list(argv))
    check_bar_options(parser, args)
    prog = parser.prog
    if args.output is None and standard_output(prog) is None:
        return FAILED
    try:
        frames = read_recording(args.file)
    except OSError as error:
        parser.exit(FAILED, f"{prog}: cannot read {args.file}: {error.strerror or error}\n")
    except ValueError as error:
        parser.exit(FAILED, f"{prog}: {error}\n")
    try:
        from ..pelora import decode_frame
    except ImportError as error:
        parser.exit(FAILED, f"{prog}: the client extension is not importable ({error})\n")

    failed = 0

    def report(number: int, error: Exception) -> None:
        nonlocal failed
        failed += 1
        sys.stderr.write(f"{prog}: {args.file}: frame {number} not decoded: {error}\n")

    quotes = decoded(frames, decode_frame, report)

    def write(out: TextIO) -> int:
        if args.bars is None:
            return WRITERS[args.to](quotes, out)
        return BAR_WRITERS[args.to](bars_of(quotes, args.bars, args.bars_running), out)

    try:
        if args.output is None:
            written = write(sys.stdout)
            sys.stdout.flush()
        else:
            with open(args.output, "w", encoding="utf-8", newline="") as out:
                written = write(out)
    except BrokenPipeError:
        # The reader went away (| head): it has what it wanted.
        discard(sys.stdout)
        return OK
    except OSError as error:
        parser.exit(FAILED, f"{prog}: cannot write {args.output or 'the output'}: "
                       f"{error.strerror or error}\n")
    if failed:
        what = "quotes" if args.bars is None else "bars"
        sys.stderr.write(f"{prog}: {written} {what} written, {failed} frames not decoded\n")
    return OK
