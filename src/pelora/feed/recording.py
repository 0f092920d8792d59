"""Recordings of ``python -m pelora --record``: one JSON line per received
frame, read back for replay, with the pace at which to play them."""

from __future__ import annotations

import base64
import os
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import orjson


@dataclass(frozen=True, slots=True)
class Recorded:
    """One frame as ``python -m pelora --record`` wrote it: when it arrived
    (seconds since the epoch), its kind (text, close, ...) and its payload."""
    t: float
    kind: str
    payload: bytes


def record_line(kind: str, payload: bytes, t: float) -> str:
    """One line of a recording, newline included. A text payload that is
    valid UTF-8 stays readable; any other payload is kept as base64."""
    doc: dict[str, Any] = {"t": t, "kind": kind}
    try:
        if kind != "text":
            raise UnicodeError
        doc["payload"] = payload.decode("utf-8")
    except UnicodeError:
        doc["payload_b64"] = base64.b64encode(payload).decode("ascii")
    return orjson.dumps(doc).decode() + "\n"


def read_recording(path: str | os.PathLike[str]) -> list[Recorded]:
    """The frames of a recording, in file order. A last line cut short (the
    recorder was killed mid-write) is left out; any other bad line is a
    ValueError naming the line."""
    out: list[Recorded] = []
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            doc = orjson.loads(line)
            if "payload" in doc:
                payload = doc["payload"].encode("utf-8")
            else:
                payload = base64.b64decode(doc["payload_b64"], validate=True)
            out.append(Recorded(float(doc["t"]), str(doc["kind"]), payload))
        except (orjson.JSONDecodeError, KeyError, TypeError, ValueError, AttributeError):
            if number == len(lines):
                break  # no newline after it: the recorder stopped mid-line
            raise ValueError(f"{path}:{number}: not a recorded frame") from None
    return out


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

