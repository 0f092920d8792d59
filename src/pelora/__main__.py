"""python -m pelora [options] SYMBOL...: stream quotes through the client.

On a terminal the quotes are a live table, one row per symbol (drawn with
rich when it is installed: the "table" extra); otherwise, or with --json, one
JSON object per quote per line. Ctrl-C and SIGTERM end it through the
client's own signal path: the close frame goes out, then the signal is
delivered as usual (exit status 130 for Ctrl-C, death by SIGTERM).
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import math
import os
import re
import shutil
import signal
import sys
import time
import urllib.parse
import zlib
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

if TYPE_CHECKING:
    import picows
    from rich.table import Table
    from rich.text import Text

    from .pelora import PeloraListener

from . import _format, _proxy, loop_errors
from .sinks import SinkError
from .sinks.cli import add_options as add_sink_options
from .sinks.cli import check_options as check_sink_options
from .sinks.cli import open_sinks

SYMBOL = re.compile(r"^[A-Za-z0-9^=.\-_]{1,32}$")
# After close_websocket the cycle ends with the connection; if it is stuck
# (a handshake that never answers) the client's own stop path takes over.
CLOSE_GRACE = 2.0


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line: the usage block buries the reason.
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = _Parser(
        prog="python -m pelora",
        description="Stream real-time quotes for the given symbols. The table and the JSON "
                    "lines show each 32-bit field of a quote (price, change, bid, ...) by the "
                    "shortest decimal that reads back to the same 32-bit float (542.02704, "
                    "where the library's dict holds the exact widening 542.0270385742188). "
                    "Exit status: 0 after a run that connected; 1 when it never connected "
                    "(a last line names the host and the last error) or could not write its "
                    "output; 2 for bad arguments or a bad PELORA_FEED_HOST; 130 after Ctrl-C.",
        epilog="The feed host comes from PELORA_FEED_HOST (default streamer.finance.yahoo.com); "
               "trust a local CA with SSL_CERT_FILE. Behind a proxy, HTTPS_PROXY (or ALL_PROXY; "
               "http://, https://, socks4://, socks5://) is used unless NO_PROXY lists the host; "
               "-v says which. Try it offline with the local feed: python -m pelora.feed.")
    parser.add_argument("symbols", nargs="+", metavar="SYMBOL",
                        help="ticker symbols, e.g. AAPL SPY ^GSPC BTC-USD AAPL270115C00200000")
    parser.add_argument("--json", action="store_true",
                        help="one JSON object per quote per line, also on a terminal")
    parser.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this many seconds")
    parser.add_argument("--count", type=int, metavar="N",
                        help="stop after N quotes (when the run ends sooner, a last line says "
                             "how many arrived)")
    parser.add_argument("--record", metavar="FILE",
                        help="append every received frame to FILE, one JSON line each with its "
                             "receive time (python -m pelora.feed --replay FILE plays it back; "
                             "python -m pelora.recording FILE --to csv decodes it)")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the client's log (-vv for debug)")
    parser.add_argument("--shard", metavar="K/N",
                        help="with --record or a sink: take only shard K of N of the symbols "
                             "(crc32 of the symbol mod N is K-1), so that N collectors share "
                             "one list without overlap or gaps")
    add_sink_options(parser)
    args = parser.parse_args(argv)
    check_sink_options(parser, args)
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
    if args.duration is not None and not (args.duration > 0 and math.isfinite(args.duration)):
        parser.error("--duration must be a positive number of seconds")
    if args.count is not None and args.count < 1:
        parser.error("--count must be at least 1")
    if args.record is not None:
        try:
            args.record = open(args.record, "a", encoding="utf-8", buffering=1)
        except OSError as error:
            parser.error(f"--record: {error.strerror}: {args.record}")
    return args


def parse_shard(parser: argparse.ArgumentParser, spec: str) -> tuple[int, int]:
    """``K/N`` as (K, N), 1 <= K <= N; a parser error otherwise."""
    match = re.fullmatch(r"([0-9]+)/([0-9]+)", spec)
    if match is None:
        parser.error(f"--shard must be K/N, for example 1/2, not {spec!r}")
    k, n = int(match.group(1)), int(match.group(2))
    if not 1 <= k <= n:
        parser.error(f"--shard K/N needs 1 <= K <= N, not {k}/{n}")
    return k, n


def shard(symbols: list[str], k: int, n: int) -> list[str]:
    """The symbols of shard ``k`` of ``n``: crc32 of the symbol's UTF-8 mod n
    is k - 1. The same on every machine and Python version (the built-in
    hash of a str is salted per process)."""
    return [s for s in symbols if zlib.crc32(s.encode()) % n == k - 1]


# --- views -----------------------------------------------------------------

# Feed text on the terminal: every control character escaped, the rest as it came.
_SHOWN = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))}
_SHOWN.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r", 0x2028: "\\u2028", 0x2029: "\\u2029"})


def shown(text: str) -> str:
    """Feed text as the terminal gets it: control characters written as
    escapes (\\n, \\x1b), so a quote can neither break a line nor send a
    terminal sequence."""
    return text.translate(_SHOWN)


class JsonLines:
    """One JSON object per quote per line; ints stay ints, 32-bit floats by
    their shortest form."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        encoding = (getattr(out, "encoding", None) or "").lower().replace("-", "")
        self.ascii = encoding != "utf8"

    def update(self, quote: dict[str, Any]) -> None:
        self.out.write(_format.json_line(quote, ensure_ascii=self.ascii) + "\n")
        self.out.flush()

    def log(self, line: str) -> None:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def close(self) -> None:
        pass


