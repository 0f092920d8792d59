"""PricingData on the wire, from the Python side.

FIELDS is the one Python definition of the message. ``encode`` writes the
protobuf bytes the feed sends, ``envelope`` wraps them into the JSON text frame
and ``expected_dict`` says which dict the client's decoder must produce for
them. Standard library only: the feed server, tests and benchmarks all use it.
"""

from __future__ import annotations

import base64
import math
import operator
import struct
from collections.abc import Iterable, Mapping
from typing import Any, Final, cast

STRING: Final = "string"
STRINGS: Final = "repeated string"
FLOAT: Final = "float"
DOUBLE: Final = "double"
INT32: Final = "int32"
SINT64: Final = "sint64"

FIELDS: Final[tuple[tuple[int, str, str], ...]] = (
    (1, "id", STRING),
    (2, "price", FLOAT),
    (3, "time", SINT64),
    (4, "currency", STRING),
    (5, "exchange", STRING),
    (6, "quoteType", INT32),
    (7, "marketHours", INT32),
    (8, "changePercent", FLOAT),
    (9, "dayVolume", SINT64),
    (10, "dayHigh", FLOAT),
    (11, "dayLow", FLOAT),
    (12, "change", FLOAT),
    (13, "shortName", STRING),
    (14, "expireDate", SINT64),
    (15, "openPrice", FLOAT),
    (16, "previousClose", FLOAT),
    (17, "strikePrice", FLOAT),
    (18, "underlyingSymbol", STRING),
    (19, "openInterest", SINT64),
    (20, "optionsType", SINT64),
    (21, "miniOption", SINT64),
    (22, "lastSize", SINT64),
    (23, "bid", FLOAT),
    (24, "bidSize", SINT64),
    (25, "ask", FLOAT),
    (26, "askSize", SINT64),
    (27, "priceHint", SINT64),
    (28, "vol_24hr", SINT64),
    (29, "volAllCurrencies", SINT64),
    (30, "fromcurrency", STRING),
    (31, "lastMarket", STRING),
    (32, "circulatingSupply", DOUBLE),
    (33, "marketcap", DOUBLE),
    (34, "components", STRING),
    (35, "indices", STRINGS),
    (36, "cmcRank", SINT64),
    (37, "underlyingShortname", STRING),
    (38, "fiftyTwoWeekChange", FLOAT),
    (39, "fiftyTwoWeekChangePercent", FLOAT),
    (40, "latestAmountRaised", FLOAT),
    (41, "latestFundingDate", SINT64),
    (42, "latestShareClass", STRING),
    (43, "latestImpliedValuation", FLOAT),
    (44, "ytdReturn", FLOAT),
    (45, "qtdReturn", FLOAT),
    (46, "fullDayChange", FLOAT),
    (47, "fullDayChangePercent", FLOAT),
)

# The client keeps only this many "indices" entries.
MAX_INDICES: Final = 16

BY_NAME: Final[dict[str, tuple[int, str]]] = {name: (number, kind) for number, name, kind in FIELDS}

_WIRE_TYPE = {STRING: 2, STRINGS: 2, FLOAT: 5, DOUBLE: 1, INT32: 0, SINT64: 0}
_F32 = struct.Struct("<f")
_F64 = struct.Struct("<d")
_INT32_MIN, _INT32_MAX = -(1 << 31), (1 << 31) - 1
_INT64_MIN, _INT64_MAX = -(1 << 63), (1 << 63) - 1
_U64 = (1 << 64) - 1


def varint(value: int) -> bytes:
    """Base-128 varint of an unsigned 64-bit value."""
    if not 0 <= value <= _U64:
        raise ValueError(f"varint out of range: {value}")
    out = bytearray()
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def tag(number: int, wire_type: int) -> bytes:
    return varint(number << 3 | wire_type)


def _field(name: str) -> tuple[int, str]:
    try:
        return BY_NAME[name]
    except KeyError:
        raise ValueError(f"PricingData has no field {name!r}") from None


def _int(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name}: expected an int, got bool")
    number = operator.index(value)
    if not low <= number <= high:
        raise ValueError(f"{name}: {number} does not fit the field")
    return number


