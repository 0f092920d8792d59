"""The command line of ``python -m pelora.feed``: its options, checked, and
the run they ask for (``serve``)."""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Callable, Iterable
from pathlib import Path

from ..cli.common import OneLineParser, whole_number
from ..recording import read_recording
from .live import MARKET_STATES, SYMBOLS_PER_CONNECTION, LiveSettings
from .serve import FeedOptions, serve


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
    """python -m pelora.feed; returns the exit status (it dies by SIGTERM
    once its connections are closed)."""
    parser = OneLineParser(
        prog="python -m pelora.feed",
        description="Serve real-time quotes over TLS WebSocket on this machine: synthetic "
                    "ones for whatever a client subscribes, or a recording played back. "
                    "Its throwaway certificate needs the feed extra: pip install 'pelora[feed]'.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=whole_number(0, 65535), default=8765,
                        help="0 picks a free port")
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
    live = parser.add_argument_group(
        "the live feed's behaviours",
        "The feed serves each connection at most --symbols-per-connection symbols, closes "
        "the connection (a close frame without a status) on a request the live feed "
        "refuses, sends a snapshot of each symbol on subscribe and never sends bid or ask. "
        "SIGUSR1 closes the market of every type but crypto, or opens it again; SIGUSR2 "
        "makes one connection, picked at random, go silent.")
    live.add_argument("--symbols-per-connection", type=whole_number(0),
                      default=SYMBOLS_PER_CONNECTION,
                      metavar="N", help="distinct symbols served per connection, first come "
                      f"first served (default {SYMBOLS_PER_CONNECTION}; 0: no cap)")
    live.add_argument("--market", choices=MARKET_STATES, default="open",
                      help="every type but crypto open, closed, or open in the New York "
                           "session only (default open)")
    live.add_argument("--unknown", action="append", default=[], metavar="SYMBOL",
                      help="a symbol the feed does not know: it takes a slot and is never "
                           "quoted; may be repeated")
    live.add_argument("--silence-every", type=_seconds_or_factor(True), metavar="SECONDS",
                      help="every SECONDS one open connection, picked at random, goes "
                           "silent for good (it still answers pings)")
    parser.add_argument("--tls-dir", type=Path, default=_default_tls_dir(),
                        help="where the local CA is kept between runs")
    parser.add_argument("--env-file", type=Path, metavar="FILE",
                        help="once listening, write the client's environment to FILE "
                             "as shell export lines")
    args = parser.parse_args(None if argv is None else list(argv))

    rate = 5.0
    rates: dict[str, float] = {}
    for symbol, symbol_rate in args.rate or ():  # the last one given for a symbol counts
        if symbol is None:
            rate = symbol_rate
        else:
            rates[symbol] = symbol_rate
    recording = None
    if args.replay is None and (args.speed != 1.0 or args.loop or args.max_gap != 5.0):
        parser.error("--speed, --max-gap and --loop go with --replay")
    if args.replay is not None:
        try:
            recording = read_recording(args.replay)
        except (OSError, ValueError) as error:
            parser.error(f"--replay: {error}")

    return serve(FeedOptions(args.host, args.port, args.tls_dir, args.env_file, rate, rates,
                             args.seed, args.replay, recording, args.speed, args.max_gap,
                             args.loop,
                             LiveSettings(args.symbols_per_connection, args.market,
                                          frozenset(args.unknown)),
                             args.silence_every), parser.prog)