COLUMNS = ("symbol", "price", "change", "change %", "day high", "day low", "volume", "time")
# What a narrow terminal drops first.
_DROP_ORDER = ("day low", "day high", "time", "volume", "change")


def _volume(value: Any) -> str:
    if not isinstance(value, int):
        return "" if value is None else str(value)
    for size, suffix in ((10 ** 12, "T"), (10 ** 9, "B"), (10 ** 6, "M"), (10 ** 3, "K")):
        if abs(value) >= size:
            return f"{value / size:.2f}{suffix}"
    return str(value)


def row_of(quote: dict[str, Any]) -> tuple[str, ...]:
    hint = quote.get("priceHint")
    decimals = min(max(hint, 0), 8) if isinstance(hint, int) else 2

    def num(key: str, fmt: str) -> str:
        value = _format.display_value(key, quote.get(key))
        if value is None:
            return ""
        try:
            return fmt.format(value)
        except (TypeError, ValueError):
            return str(value)

    stamp: Any = quote.get("time")
    try:
        updated = time.strftime("%H:%M:%S", time.localtime(stamp / 1000))
    except (TypeError, ValueError, OverflowError, OSError):
        updated = ""
    price = f"{{:,.{decimals}f}}"
    row = (str(quote.get("id", "")), num("price", price),
           num("change", f"{{:+,.{decimals}f}}"), num("changePercent", "{:+.2f}%"),
           num("dayHigh", price), num("dayLow", price), _volume(quote.get("dayVolume")), updated)
    return tuple(shown(cell) for cell in row)


def fit(rows: list[tuple[str, ...]], width: int) -> list[int]:
    """The columns that fit ``width`` (two spaces between columns), dropping
    the least telling first."""
    keep = list(range(len(COLUMNS)))
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(COLUMNS)]
    for name in _DROP_ORDER:
        if sum(widths[i] for i in keep) + 2 * (len(keep) - 1) <= width:
            break
        keep.remove(COLUMNS.index(name))
    return keep


