"""--bars INTERVAL: candles in place of quotes, for python -m pelora (live,
closed by the clock) and python -m pelora.recording (from a recording, its
receive times as the clock)."""

from __future__ import annotations

import argparse
import asyncio
import time
from collections.abc import Callable, Mapping, Sequence

from ..bars import DEFAULT_DELAY, Bar, Bars, parse_interval
from ..formatting import bar_start_text

EXAMPLE_START = bar_start_text(1709303400)


def interval_argument(text: str) -> int:
    """--bars's value in seconds; argparse's error, naming it, otherwise."""
    try:
        return parse_interval(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_bar_options(parser: argparse.ArgumentParser, shown: str, source: str) -> None:
    """--bars and --bars-running, as a group of their own in --help;
    ``shown`` says how bars are written, ``source`` what closes one."""
    group = parser.add_argument_group(
        "bars",
        f"With --bars the output is candles instead of quotes: {shown}, with "
        f"symbol, start (the bar's first second in UTC, ISO 8601: {EXAMPLE_START}), open, "
        "high, low, close (by their shortest decimal, as quotes are shown) and volume (from "
        "the growth of dayVolume, or lastSize). Bars are placed by each quote's own time, in "
        f"intervals aligned to UTC; {source}; quotes older than the open bar are left out.")
    group.add_argument("--bars", type=interval_argument, metavar="INTERVAL",
                       help="bars of INTERVAL: <n>s, <n>m, <n>h or <n>d dividing a day "
                            "(1m, 5m, 1h, 1d)")
    group.add_argument("--bars-running", action="store_true",
                       help="with --bars: also the open bar as it stands after every quote")


def check_bar_options(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    """Exits with one line when the bar options do not go together."""
    if args.bars_running and args.bars is None:
        parser.error("--bars-running goes with --bars")
    if args.bars is not None:
        # A stream of quotes is what the readers of --publish expect.
        if getattr(args, "publish", None) is not None:
            parser.error("--bars does not go with --publish, whose readers expect quotes")


class LiveBars:
    """Quotes into bars on the client's loop: ``add`` takes each quote as it
    arrives, a timer closes a bar DEFAULT_DELAY seconds after its interval
    ends (no later quote needed), ``finish`` gives the open bars when the
    run ends. Every bar goes to ``deliver(bar, when)``, ``when`` the time
    (seconds since the epoch) that completed it."""

    def __init__(self, interval: int, *, running: bool,
                 deliver: Callable[[Bar, float], None]) -> None:
        self.bars = Bars(interval, running=running)
        self.deliver = deliver
        self.delay = DEFAULT_DELAY
        self.loop: asyncio.AbstractEventLoop | None = None
        self.timer: asyncio.TimerHandle | None = None
        self.finished = False

    def start(self, loop: asyncio.AbstractEventLoop) -> None:
        """Set the clock to now (older quotes are late) and start the timer."""
        self.loop = loop
        self.tick()

    def add(self, quote: Mapping[str, object], received: float) -> None:
        if self.finished:
            return
        moment = received - self.delay
        if moment >= self.bars.next_close():
            self.emit(self.bars.advance(moment), received)
        self.emit(self.bars.add(quote), received)

    def tick(self) -> None:
        if self.finished:
            return
        now = time.time()
        self.emit(self.bars.advance(now - self.delay), now)
        assert self.loop is not None
        # The loop's timers are monotonic, the bars' clock is wall time:
        # an early wake finds nothing to close and waits again.
        wait = self.bars.next_close() + self.delay - time.time()
        self.timer = self.loop.call_later(max(wait, 0.001), self.tick)

    def finish(self) -> None:
        """Stop the timer and give the open bars (their intervals cut short)."""
        if self.finished:
            return
        self.finished = True
        if self.timer is not None:
            self.timer.cancel()
        self.emit(self.bars.flush(), time.time())

    def emit(self, bars: Sequence[Bar], when: float) -> None:
        for bar in bars:
            self.deliver(bar, when)
