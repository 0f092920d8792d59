"""How the commands show quotes (and bars): a live table, one row per
symbol, on a terminal; one JSON object per quote (or bar) per line
otherwise (or with --json).
Feed text reaches the terminal with its control characters escaped."""

from __future__ import annotations

import logging
import shutil
import sys
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TextIO

from ..formatting import (BAR_PRICES, display_value, escape_controls, json_line,
                          shortest_float32)
from .common import log_level

if TYPE_CHECKING:
    from rich.table import Table

class JsonLines:
    """One JSON object per quote (or per bar, with ``line=json_bar_line``)
    per line; ints stay ints, 32-bit floats by their shortest form."""

    def __init__(self, out: TextIO, line: Callable[..., str] = json_line) -> None:
        self.out = out
        self.line = line
        encoding = (getattr(out, "encoding", None) or "").lower().replace("-", "")
        self.ascii = encoding != "utf8"

    def update(self, item: Any) -> None:
        self.out.write(self.line(item, ensure_ascii=self.ascii) + "\n")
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
        value = display_value(key, quote.get(key))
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
    return tuple(escape_controls(cell) for cell in row)


def _quote_styles(quote: dict[str, Any]) -> tuple[str, ...]:
    change = quote.get("change")
    style = "" if not isinstance(change, float) or not change or change != change \
        else "green" if change > 0 else "red"
    return ("bold", "", style, style, "", "", "", "")


@dataclass(frozen=True, slots=True)
class Layout:
    """What a live table shows, one row per symbol: its columns, which a
    narrow terminal drops first, what a row holds before its first item,
    an item's symbol, how an item (a quote, a bar) updates what its row
    holds, and the row's cells and rich styles."""
    columns: tuple[str, ...]
    drop_order: tuple[str, ...]
    blank: Callable[[str], dict[str, Any]]
    symbol: Callable[[Any], str]
    merge: Callable[[dict[str, Any], Any], None]
    cells: Callable[[dict[str, Any]], tuple[str, ...]]
    styles: Callable[[dict[str, Any]], tuple[str, ...]]


# Quotes carry only the fields that are set: merged into what is known.
QUOTES = Layout(COLUMNS, _DROP_ORDER, lambda symbol: {"id": symbol},
                lambda quote: str(quote.get("id", "")), lambda row, quote: row.update(quote),
                row_of, _quote_styles)

BAR_COLUMNS = ("symbol", "start (UTC)", "open", "high", "low", "close", "volume")


def _bar_cells(bar: dict[str, Any]) -> tuple[str, ...]:
    if "start" not in bar:
        return (escape_controls(bar["symbol"]), *("",) * (len(BAR_COLUMNS) - 1))
    start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(bar["start"]))
    prices = (f"{shortest_float32(bar[name]):,}" for name in BAR_PRICES)
    return (escape_controls(bar["symbol"]), start, *prices, _volume(bar["volume"]))


def _bar_styles(bar: dict[str, Any]) -> tuple[str, ...]:
    move = bar.get("close", 0.0) - bar.get("open", 0.0)
    style = "green" if move > 0 else "red" if move < 0 else ""
    return ("bold", "", "", "", "", style, "")


BARS = Layout(BAR_COLUMNS, ("start (UTC)", "low", "high", "volume"),
              lambda symbol: {"symbol": symbol}, lambda bar: bar.symbol, lambda row, bar: row.update(bar.as_dict()),
              _bar_cells, _bar_styles)


def fit(rows: list[tuple[str, ...]], width: int, layout: Layout = QUOTES) -> list[int]:
    """The columns that fit ``width`` (two spaces between columns), dropping
    the least telling first."""
    columns = layout.columns
    keep = list(range(len(columns)))
    widths = [max(len(c), *(len(r[i]) for r in rows)) for i, c in enumerate(columns)]
    for name in layout.drop_order:
        if sum(widths[i] for i in keep) + 2 * (len(keep) - 1) <= width:
            break
        keep.remove(columns.index(name))
    return keep


# After the symbol of a row the feed does not serve.
UNSERVED_MARK = " (unserved)"