class LiveTable:
    """One row per symbol, redrawn in place: rich's Live when rich is there,
    plain ANSI otherwise. Log lines go above the table."""

    def __init__(self, out: TextIO, symbols: list[str]) -> None:
        self.out = out
        # Quotes carry only the fields that are set: merge them into what is known.
        self.quotes: dict[str, dict[str, Any]] = {s: {"id": s} for s in symbols}
        self.live = None
        self.drawn = 0
        self.closed = False
        try:
            from rich.console import Console
            from rich.live import Live
        except ImportError:
            self._draw()
        else:
            self.live = Live(self._rich_table(), console=Console(file=out), auto_refresh=False,
                             redirect_stdout=False, redirect_stderr=False)
            self.live.start()

    @staticmethod
    def _width() -> int:
        return shutil.get_terminal_size().columns

    def _rich_table(self) -> Table:
        from rich.table import Table
        from rich.text import Text
        rows = [row_of(q) for q in self.quotes.values()]
        keep = fit(rows, self._width() - 1)
        table = Table(box=None, header_style="bold", pad_edge=False)
        for i in keep:
            table.add_column(COLUMNS[i], justify="left" if i == 0 else "right", no_wrap=True)
        for quote, row in zip(self.quotes.values(), rows):
            change = quote.get("change")
            style = "" if not isinstance(change, float) or not change or change != change \
                else "green" if change > 0 else "red"
            # Text, not str: a cell is never read as markup.
            cells = [Text(row[0], style="bold"), Text(row[1]), Text(row[2], style=style),
                     Text(row[3], style=style), *map(Text, row[4:])]
            table.add_row(*(cells[i] for i in keep))
        return table

    def _draw(self) -> None:
        rows = [row_of(q) for q in self.quotes.values()]
        width = self._width() - 1
        keep = fit(rows, width)
        widths = {i: max(len(COLUMNS[i]), *(len(r[i]) for r in rows)) for i in keep}

        def line(cells: tuple[str, ...]) -> str:
            text = "  ".join(cells[i].ljust(widths[i]) if i == 0 else cells[i].rjust(widths[i])
                             for i in keep)
            return text[:width]  # a wrapped line would break the redraw
        lines = [line(COLUMNS)] + [line(r) for r in rows]
        up = f"\x1b[{self.drawn}F" if self.drawn else ""
        self.out.write(up + "".join(text + "\x1b[K\n" for text in lines))
        self.out.flush()
        self.drawn = len(lines)

    def update(self, quote: dict[str, Any]) -> None:
        self.quotes.setdefault(str(quote.get("id", "")), {}).update(quote)
        if self.live is not None:
            self.live.update(self._rich_table(), refresh=True)
        else:
            self._draw()

    def log(self, line: str) -> None:
        if self.closed or not sys.stderr.isatty():
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
        elif self.live is not None:
            self.live.console.print(line, markup=False, highlight=False, soft_wrap=True)
        else:
            # Clear the table, write the line where it was, draw the table below.
            self.out.write(f"\x1b[{self.drawn}F\x1b[J" if self.drawn else "")
            self.out.flush()
            sys.stderr.write(line + "\n")
            sys.stderr.flush()
            self.drawn = 0
            self._draw()

    def close(self) -> None:
        if not self.closed and self.live is not None:
            self.live.stop()
        self.closed = True


