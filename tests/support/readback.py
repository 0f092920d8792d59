"""Quotes as the command line and the converter write them, read back.

They write 32-bit fields by their shortest decimal; what matters is that it
reads back to the float the feed sent. NaN payloads do not survive text, so
any NaN matches any NaN here.
"""

from __future__ import annotations

import math
import struct
from typing import Any

from pelora import wire

FLOAT32 = frozenset(name for _, name, kind in wire.FIELDS if kind == wire.FLOAT)
_F32 = struct.Struct("<f")


def as_float32(value: float) -> float:
    return _F32.unpack(_F32.pack(value))[0]


def _same(name: str, shown: Any, sent: Any) -> bool:
    if isinstance(sent, float) and isinstance(shown, float):
        if math.isnan(sent):
            return math.isnan(shown)
        if name in FLOAT32:
            shown = as_float32(shown)
        return struct.pack("<d", shown) == struct.pack("<d", sent)
    return type(shown) is type(sent) and shown == sent


def reads_back(shown: dict[str, Any], sent: dict[str, Any]) -> bool:
    """``shown`` (parsed from text) holds the same fields, in the same order,
    as the dict ``sent``, each float32 field narrowing back to the same bits."""
    return list(shown) == list(sent) and all(_same(k, shown[k], sent[k]) for k in sent)
