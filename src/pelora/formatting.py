"""Quote values as text, for the command line and the files it writes.

The feed sends prices as 32-bit floats; the client's dicts widen them to
Python floats exactly, so 542.02704 arrives as 542.0270385742188. Text made
for people and for other programs shows such a value by the shortest decimal
that reads back to the same 32-bit float (``shortest_float32``). The dicts
themselves are left as they are. Bars (``pelora.bars``) are shown the same
way, their start as an ISO 8601 time in UTC.

Feed text is the feed's to choose: ``escape_controls`` makes it safe for a
terminal or a log line, and ``json_line`` keeps a JSON line one line.
"""

from __future__ import annotations

import json
import math
import struct
import time
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Final

from . import wire

if TYPE_CHECKING:
    from .bars import Bar

FLOAT32_FIELDS: Final = frozenset(name for _, name, kind in wire.FIELDS if kind == wire.FLOAT)
# Every field, in wire order: the columns of a table of quotes.
FIELD_NAMES: Final = tuple(name for _, name, _ in wire.FIELDS)

_F32 = struct.Struct("<f")


def _as_float32(value: float) -> float:
    try:
        narrowed: float = _F32.unpack(_F32.pack(value))[0]
        return narrowed
    except OverflowError:
        return math.copysign(math.inf, value)


def shortest_float32(value: float) -> float:
    """The float whose repr is the shortest decimal that reads back (through
    a double, as JSON and CSV readers do) to the same 32-bit float as
    ``value``. Non-finite values and zeros come back as they are."""
    if not math.isfinite(value) or value == 0.0:
        return value
    target = _as_float32(value)
    # Nine significant digits always read back; a nearer decimal with more
    # digits never fails where one with fewer succeeded (checked against a
    # digit-by-digit search for every power of two, the only values whose
    # rounding interval is lopsided), so the count can be bisected.
    low, high = 1, 9
    while low < high:
        mid = (low + high) // 2
        if _as_float32(float(f"{target:.{mid - 1}e}")) == target:
            high = mid
        else:
            low = mid + 1
    return float(f"{target:.{low - 1}e}")


def format_float32(value: float) -> str:
    """``value`` as text by the shortest decimal that reads back to the same
    32-bit float: ``format_float32(542.0270385742188) == "542.02704"``. A
    value that is no 32-bit float is narrowed to one first (to infinity
    beyond the largest); non-finite values and zeros as ``repr`` writes them."""
    return repr(shortest_float32(value))


def display_value(name: str, value: Any) -> Any:
    """``value`` of field ``name`` as it should be shown: float32 fields by
    their shortest float, everything else unchanged."""
    if name in FLOAT32_FIELDS and type(value) is float:
        return shortest_float32(value)
    return value


def display_quote(quote: Mapping[str, Any]) -> dict[str, Any]:
    """A copy of ``quote`` with each float32 field by its shortest float."""
    return {name: display_value(name, value) for name, value in quote.items()}


# What JSON leaves bare inside strings but a terminal or a line reader acts
# on: DEL, the C1 controls (CSI among them) and the Unicode line breaks.
_JSON_BARE = {c: f"\\u{c:04x}" for c in (*range(0x7F, 0xA0), 0x2028, 0x2029)}


def _one_line(doc: Mapping[str, Any], ensure_ascii: bool, finite: bool = False) -> str:
    try:
        text = json.dumps(doc, ensure_ascii=ensure_ascii, allow_nan=not finite)
    except ValueError:
        # Only a non-finite float is refused; the rare quote with one pays twice.
        doc = {name: None if type(value) is float and not math.isfinite(value) else value
               for name, value in doc.items()}
        text = json.dumps(doc, ensure_ascii=ensure_ascii)
    # Outside strings JSON text has none of the escaped characters.
    return text.translate(_JSON_BARE)


def json_line(quote: Mapping[str, Any], *, ensure_ascii: bool = True,
              finite: bool = False) -> str:
    """One quote as one line of JSON (no newline), float32 fields shortest.
    NaN and infinities are written as Python's json writes them, or with
    ``finite`` as null: standard JSON, which a browser's ``JSON.parse``
    reads where it refuses the whole line for one NaN."""
    return _one_line(display_quote(quote), ensure_ascii, finite)


BAR_PRICES: Final = ("open", "high", "low", "close")


def bar_start_text(start: int) -> str:
    """A bar's start (whole seconds since the epoch) as text: ISO 8601 in
    UTC, to the second, such as 2024-03-01T14:30:00Z."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start))


def display_bar(bar: Bar) -> dict[str, Any]:
    """A bar's JSON fields (``pelora.bars.JSON_FIELDS``) as shown: the
    prices, taken from quotes' 32-bit ``price``, by their shortest float;
    ``start`` as ``bar_start_text``."""
    shown = bar.as_dict()
    shown["start"] = bar_start_text(bar.start)
    for name in BAR_PRICES:
        shown[name] = shortest_float32(shown[name])
    return shown


def json_bar_line(bar: Bar, *, ensure_ascii: bool = True) -> str:
    """One bar as one line of JSON (no newline): ``display_bar``'s fields."""
    return _one_line(display_bar(bar), ensure_ascii)


def csv_value(name: str, value: Any) -> Any:
    """What a CSV writer with QUOTE_STRINGS gets for one field: None (an
    empty cell) when absent, lists as JSON arrays, float32 fields by their
    shortest float; texts come out quoted, numbers bare."""
    if isinstance(value, list):
        return json.dumps(value, ensure_ascii=False)
    return display_value(name, value)


# Feed text on a terminal: every control character escaped, the rest as it came.
_CONTROL_ESCAPES = {c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))}
_CONTROL_ESCAPES.update({0x09: "\\t", 0x0A: "\\n", 0x0D: "\\r",
                         0x2028: "\\u2028", 0x2029: "\\u2029"})


def escape_controls(text: str) -> str:
    """Feed text as a terminal or a log gets it: control characters written
    as escapes (\\n, \\x1b), so a quote can neither break a line nor send a
    terminal sequence."""
    return text.translate(_CONTROL_ESCAPES)
