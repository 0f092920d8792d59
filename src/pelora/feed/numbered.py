"""Numbered quotes, for telling lost, duplicated and corrupted quotes apart.

Every quote of a symbol carries its sequence number in "dayVolume", and all
of its other fields follow from the symbol and that number, so whoever
receives one can rebuild the exact dict it must have decoded.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from .. import wire

SEQUENCE_FIELD = "dayVolume"


def numbered_fields(symbol: str, seq: int, padding: int = 0) -> dict[str, Any]:
    """The fields of quote ``seq`` of ``symbol``. ``padding`` characters of
    shortName make it span several TCP segments."""
    stamp = f"{symbol}#{seq};"
    name = (stamp * (padding // len(stamp) + 1))[:padding] if padding else stamp
    return {"id": symbol, "price": 100.0 + (seq % 100_000) / 64, "time": 1_700_000_000_000 + seq,
            SEQUENCE_FIELD: seq, "shortName": name, "lastSize": seq % 997}


def sequence(quote: Mapping[str, Any]) -> int:
    return int(quote[SEQUENCE_FIELD])


def is_intact(quote: Mapping[str, Any], padding: int = 0) -> bool:
    """Whether a decoded quote is exactly the numbered quote it claims to be."""
    try:
        want = numbered_fields(quote["id"], quote[SEQUENCE_FIELD], padding)
    except (KeyError, TypeError):
        return False
    return wire.same_quote(dict(quote), wire.expected_dict(want))


class NumberedQuotes:
    """A quote source for FeedServer.start_stream: each call numbers the
    symbol's next quote, from 1."""

    def __init__(self, padding: int = 0) -> None:
        self.padding = padding
        self.last: dict[str, int] = {}

    def quote(self, symbol: str, now: float) -> dict[str, Any]:
        seq = self.last[symbol] = self.last.get(symbol, 0) + 1
        return numbered_fields(symbol, seq, self.padding)
