"""python -m pelora [options] SYMBOL...: stream quotes through the client.

On a terminal the quotes are a live table, one row per symbol; otherwise (or
with --json) one JSON object per quote per line. Ctrl-C and SIGTERM end it
through the client's own signal path.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import math
import re
import sys
import time
from typing import Any, TextIO

SYMBOL = re.compile(r"^[A-Za-z0-9^=.\-_]{1,32}$")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m pelora",
        description="Stream real-time quotes for the given symbols.",
        epilog="The feed host comes from PELORA_FEED_HOST (default streamer.finance.yahoo.com); "
               "trust a local CA with SSL_CERT_FILE.")
    parser.add_argument("symbols", nargs="+", metavar="SYMBOL", help="ticker symbols, e.g. AAPL BTC-USD")
    parser.add_argument("--json", action="store_true", help="one JSON object per quote per line")
    parser.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this many seconds")
    parser.add_argument("--count", type=int, metavar="N", help="stop after N quotes")
    parser.add_argument("--record", metavar="FILE", help="write every received frame to FILE (JSON lines)")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the client's log (-vv for debug)")
    args = parser.parse_args(argv)
    for symbol in args.symbols:
        if not SYMBOL.match(symbol):
            parser.error(f"not a ticker symbol: {symbol!r}")
    if args.duration is not None and not (args.duration > 0 and math.isfinite(args.duration)):
        parser.error("--duration must be a positive number of seconds")
    if args.count is not None and args.count < 1:
        parser.error("--count must be at least 1")
    return args


class JsonLines:
    """One JSON object per quote per line; ints stay ints."""

    def __init__(self, out: TextIO) -> None:
        self.out = out

    def update(self, quote: dict[str, Any]) -> None:
        self.out.write(json.dumps(quote, ensure_ascii=False, allow_nan=True) + "\n")
        self.out.flush()

    def close(self) -> None:
        pass


COLUMNS = ("symbol", "price", "change", "change %", "day high", "day low", "day volume", "updated")


def row_of(quote: dict[str, Any]) -> tuple[str, ...]:
    def num(key: str, fmt: str = "{:,.2f}") -> str:
        value = quote.get(key)
        return "" if value is None else fmt.format(value)

    stamp = quote.get("time")
    updated = time.strftime("%H:%M:%S", time.localtime(stamp / 1000)) if isinstance(stamp, int) else ""
    return (str(quote.get("id", "")), num("price"), num("change", "{:+,.2f}"),
            num("changePercent", "{:+.2f}%"), num("dayHigh"), num("dayLow"),
            num("dayVolume", "{:,d}"), updated)


class LiveTable:
    """A table redrawn in place, one row per symbol, with rich when it is there."""

    def __init__(self, out: TextIO, symbols: list[str]) -> None:
        self.out = out
        self.rows: dict[str, tuple[str, ...]] = {s: (s,) + ("",) * (len(COLUMNS) - 1) for s in symbols}
        self.live = None
        try:
            from rich.live import Live
        except ImportError:
            self.drawn = 0
        else:
            self.live = Live(self._rich_table(), auto_refresh=False, transient=False)
            self.live.start()

    def _rich_table(self):
        from rich.table import Table
        table = Table(*COLUMNS)
        for row in self.rows.values():
            table.add_row(*row)
        return table

    def update(self, quote: dict[str, Any]) -> None:
        self.rows[str(quote.get("id", ""))] = row_of(quote)
        if self.live is not None:
            self.live.update(self._rich_table(), refresh=True)
            return
        widths = [max(len(c), *(len(r[i]) for r in self.rows.values())) for i, c in enumerate(COLUMNS)]
        lines = ["  ".join(c.rjust(w) for c, w in zip(COLUMNS, widths))]
        lines += ["  ".join(v.rjust(w) for v, w in zip(r, widths)) for r in self.rows.values()]
        up = f"\x1b[{self.drawn}F" if self.drawn else ""
        self.out.write(up + "".join(line + "\x1b[K\n" for line in lines))
        self.out.flush()
        self.drawn = len(lines)

    def close(self) -> None:
        if self.live is not None:
            self.live.stop()


def recording_listener(base: type, sink: TextIO) -> type:
    """A listener that writes each received text frame to `sink` before handling it."""
    from picows import WSMsgType

    class RecordingListener(base):
        def on_ws_frame(self, transport, frame):
            if frame.msg_type == WSMsgType.TEXT:
                payload = frame.get_payload_as_bytes()
                sink.write(json.dumps({"t": time.time(), "payload": payload.decode("utf-8", "surrogateescape")}) + "\n")
            super().on_ws_frame(transport, frame)

    return RecordingListener


def run(args: argparse.Namespace) -> int:
    from pelora import pelora as core

    level = logging.WARNING if args.verbose == 0 else logging.INFO if args.verbose == 1 else logging.DEBUG
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    logging.getLogger("pelora").setLevel(level)

    record = open(args.record, "a", encoding="utf-8", buffering=1) if args.record else None
    if record is not None:
        # The connection cycle looks the listener class up in the module at each attempt.
        core.PeloraListener = recording_listener(core.PeloraListener, record)

    out = sys.stdout
    view = JsonLines(out) if args.json or not out.isatty() else LiveTable(out, args.symbols)
    loop = asyncio.new_event_loop()
    client = core.Pelora(loop)
    received = 0

    async def on_quote(quote: dict[str, Any]) -> None:
        nonlocal received
        received += 1
        view.update(quote)
        if args.count is not None and received >= args.count:
            client.close_websocket()

    async def on_error(error: Exception) -> None:
        logging.getLogger("pelora").warning("frame not decoded: %s", error)

    async def subscribe() -> None:
        await client.subscribe(list(args.symbols))

    client.start_websocket(message_update_callback=on_quote, error_callback=on_error)
    loop.create_task(subscribe())
    if args.duration is not None:
        loop.call_later(args.duration, client.close_websocket)
    try:
        loop.run_forever()
        # Run what the shutdown left behind (the signal hand-back among it).
        loop.run_until_complete(loop.shutdown_asyncgens())
    except KeyboardInterrupt:
        return 130
    finally:
        view.close()
        if record is not None:
            record.close()
        loop.close()
    return 0


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        return run(args)
    except OSError as error:
        print(f"pelora: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