class LiveTable:
    """One row per symbol, redrawn in place: rich's Live when rich is there,
    plain ANSI otherwise. Log lines go above the table. The rows are of
    quotes, or of what ``layout`` says (``BARS``: the latest bar); the
    symbols marked unserved (``mark_unserved``) say so in their row."""

    def __init__(self, out: TextIO, symbols: list[str], layout: Layout = QUOTES) -> None:
        self.out = out
        self.layout = layout
        # What each row shows, as the layout's merge keeps it.
        self.rows: dict[str, dict[str, Any]] = {s: layout.blank(s) for s in symbols}
        self.unserved: frozenset[str] = frozenset()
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

    def _cells(self) -> list[tuple[str, ...]]:
        """Each row's cells, the unserved symbols marked."""
        out: list[tuple[str, ...]] = []
        for symbol, known in self.rows.items():
            cells = self.layout.cells(known)
            if symbol in self.unserved:
                cells = (cells[0] + UNSERVED_MARK, *cells[1:])
            out.append(cells)
        return out

    def _rich_table(self) -> Table:
        from rich.table import Table
        from rich.text import Text
        layout = self.layout
        rows = self._cells()
        keep = fit(rows, self._width() - 1, layout)
        table = Table(box=None, header_style="bold", pad_edge=False)
        for i in keep:
            table.add_column(layout.columns[i], justify="left" if i == 0 else "right",
                             no_wrap=True)
        for known, row in zip(self.rows.values(), rows):
            # Text, not str: a cell is never read as markup.
            cells = [Text(cell, style=style) for cell, style in zip(row, layout.styles(known))]
            table.add_row(*(cells[i] for i in keep))
        return table

    def _draw(self) -> None:
        layout = self.layout
        rows = self._cells()
        width = self._width() - 1
        keep = fit(rows, width, layout)
        widths = {i: max(len(layout.columns[i]), *(len(r[i]) for r in rows)) for i in keep}

        def line(cells: tuple[str, ...]) -> str:
            text = "  ".join(cells[i].ljust(widths[i]) if i == 0 else cells[i].rjust(widths[i])
                             for i in keep)
            return text[:width]  # a wrapped line would break the redraw
        lines = [line(layout.columns)] + [line(r) for r in rows]
        up = f"\x1b[{self.drawn}F" if self.drawn else ""
        self.out.write(up + "".join(text + "\x1b[K\n" for text in lines))
        self.out.flush()
        self.drawn = len(lines)

    def update(self, item: Any) -> None:
        """Show a quote (or a bar, as the layout has it) in its symbol's row."""
        layout = self.layout
        symbol = layout.symbol(item)
        row = self.rows.get(symbol)
        if row is None:
            row = self.rows[symbol] = layout.blank(symbol)
        layout.merge(row, item)
        self._redraw()

    def mark_unserved(self, symbols: Iterable[str]) -> None:
        """Mark exactly these symbols' rows unserved (no quote at all since
        their subscribe); redrawn only when that changes."""
        unserved = frozenset(symbols)
        if unserved != self.unserved:
            self.unserved = unserved
            self._redraw()

    def _redraw(self) -> None:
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


class ViewLog(logging.Handler):
    """Log records to stderr through the view, so they do not tear the table."""

    def __init__(self, view: JsonLines | LiveTable | LazyTable) -> None:
        super().__init__()
        self.view = view
        self.setFormatter(logging.Formatter("%(asctime)s.%(msecs)03d %(levelname)s %(message)s",
                                            "%H:%M:%S"))

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self.view.log(self.format(record))
        except Exception:
            self.handleError(record)


class LazyTable:
    """The live table, drawn once the first quote tells a symbol."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.live: LiveTable | None = None

    def update(self, quote: dict[str, Any]) -> None:
        if self.live is None:
            self.live = LiveTable(self.out, [str(quote.get("id", ""))])
        self.live.update(quote)

    def log(self, line: str) -> None:
        if self.live is None:
            sys.stderr.write(line + "\n")
        else:
            self.live.log(line)

    def close(self) -> None:
        if self.live is not None:
            self.live.close()


def route_logs(view: JsonLines | LiveTable | LazyTable, verbose: int) -> logging.Logger:
    """The package's log, at the level -v asks for, written through ``view``
    alone; returns the "pelora" logger."""
    log = logging.getLogger("pelora")
    log.setLevel(log_level(verbose))
    log.addHandler(ViewLog(view))
    log.propagate = False
    return log
