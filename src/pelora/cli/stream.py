"""python -m pelora [options] SYMBOL...: stream quotes from the feed.

The symbols run on ``pelora.Connections`` (as many feed connections as the
feed's cap of symbols per connection needs) on a loop of the command's own.
On a terminal the quotes are a live table, one row per symbol (drawn with
rich when it is installed: the "table" extra), symbols the feed does not
serve marked; otherwise, or with --json, one JSON object per quote per line.
Ctrl-C and SIGTERM close every connection in order (a close frame each),
then end the run as the signal would (exit status 130 for Ctrl-C, death by
SIGTERM).
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import logging
import math
import re
import signal
import sys
import time
from types import FrameType, ModuleType
from typing import Any

from .. import loop_errors
from ..bars import DEFAULT_DELAY, Bar
from ..connections import CONNECT_ERROR_PREFIX, Connections, shard
from ..endpoint import check_feed_host, feed_host, feed_url
from ..formatting import json_bar_line
from ..proxy import proxy_for
from ..urls import redact
from ..sinks import SinkError
from ..types import Quote
from .common import (BAD_ARGUMENTS, FAILED, INTERRUPTED, OK, OneLineParser, check_count, die_by, discard,
                     say, standard_output)
from .candles import LiveBars, add_bar_options, check_bar_options
from .record import Recorder, recording_listener
from .sink_options import Sinks, add_options, check_options, open_sinks
from .views import BARS, JsonLines, LiveTable, ViewLog, route_logs

PROG = "python -m pelora"
SYMBOL = re.compile(r"^[A-Za-z0-9^=.\-_]{1,32}$")


def parse_shard(parser: argparse.ArgumentParser, spec: str) -> tuple[int, int]:
    """``K/N`` as (K, N), 1 <= K <= N; a parser error otherwise."""
    match = re.fullmatch(r"([0-9]+)/([0-9]+)", spec)
    if match is None:
        parser.error(f"--shard must be K/N, for example 1/2, not {spec!r}")
    k, n = int(match.group(1)), int(match.group(2))
    if not 1 <= k <= n:
        parser.error(f"--shard K/N needs 1 <= K <= N, not {k}/{n}")
    return k, n


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(
        prog=PROG,
        description="Stream real-time quotes for the given symbols. The table and the JSON "
                    "lines show each 32-bit field of a quote (price, change, bid, ...) by the "
                    "shortest decimal that reads back to the same 32-bit float (542.02704, "
                    "where the library's dict holds the exact widening 542.0270385742188). "
                    "Exit status: 0 after a run that connected; 1 when it never connected "
                    "(a last line names the host, the proxy if any, and the last error) or could not write all "
                    "its output (the quotes, the recording, or any quote a sink did not write: "
                    "a last line says how many); 2 for bad arguments, a bad PELORA_FEED_HOST "
                    "or a malformed proxy setting; 130 after Ctrl-C.",
        epilog="The feed host comes from PELORA_FEED_HOST (default streamer.finance.yahoo.com); "
               "trust a local CA with SSL_CERT_FILE. Behind a proxy, HTTPS_PROXY (or ALL_PROXY; "
               "http://, https://, socks4://, socks5://) is used unless NO_PROXY lists the host; "
               "-v says which. Try it offline with the local feed: python -m pelora.feed.")
    parser.add_argument("symbols", nargs="+", metavar="SYMBOL",
                        help="ticker symbols, e.g. AAPL SPY ^GSPC BTC-USD AAPL270115C00200000")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per quote (or bar, with --bars) per line, also on "
                             "a terminal")
    parser.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this many seconds")
    parser.add_argument("--count", type=int, metavar="N",
                        help="stop after N quotes, or N bars with --bars (when the run ends "
                             "sooner, a last line says how many arrived)")
    parser.add_argument("--record", metavar="FILE",
                        help="append every received frame to FILE, one JSON line each with its "
                             "receive time (python -m pelora.feed --replay FILE plays it back; "
                             "python -m pelora.recording FILE --to csv decodes it). When FILE "
                             "cannot be written (a full disk), the recording stops with one "
                             "line, the quotes go on, and the run exits 1")
    parser.add_argument("--unserved-after", type=float, default=30.0, metavar="SECONDS",
                        help="a symbol that has had no quote at all this many seconds after "
                             "its subscribe (an invalid symbol, or one the feed does not "
                             "serve) is named in the log and marked unserved in the table "
                             "(default 30)")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the client's log (-vv for debug)")
    parser.add_argument("--shard", metavar="K/N",
                        help="with --record or a sink: take only shard K of N of the symbols "
                             "(crc32 of the symbol mod N is K-1), so that N collectors share "
                             "one list without overlap or gaps")
    add_options(parser)
    add_bar_options(parser, "on a terminal a table of each symbol's latest bar, otherwise (or "
                            "with --json) one JSON object per bar per line",
                    f"a bar comes out {DEFAULT_DELAY:g} s after its interval ends (for "
                    "quotes delayed on the way), with no further quote needed, and the open "
                    "bars when the run ends")
    args = parser.parse_args(argv)
    check_options(parser, args)
    check_bar_options(parser, args)
    for symbol in args.symbols:
        if not SYMBOL.match(symbol):
            parser.error(f"not a ticker symbol: {symbol!r}")
    # The feed's symbols are upper case; a lower-case one would never get a quote.
    args.symbols = list(dict.fromkeys(s.upper() for s in args.symbols))
    if args.shard is not None:
        if args.record is None and args.publish is None and args.parquet is None:
            parser.error("--shard goes with --record, --publish or --parquet")
        k, n = parse_shard(parser, args.shard)
        everything = len(args.symbols)
        args.symbols = shard(args.symbols, k, n)
        if not args.symbols:
            parser.error(f"--shard {k}/{n} takes none of the {everything} symbol(s)")
    for option, seconds in (("--duration", args.duration), ("--unserved-after", args.unserved_after)):
        if seconds is not None and not (seconds > 0 and math.isfinite(seconds)):
            parser.error(f"{option} must be a positive number of seconds")
    check_count(parser, args.count)
    if args.record is not None:
        try:
            args.record = open(args.record, "a", encoding="utf-8", buffering=1)
        except OSError as error:
            parser.error(f"--record: {error.strerror}: {args.record}")
    return args


class Outcome(logging.Handler):
    """What a run came to, for its exit status and summary: whether it ever
    connected, the last connection error the client logged, how many quotes
    arrived and whether the command line itself failed."""

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.started = time.monotonic()
        self.connected = False
        self.last_error: str | None = None
        self.received = 0
        self.failed = False
        self.unit = "quotes"  # what ``received`` counts
        self.losses: list[str] = []  # one line per sink that did not write every quote
        self.proxy: str | None = None  # the proxy every attempt goes through
        self._attempt_error: BaseException | None = None

    def watch_connects(self, core: ModuleType) -> None:
        """Note what each connection attempt raised: the client logs only its
        text, and some errors have none."""
        connect = getattr(core, "ws_connect")

        async def ws_connect(*args: Any, **kwargs: Any) -> Any:
            self._attempt_error = None
            try:
                return await connect(*args, **kwargs)
            except Exception as error:
                self._attempt_error = error
                raise

        setattr(core, "ws_connect", ws_connect)  # looked up in the module at each attempt

    def emit(self, record: logging.LogRecord) -> None:
        if record.exc_info and record.exc_info[1] is not None:
            error = record.exc_info[1]
            name = type(error).__name__
            self.last_error = f"{name}: {error}" if str(error) else name
            return
        # The logged text first: it is what the client chose to show.
        text = record.getMessage().removeprefix(CONNECT_ERROR_PREFIX).strip()
        if not text and self._attempt_error is not None:
            text = type(self._attempt_error).__name__
        # Nothing raised in the attempt itself: connect_timeout ended it.
        self.last_error = text or "timed out"

    def status(self, interrupted: bool = False) -> int:
        if interrupted:
            return INTERRUPTED
        return FAILED if self.failed or self.losses or not self.connected else OK

    def summary(self, count: int | None) -> list[str]:
        """The lines that say why a run ended short of what it was asked."""
        lines: list[str] = []
        if not self.connected:
            elapsed = f"{round(time.monotonic() - self.started, 1):g}"
            why = f": {self.last_error}" if self.last_error else " (still trying)"
            through = f" through the proxy {redact(self.proxy)}" if self.proxy else ""
            lines.append(f"no connection to {feed_host()}{through} in {elapsed} s{why}")
        if count is not None and self.received < count:
            lines.append(f"{self.received} of {count} {self.unit} arrived")
        lines.extend(self.losses)
        return [f"{PROG}: {line}" for line in lines]


# How often the table looks for symbols the feed does not serve.
UNSERVED_CHECK_INTERVAL = 1.0


class StreamRun:
    """One run of the command: the symbols on ``Connections`` (as many feed
    connections as they need) on a loop of its own, each quote to the sinks
    and the view, and the ways the run ends (--duration, --count, a failed
    output, Ctrl-C, SIGTERM)."""

    def __init__(self, args: argparse.Namespace, sinks: Sinks | None) -> None:
        self.args, self.sinks = args, sinks
        self.outcome = Outcome()
        logging.getLogger("pelora.pelora").addHandler(self.outcome)
        self.outcome.watch_connects(importlib.import_module("pelora.pelora"))
        self.limit: int | None = args.count   # where the run stops
        self.asked: int | None = args.count   # what the summary measures against
        self.out = sys.stdout
        self.view: JsonLines | LiveTable | None = None
        self.log = logging.getLogger("pelora")
        self.ended: asyncio.Event | None = None  # set to begin the orderly close
        self.signalled: int | None = None        # the signal that ended the run
        self.recorder = None if args.record is None else Recorder(args.record, self.record_failed)
        # With --bars, what the run shows, counts and writes are bars.
        self.bars = None if args.bars is None else \
            LiveBars(args.bars, running=args.bars_running, deliver=self.take)
        self.outcome.unit = "quotes" if self.bars is None else "bars"

    def run(self, proxy: str | None) -> int:
        """The run, to its exit status; a SIGTERM ends the process by that signal."""
        # Until the loop takes it: a SIGTERM still ends the run with its summary.
        signal.signal(signal.SIGTERM, self.die_by)
        self.outcome.proxy = proxy
        loop = asyncio.new_event_loop()
        loop.set_exception_handler(loop_errors.exception_handler)
        interrupted = False
        try:
            status = loop.run_until_complete(self.main(proxy))
            if status is not None:
                return status
            loop.run_until_complete(loop.shutdown_asyncgens())
        except KeyboardInterrupt:  # before the loop's own SIGINT handling began
            interrupted = True
        finally:
            loop.close()
            self.release()
        if self.signalled == signal.SIGTERM:
            self.end_by(signal.SIGTERM)
        self.report()
        return self.outcome.status(interrupted or self.signalled == signal.SIGINT)

    async def main(self, proxy: str | None) -> int | None:
        """Streams until the run ends, then closes every connection in order;
        the exit status when it could not start (None otherwise)."""
        loop = asyncio.get_running_loop()
        self.ended = asyncio.Event()
        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, self.on_signal, signum)
        self.open_view()
        listener = None if self.recorder is None else recording_listener(self.recorder)
        conns = Connections(
            list(self.args.symbols), on_quote=self.on_quote, on_error=self.on_error,
            unserved_after=self.args.unserved_after, listener_class=listener)
        if proxy is not None:
            self.log.info("pelora: connecting through the proxy %s", redact(proxy))
        try:
            await conns.start()
        except ValueError as error:  # PELORA_FEED_HOST holds what no host name has
            await conns.aclose()
            say(PROG, str(error))
            return BAD_ARGUMENTS
        watcher = loop.create_task(self.watch_unserved(conns)) \
            if isinstance(self.view, LiveTable) else None
        if self.bars is not None:
            self.bars.start(loop)
        if self.args.duration is not None:
            loop.call_later(self.args.duration, self.stop)
        try:
            await self.ended.wait()
        finally:
            if watcher is not None:
                watcher.cancel()
            await conns.aclose()
            self.outcome.connected = conns.stats.opened > 0
        return None

    async def watch_unserved(self, conns: Connections) -> None:
        """Keeps the table's unserved marks as the connections see them."""
        view = self.view
        assert isinstance(view, LiveTable)
        while True:
            await asyncio.sleep(UNSERVED_CHECK_INTERVAL)
            try:
                view.mark_unserved(conns.unserved())
            except OSError as error:
                self.output_failed(error)
                return

    def open_view(self) -> None:
        """The table or the JSON lines, and the log written through it."""
        args, out = self.args, self.out
        bars = args.bars is not None
        if args.json or not out.isatty():
            self.view = JsonLines(out, json_bar_line) if bars else JsonLines(out)
        else:
            self.view = LiveTable(out, args.symbols, BARS) if bars else LiveTable(out, args.symbols)
        self.log = route_logs(self.view, args.verbose)
        logging.getLogger("asyncio").addHandler(ViewLog(self.view))

    def release(self) -> None:
        """Put the view away, close the recording and the sinks."""
        self.finish_bars()
        if self.view is not None:
            self.view.close()
        if self.recorder is not None:
            self.recorder.close()
        self.close_sinks()

    def close_sinks(self) -> None:
        """Close the sinks, each within its stated time, and note what they lost."""
        if self.sinks is not None:
            self.sinks.close()
            self.outcome.losses = self.sinks.losses()

    def report(self) -> None:
        """The lines that say why the run ended short, after the view is put away."""
        if self.view is not None:
            self.view.close()
        for line in self.outcome.summary(self.asked):
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def die_by(self, signum: int, frame: FrameType | None) -> None:
        """The process's SIGTERM handler while the loop does not hold it:
        write what the bars and the sinks still hold, then end by it."""
        self.finish_bars()
        self.close_sinks()
        self.end_by(signum)

    def end_by(self, signum: int) -> None:
        """End the process by ``signum`` as its default would, the terminal
        left as it was and the summary said."""
        self.report()
        die_by(signum)

    def finish_bars(self) -> None:
        """With --bars, show and write the open bars: the run is over."""
        if self.bars is not None and self.view is not None:
            self.bars.finish()

    def on_signal(self, signum: int) -> None:
        """Ctrl-C or SIGTERM on the loop: close in order, then end by it."""
        if self.signalled is None:
            self.signalled = signum
        self.stop()

    def stop(self) -> None:
        """Begin the orderly close (a close frame on every connection, each
        within the client's close grace)."""
        if self.ended is not None:
            self.ended.set()

    def record_failed(self, error: OSError) -> None:
        """The recording could not be written: it has stopped, the quotes go on."""
        assert self.args.record is not None
        self.outcome.failed = True
        self.log.error("%s: cannot write the recording %s: %s; recording stopped, the quotes "
                       "go on", PROG, self.args.record.name, error.strerror or error)

    def end_early(self) -> None:
        """Stop at the quotes that arrived: nothing after this is shown, and
        the summary does not count the run short."""
        self.limit = self.outcome.received
        self.asked = None

    def output_failed(self, error: OSError) -> None:
        """Nothing more can be shown: send what follows nowhere (the exit
        flush too), stop in order."""
        discard(self.out)
        if not isinstance(error, BrokenPipeError):  # | head: the reader is done
            self.outcome.failed = True
            self.log.error("%s: cannot write the %s: %s", PROG, self.outcome.unit, error)
        self.end_early()
        self.stop()

    def show(self, item: Quote | Bar) -> None:
        assert self.view is not None
        try:
            self.view.update(item)
        except OSError as error:
            self.output_failed(error)

    def on_quote(self, quote: Quote) -> None:
        """Called as the client handles the frame: now is when it arrived."""
        if self.bars is None:
            self.take(quote, time.time())
        else:
            self.bars.add(quote, time.time())

    def take(self, item: Quote | Bar, received: float) -> None:
        """One quote (or bar) to the sinks and the view, counted."""
        outcome = self.outcome
        if self.limit is not None and outcome.received >= self.limit:
            return  # frames already on the way when the close went out
        outcome.received += 1
        try:
            if self.sinks is not None:
                self.sinks.publish(item, received)
            self.show(item)
        except Exception:
            # Say it now, and stop rather than drop quotes unseen.
            outcome.failed = True
            self.log.exception("%s: could not show the %s", PROG, outcome.unit)
            self.end_early()
        if self.limit is not None and outcome.received >= self.limit:
            self.stop()

    def on_error(self, error: BaseException) -> None:
        self.log.warning("frame not decoded: %s", error)


def run(args: argparse.Namespace) -> int:
    """The command for parsed ``args``, to its exit status."""
    try:
        check_feed_host()
        proxy = proxy_for(feed_url())
    except ValueError as error:  # PELORA_FEED_HOST is no host, a proxy variable no proxy
        say(PROG, str(error))
        return BAD_ARGUMENTS
    try:
        sinks = open_sinks(args)
    except SinkError as error:
        say(PROG, str(error))
        return FAILED
    return StreamRun(args, sinks).run(proxy)


def main(argv: list[str] | None = None) -> int:
    """python -m pelora; returns the exit status."""
    if standard_output(PROG) is None:
        return FAILED
    try:
        args = parse_args(argv)
        try:
            importlib.import_module("pelora.pelora")
        except ImportError as error:
            print(f"pelora: the client extension is not importable ({error}); install the "
                  "package with pip install .",
                  file=sys.stderr)
            return FAILED
        return run(args)
    except KeyboardInterrupt:
        return INTERRUPTED
