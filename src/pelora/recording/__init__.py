"""Recordings of ``python -m pelora --record``: one JSON line per received
frame, ``{"t": seconds since the epoch, "kind": "text", "payload": ...}``
(``payload_b64`` in place of ``payload`` for a payload that is not UTF-8
text). The recorder writes them, and the converters and the local feed's
replay read them, through this module.

``python -m pelora.recording FILE --to jsonl|csv`` decodes a recording into
quotes (the command is in ``pelora.cli.convert``).
"""

from __future__ import annotations

import base64
import os
from dataclasses import dataclass
from typing import Any

import orjson

__all__ = ["KINDS", "Recorded", "frame_kind", "read_recording", "record_line"]

# WebSocket opcodes by the names a recording gives them (the values of
# picows's WSMsgType, which compares equal to them).
KINDS = {0x0: "continuation", 0x1: "text", 0x2: "binary", 0x8: "close", 0x9: "ping", 0xA: "pong"}


def frame_kind(opcode: int) -> str:
    """text, binary, ping, pong, close or continuation; any other opcode by its number."""
    return KINDS.get(opcode, str(opcode))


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