class _ViewLog(logging.Handler):
    """Log records to stderr through the view, so they do not tear the table."""

    def __init__(self, view: JsonLines | LiveTable) -> None:
        super().__init__()
        self.view = view
        self.setFormatter(logging.Formatter("%(asctime)s.%(msecs)03d %(levelname)s %(message)s",
                                            "%H:%M:%S"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.view.log(self.format(record))
        except Exception:
            self.handleError(record)


# --- recording -------------------------------------------------------------

def recording_listener(base: type[PeloraListener], sink: TextIO) -> type[PeloraListener]:
    """A listener that writes every frame it receives to ``sink`` before
    handling it as ``base`` does."""
    from .feed import frame_kind, record_line

    # The base is the listener class in use, known only at run time.
    class RecordingListener(base):  # type: ignore[misc, valid-type]
        def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame, /) -> None:
            sink.write(record_line(frame_kind(frame.msg_type), frame.get_payload_as_bytes(),
                                   time.time()))
            super().on_ws_frame(transport, frame)

    RecordingListener.__qualname__ = RecordingListener.__name__ = f"Recording{base.__name__}"
    return RecordingListener


# --- the run ---------------------------------------------------------------

DEFAULT_FEED_HOST = "streamer.finance.yahoo.com"
_CONNECT_ERROR = "Error occured on connect ::"


def feed_host() -> str:
    """The host (or host:port) the client connects to; it reads
    PELORA_FEED_HOST the same way."""
    return os.environ.get("PELORA_FEED_HOST") or DEFAULT_FEED_HOST


def feed_url() -> str:
    """The URL the client connects to (it reads PELORA_FEED_HOST the same way)."""
    return f"wss://{feed_host()}/?version=2"


def check_feed_host() -> None:
    """ValueError when the feed host has a port no connection can use (the
    client itself refuses only what cannot be part of a URL's host)."""
    host = feed_host()
    try:
        parsed = urllib.parse.urlsplit(f"wss://{host}/")
        parsed.port  # a port that is no number, or out of range, raises
        if not parsed.hostname:
            raise ValueError("no host name")
    except ValueError as error:
        raise ValueError(f"PELORA_FEED_HOST must be a host or host:port, not {host!r} "
                         f"({error})") from None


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
        self._attempt_error: BaseException | None = None

    def watch_connects(self, core: Any) -> None:
        """Note what each connection attempt raised: the client logs only its
        text, and some errors have none."""
        connect = core.ws_connect

        async def ws_connect(*args: Any, **kwargs: Any) -> Any:
            self._attempt_error = None
            try:
                return await connect(*args, **kwargs)
            except Exception as error:
                self._attempt_error = error
                raise

        core.ws_connect = ws_connect  # looked up in the module at each attempt

    def emit(self, record: logging.LogRecord) -> None:
        if record.exc_info and record.exc_info[1] is not None:
            error = record.exc_info[1]
            name = type(error).__name__
            self.last_error = f"{name}: {error}" if str(error) else name
            return
        # The logged text first: it is what the client chose to show.
        text = record.getMessage().removeprefix(_CONNECT_ERROR).strip()
        if not text and self._attempt_error is not None:
            text = type(self._attempt_error).__name__
        # Nothing raised in the attempt itself: connect_timeout ended it.
        self.last_error = text or "timed out"

    def status(self, interrupted: bool = False) -> int:
        if interrupted:
            return 130
        return 1 if self.failed or not self.connected else 0

    def summary(self, count: int | None) -> list[str]:
        """The lines that say why a run ended short of what it was asked."""
        lines = []
        if not self.connected:
            elapsed = f"{round(time.monotonic() - self.started, 1):g}"
            why = f": {self.last_error}" if self.last_error else " (still trying)"
            lines.append(f"no connection to {feed_host()} in {elapsed} s{why}")
        if count is not None and self.received < count:
            lines.append(f"{self.received} of {count} quotes arrived")
        return [f"python -m pelora: {line}" for line in lines]


def run(args: argparse.Namespace, core: Any) -> int:
    try:
        check_feed_host()
        proxy = _proxy.proxy_for(feed_url())
    except ValueError as error:  # PELORA_FEED_HOST is no host, a proxy variable no proxy
        print(f"python -m pelora: {error}", file=sys.stderr)
        return 2
    try:
        sinks = open_sinks(args)
    except SinkError as error:
        print(f"python -m pelora: {error}", file=sys.stderr)
        return 1
    out = sys.stdout
    outcome = Outcome()
    logging.getLogger("pelora.pelora").addHandler(outcome)
    outcome.watch_connects(core)
    count = args.count
    view: JsonLines | LiveTable | None = None

    def report() -> None:
        if view is not None:
            view.close()
        for line in outcome.summary(count):
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def die_by(signum: int, frame: Any) -> None:
        # The process's own SIGTERM handling, which the client gives the
        # signal back to: leave the terminal as it was, then die by it.
        report()
        if sinks is not None:
            sinks.close()  # what they still hold
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)

    # Before the client exists: it hands signals back to what it found.
    signal.signal(signal.SIGTERM, die_by)
    if args.record is not None:
        # The connection cycle looks the listener class up in the module at each attempt.
        core.PeloraListener = recording_listener(core.PeloraListener, args.record)

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(loop_errors.exception_handler)
    stopping = finished = interrupted = False
    try:
        try:
            client = core.Pelora(loop)
        except ValueError as error:  # PELORA_FEED_HOST holds what no host name has
            print(f"python -m pelora: {error}", file=sys.stderr)
            return 2
        view = JsonLines(out) if args.json or not out.isatty() else LiveTable(out, args.symbols)
        log = logging.getLogger("pelora")
        log.setLevel(logging.WARNING if args.verbose == 0 else
                     logging.INFO if args.verbose == 1 else logging.DEBUG)
        log.addHandler(_ViewLog(view))
        log.propagate = False
        logging.getLogger("asyncio").addHandler(_ViewLog(view))
        if proxy is not None:
            log.info("pelora: connecting through the proxy %s", _proxy.redact(proxy))

        def stop() -> None:
            nonlocal stopping
            if not stopping:
                stopping = True
                client.close_websocket()
                loop.call_later(CLOSE_GRACE, force_stop)

        def force_stop() -> None:
            if not finished:
                loop.create_task(client.stop_signal_handler())

        def show(quote: dict[str, Any]) -> None:
            nonlocal count
            try:
                view.update(quote)
            except OSError as error:
                # Nothing more can be shown: send what follows nowhere
                # (the exit flush too), stop in order.
                os.dup2(os.open(os.devnull, os.O_WRONLY), out.fileno())
                if not isinstance(error, BrokenPipeError):  # | head: the reader is done
                    outcome.failed = True
                    log.error("python -m pelora: cannot write the quotes: %s", error)
                args.count = outcome.received
                count = None  # the output ended the run, not the feed

        async def on_quote(quote: dict[str, Any]) -> None:
            nonlocal count
            if args.count is not None and outcome.received >= args.count:
                return  # frames already on the way when the close went out
            outcome.received += 1
            try:
                if sinks is not None:
                    sinks.publish(quote)
                show(quote)
            except Exception:
                # The task's result is never read: say it now, and stop
                # rather than drop quotes unseen.
                outcome.failed = True
                log.exception("python -m pelora: could not show a quote")
                args.count = outcome.received
                count = None
            if args.count is not None and outcome.received >= args.count:
                stop()

        async def on_open(message: str) -> None:
            outcome.connected = True

        async def on_error(error: Exception) -> None:
            log.warning("frame not decoded: %s", error)

        async def subscribe() -> None:
            await client.subscribe(list(args.symbols))

        client.start_websocket(message_update_callback=on_quote, error_callback=on_error,
                               open_callback=on_open)
        loop.create_task(subscribe())
        if args.duration is not None:
            loop.call_later(args.duration, stop)
        loop.run_forever()
        finished = True
        # The client's shutdown stopped the loop; when a signal caused it, the
        # hand-back is queued behind that stop: run it (SIGINT raises here).
        loop.call_soon(loop.stop)
        loop.run_forever()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        if view is not None:
            view.close()
        loop.close()
        if args.record is not None:
            args.record.close()
        if sinks is not None:
            sinks.close()
    report()
    return outcome.status(interrupted)


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_args(argv)
        try:
            from pelora import pelora as core
        except ImportError as error:
            print(f"pelora: the client extension is not importable ({error}); install the "
                  "package with pip install .",
                  file=sys.stderr)
            return 1
        return run(args, core)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
