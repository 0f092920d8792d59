"""What the replay reads from a recorded frame besides the frame itself: the
symbol a pricing envelope carries, and when each frame is due."""

from __future__ import annotations

import base64
from collections.abc import Sequence

import orjson


def quote_symbol(payload: bytes) -> str | None:
    """The symbol (field 1, "id") of the quote in a pricing envelope; None
    when the payload is no envelope or its message has no id."""
    try:
        pb = base64.b64decode(orjson.loads(payload)["message"], validate=True)
    except (orjson.JSONDecodeError, KeyError, TypeError, ValueError):
        return None
    symbol = None
    pos, end = 0, len(pb)
    try:
        while pos < end:
            key, pos = _varint(pb, pos)
            number, wire_type = key >> 3, key & 7
            if wire_type == 0:
                pos = _varint(pb, pos)[1]
            elif wire_type == 1:
                pos += 8
            elif wire_type == 5:
                pos += 4
            elif wire_type == 2:
                size, pos = _varint(pb, pos)
                if pos + size > end:
                    return None
                if number == 1:
                    # The last occurrence wins, as for the client's decoder.
                    symbol = pb[pos:pos + size].decode("utf-8", "replace")
                pos += size
            else:
                return None
    except IndexError:
        return None
    return symbol if pos == end else None


def _varint(data: bytes, pos: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80 or shift >= 63:
            return value, pos
        shift += 7


def replay_offsets(times: Sequence[float], speed: float = 1.0, max_gap: float = 5.0) -> list[float]:
    """When each recorded frame is due, in seconds after the first: the
    recorded gaps, each cut to ``max_gap`` (a recording appended to across
    sessions has hours between them; a clock that went back counts as no
    gap), divided by ``speed``."""
    offsets: list[float] = []
    elapsed = 0.0
    for i, t in enumerate(times):
        if i:
            elapsed += min(max(t - times[i - 1], 0.0), max_gap)
        offsets.append(elapsed / speed)
    return offsets

