"""What each contender's dicts lose or change against the values the feed
encoded, for the same frames, counted per field.

    python -m bench.fidelity OUT_DIR

Two sets of frames: the mixed corpus of the other benchmarks, and a set of
edge messages (zero values, every field, 64-bit extremes, NaN and
infinities, text that is not UTF-8, more indices than the client keeps).
Each contender decodes every frame the way it does on its message path.
Writes OUT_DIR/fidelity.csv: one row per corpus, contender, field and
outcome, with the count.
"""

from __future__ import annotations

import base64
import collections
import json
import math
import struct
import sys
from collections.abc import Callable
from typing import Any

from pelora import wire

from . import corpus, harness

# Outcomes, in the order of the table.
OUTCOMES = {
    "exact": "kept as sent",
    "missing": "key missing",
    "message lost": "the whole message lost (decode error)",
    "int64 as str": "64-bit integer as a str",
    "float32 exact": "float32 value as it is on the wire, widened to a double",
    "float32 shortest": "float32 value as its shortest decimal",
    "float other": "float changed otherwise",
    "text replaced": "bytes that are not UTF-8 replaced by U+FFFD",
    "list cut": "list cut short",
    "other": "other change",
}


def f32(x: float) -> float:
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_shortest(x: float) -> float:
    """The shortest decimal that reads back as the same float32."""
    w = f32(x)
    if not math.isfinite(w):
        return w
    for digits in range(1, 10):
        d = float(f"{w:.{digits}g}")
        if f32(d) == w:
            return d
    return w


def edge_fields() -> list[dict[str, Any]]:
    """Messages a feed does send now and then, and the corners of the types."""
    every = {name: corpus._value(name, kind, __import__("random").Random(n))
             for n, name, kind in wire.FIELDS}
    return [
        # At the open: nothing traded yet.
        {"id": "AAPL", "price": 227.5, "time": 1_766_070_000_000, "change": 0.0,
         "changePercent": 0.0, "dayVolume": 0, "marketHours": 0, "lastSize": 0},
        every,
        {"id": "X", "time": -(1 << 63), "dayVolume": (1 << 63) - 1, "quoteType": -(1 << 31),
         "marketHours": (1 << 31) - 1, "openInterest": 1 << 53 | 1},
        {"id": "NAN", "price": float("nan"), "change": float("-inf"), "dayHigh": float("inf"),
         "dayLow": -0.0, "marketcap": 1e308, "circulatingSupply": 5e-324},
        {"id": "UTF", "shortName": "Société Générale — 株式会社", "exchange": b"N\xffMS"},
        {"id": "^IDX", "indices": [f"^I{i}" for i in range(20)]},
    ]


# -- contenders: frame payload -> dict keyed by field number

class Lost(Exception):
    pass


def pelora_decoder() -> Callable[[bytes], dict[int, Any]]:
    got: list[Any] = []
    path = harness.MessagePath(got.append, got.append, stub_loop=collections.deque(maxlen=0).append)

    def decode(payload: bytes) -> dict[int, Any]:
        got.clear()
        path.listener.on_ws_frame(path.transport, harness.frame(payload))
        (out,) = got
        if isinstance(out, BaseException):
            raise Lost(out)
        return {wire.BY_NAME[k][0]: v for k, v in out.items()}

    return decode


def stack_decoder() -> Callable[[bytes], dict[int, Any]]:
    from google.protobuf.json_format import MessageToDict
    from tests.support.oracle import PricingData

    def decode(payload: bytes) -> dict[int, Any]:
        pb = PricingData()
        try:
            pb.ParseFromString(base64.b64decode(json.loads(payload)["message"]))
        except Exception as e:
            raise Lost(e) from e
        return {wire.BY_NAME[k][0]: v for k, v in MessageToDict(pb, preserving_proto_field_name=True).items()}

    return decode


def yfinance_decoder() -> Callable[[bytes], dict[int, Any]]:
    """The decode step of yfinance's AsyncWebSocket.listen, as it is."""
    import logging

    from yfinance.live import BaseWebSocket
    from yfinance.pricing_pb2 import PricingData

    logging.getLogger("yfinance").setLevel(logging.CRITICAL)  # it logs each message it loses

    by_name = {f.name: f.number for f in PricingData.DESCRIPTOR.fields}
    ws = BaseWebSocket(verbose=False)

    def decode(payload: bytes) -> dict[int, Any]:
        out = ws._decode_message(json.loads(payload).get("message", ""))
        if "error" in out and "raw_base64" in out:
            raise Lost(out["error"])
        return {by_name[k]: v for k, v in out.items()}

    return decode


DECODERS = {"pelora": pelora_decoder, "yfinance": yfinance_decoder, "stack": stack_decoder}


def outcome(kind: str, sent: Any, got: Any) -> str:
    if kind == wire.STRINGS:
        sent = [wire._text(s) for s in sent]
        return "exact" if got == sent else "list cut" if got == sent[:len(got)] else "other"
    if kind == wire.STRING:
        if got == wire._text(sent):
            return "exact" if got == sent else "text replaced"
        return "other"
    if kind in (wire.FLOAT, wire.DOUBLE):
        if isinstance(got, str):  # MessageToDict writes NaN and infinities as text
            got = float(got)
        if got == sent or (math.isnan(sent) and math.isnan(got)):
            return "exact" if math.copysign(1, got) == math.copysign(1, sent) else "float other"
        if kind == wire.FLOAT and got == f32(sent):
            return "float32 exact"
        return "float32 shortest" if kind == wire.FLOAT and got == f32_shortest(sent) else "float other"
    if isinstance(got, str) and int(got) == sent:
        return "int64 as str"
    return "exact" if got == sent and type(got) is int else "other"


def measure(name: str, decode: Callable[[bytes], dict[int, Any]], messages: list[dict[str, Any]],
            counts: collections.Counter) -> None:
    for fields in messages:
        payload = wire.envelope(wire.encode(fields))
        try:
            got = decode(payload)
        except Lost:
            got = None
        for fname, value in fields.items():
            number, kind = wire.BY_NAME[fname]
            if got is None:
                result = "message lost"
            elif number not in got:
                result = "missing"
            else:
                result = outcome(kind, value, got[number])
            counts[(name, fname, result)] += 1


def main() -> None:
    args = harness.arguments()
    sets = {"mixed": corpus.mixed_fields(), "edges": edge_fields()}
    rows = []
    for set_name, messages in sets.items():
        for name, make in DECODERS.items():
            try:
                decode = make()
            except ImportError as e:
                print(f"fidelity: {name} left out ({e})", file=sys.stderr)
                continue
            counts: collections.Counter = collections.Counter()
            measure(name, decode, messages, counts)
            rows += [dict(corpus=set_name, contender=c, field=f, outcome=o, count=n)
                     for (c, f, o), n in sorted(counts.items())]
    harness.write_csv(args.out / "fidelity.csv", rows)
    for r in rows:
        if r["outcome"] != "exact":
            print(f"  {r['corpus']:6} {r['contender']:9} {r['field']:26} {r['outcome']:16} {r['count']}")


if __name__ == "__main__":
    main()