def _real(name: str, value: Any) -> float:
    if isinstance(value, (str, bytes, bytearray, bool)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    return float(value)


def _float32_bytes(name: str, value: Any) -> bytes:
    value = _real(name, value)
    try:
        return _F32.pack(value)
    except OverflowError:
        # IEEE rounding of a double beyond the float32 range, as C++ and
        # protobuf do it; struct refuses instead.
        return _F32.pack(math.copysign(math.inf, value))


def _utf8(name: str, value: Any) -> bytes:
    # bytes pass through untouched so tests can put invalid UTF-8 on the wire.
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(cast("bytes | bytearray | memoryview[int]", value))
    raise TypeError(f"{name}: expected str or bytes, got {type(value).__name__}")


def _strings(name: str, value: Any) -> list[Any]:
    # A bare string would otherwise be taken as a list of one-letter entries.
    if isinstance(value, (str, bytes, bytearray, memoryview)) or not isinstance(value, Iterable):
        raise TypeError(f"{name}: expected a list of strings")
    return list(cast("Iterable[object]", value))


def encode_field(name: str, value: Any) -> bytes:
    """The wire bytes of one field (every entry, for "indices"), zero values included."""
    number, kind = _field(name)
    key = tag(number, _WIRE_TYPE[kind])
    if kind == STRING:
        data = _utf8(name, value)
        return key + varint(len(data)) + data
    if kind == STRINGS:
        out = bytearray()
        for item in _strings(name, value):
            data = _utf8(name, item)
            out += key + varint(len(data)) + data
        return bytes(out)
    if kind == FLOAT:
        return key + _float32_bytes(name, value)
    if kind == DOUBLE:
        return key + _F64.pack(_real(name, value))
    if kind == INT32:
        # Negative int32 values are sign-extended to ten varint bytes.
        return key + varint(_int(name, value, _INT32_MIN, _INT32_MAX) & _U64)
    n = _int(name, value, _INT64_MIN, _INT64_MAX)
    return key + varint(((n << 1) ^ (n >> 63)) & _U64)


def _present(fields: Mapping[str, Any]) -> list[tuple[int, str, str, Any]]:
    for name in fields:
        _field(name)
    return [(number, name, kind, fields[name]) for number, name, kind in FIELDS
            if name in fields and fields[name] is not None]


def encode(fields: Mapping[str, Any]) -> bytes:
    """PricingData bytes for ``fields`` (name -> value), in field-number order.

    Every key whose value is not None goes on the wire, zeros and empty strings
    included; an empty "indices" list puts nothing on the wire. String fields
    take str or raw bytes.
    """
    return b"".join(encode_field(name, value) for _, name, _, value in _present(fields))


def envelope(pb: bytes) -> bytes:
    """The text frame payload that carries one PricingData message."""
    return b'{"type":"pricing","message":"' + base64.b64encode(pb) + b'"}'


def _text(value: Any) -> str:
    if isinstance(value, str):
        return value
    return bytes(value).decode("utf-8", errors="replace")


def expected_dict(fields: Mapping[str, Any]) -> dict[str, Any]:
    """The dict the client must build from ``encode(fields)``."""
    out: dict[str, Any] = {}
    for _, name, kind, value in _present(fields):
        if kind == STRING:
            _utf8(name, value)
            out[name] = _text(value)
        elif kind == STRINGS:
            items = _strings(name, value)
            for item in items:
                _utf8(name, item)
            if items:
                out[name] = [_text(item) for item in items[:MAX_INDICES]]
        elif kind == FLOAT:
            out[name] = _F32.unpack(_float32_bytes(name, value))[0]
        elif kind == DOUBLE:
            out[name] = _real(name, value)
        elif kind == INT32:
            out[name] = _int(name, value, _INT32_MIN, _INT32_MAX)
        else:
            out[name] = _int(name, value, _INT64_MIN, _INT64_MAX)
    return out


def _same_value(a: object, b: object) -> bool:
    same_type = type(a) is type(b)
    if isinstance(a, float) and isinstance(b, float):
        # Bit for bit: -0.0 differs from 0.0, a NaN matches only a NaN with
        # the same payload (widening a float32 keeps it).
        return _F64.pack(a) == _F64.pack(b)
    if isinstance(a, list) and isinstance(b, list):
        xs, ys = cast("list[object]", a), cast("list[object]", b)
        return len(xs) == len(ys) and all(_same_value(x, y) for x, y in zip(xs, ys))
    return same_type and a == b


def same_quote(a: Mapping[str, Any], b: Mapping[str, Any]) -> bool:
    """Quote dicts equal in keys, key order, value types and values, floats
    bit for bit (plain ``==`` calls 0.0 and -0.0 equal and NaN unequal)."""
    return list(a) == list(b) and all(_same_value(a[k], b[k]) for k in a)
