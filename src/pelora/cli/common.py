"""What the commands share: the one-line argument parser, the checks of the
options they have in common, their exit statuses and the line on stderr that
says how a run ended."""

from __future__ import annotations

import argparse
import logging
import os
import signal
import sys
from collections.abc import Callable
from typing import NoReturn, TextIO

# Exit statuses.
OK = 0
FAILED = 1          # never connected, could not write, a sink or Redis refused
BAD_ARGUMENTS = 2
INTERRUPTED = 130   # Ctrl-C, as a shell reports a death by SIGINT


class OneLineParser(argparse.ArgumentParser):
    """An argument parser whose errors are one line: the usage block buries
    the reason."""

    def error(self, message: str) -> NoReturn:
        self.exit(BAD_ARGUMENTS, f"{self.prog}: error: {message} (see --help)\n")


def whole_number(least: int, most: int | None = None) -> Callable[[str], int]:
    """An argparse type: a whole number from ``least`` (to ``most``); a bad
    one is argparse's error, which names the option."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if most is not None and not least <= value <= most:
            raise argparse.ArgumentTypeError(f"must be {least} to {most}: {text!r}")
        if value < least:
            raise argparse.ArgumentTypeError(
                f"must be {'zero' if least == 0 else least} or more: {text!r}")
        return value
    return parse


def check_count(parser: argparse.ArgumentParser, count: int | None) -> None:
    """--count, when given, is at least 1."""
    if count is not None and count < 1:
        parser.error("--count must be at least 1")


def log_level(verbose: int) -> int:
    """The client's log level for -v given ``verbose`` times."""
    return logging.WARNING if verbose == 0 else logging.INFO if verbose == 1 else logging.DEBUG


def die_by(signum: int) -> NoReturn:
    """Ends the process by ``signum`` as its default action would (status
    128 + signum from a shell): what a command stopped in order by SIGTERM
    does last."""
    signal.signal(signum, signal.SIG_DFL)
    signal.raise_signal(signum)
    raise SystemExit(128 + signum)  # not reached where the default ends the process


def say(prog: str, message: str) -> None:
    """One line on stderr, ``prog: message``."""
    sys.stderr.write(f"{prog}: {message}\n")
    sys.stderr.flush()


def standard_output(prog: str) -> TextIO | None:
    """sys.stdout; None, after one line on stderr, when the process was
    started without one (``>&-``)."""
    if sys.stdout is None:
        say(prog, "standard output is closed: nowhere to show the quotes")
    return sys.stdout


def discard(out: TextIO) -> None:
    """Send what is still written to ``out`` nowhere (the reader has gone:
    the exit flush would fail too)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, out.fileno())
    os.close(devnull)
