"""PricingData as protobuf's runtime sees it: the reference the encoder and the
client's decoder are checked against.

The message classes are built at import time from a descriptor, so no protoc
is needed. This module keeps its own copy of the message layout on purpose: it
must not share a definition with src/pelora/wire.py, or a mistake there would be
copied here and go unseen.
"""

from __future__ import annotations

import random
import struct
from typing import Any

from google.protobuf import descriptor_pb2, descriptor_pool, message, message_factory

_LAYOUT = """
1 id string | 2 price float | 3 time sint64 | 4 currency string | 5 exchange string
6 quoteType int32 | 7 marketHours int32 | 8 changePercent float | 9 dayVolume sint64
10 dayHigh float | 11 dayLow float | 12 change float | 13 shortName string
14 expireDate sint64 | 15 openPrice float | 16 previousClose float | 17 strikePrice float
18 underlyingSymbol string | 19 openInterest sint64 | 20 optionsType sint64
21 miniOption sint64 | 22 lastSize sint64 | 23 bid float | 24 bidSize sint64 | 25 ask float
26 askSize sint64 | 27 priceHint sint64 | 28 vol_24hr sint64 | 29 volAllCurrencies sint64
30 fromcurrency string | 31 lastMarket string | 32 circulatingSupply double
33 marketcap double | 34 components string | 35 indices repeated_string | 36 cmcRank sint64
37 underlyingShortname string | 38 fiftyTwoWeekChange float
39 fiftyTwoWeekChangePercent float | 40 latestAmountRaised float
41 latestFundingDate sint64 | 42 latestShareClass string | 43 latestImpliedValuation float
44 ytdReturn float | 45 qtdReturn float | 46 fullDayChange float | 47 fullDayChangePercent float
"""
LAYOUT: list[tuple[int, str, str]] = [
    (int(number), name, kind)
    for entry in _LAYOUT.replace("\n", "|").split("|") if entry.strip()
    for number, name, kind in [entry.split()]
]
MAX_INDICES = 16

_F = descriptor_pb2.FieldDescriptorProto
_TYPES = {"float": _F.TYPE_FLOAT, "double": _F.TYPE_DOUBLE, "int32": _F.TYPE_INT32,
          "sint64": _F.TYPE_SINT64}


def _build() -> tuple[type[message.Message], type[message.Message]]:
    file = descriptor_pb2.FileDescriptorProto(
        name="pelora_oracle/pricing.proto", package="pelora_oracle", syntax="proto3")
    # RawPricingData has the same numbers with bytes in place of string: it can
    # carry the invalid UTF-8 that proto3 strings refuse to parse.
    for message_name, text_type in (("PricingData", _F.TYPE_STRING),
                                     ("RawPricingData", _F.TYPE_BYTES)):
        msg = file.message_type.add(name=message_name)
        for number, name, kind in LAYOUT:
            if kind == "repeated_string":
                msg.field.add(name=name, number=number, type=text_type, label=_F.LABEL_REPEATED)
                continue
            # proto3 `optional`: the field gets a synthetic oneof and explicit
            # presence, so a zero set on purpose is serialised and HasField sees it.
            msg.field.add(name=name, number=number, label=_F.LABEL_OPTIONAL,
                          type=_TYPES.get(kind, text_type),
                          proto3_optional=True, oneof_index=len(msg.oneof_decl))
            msg.oneof_decl.add(name="_" + name)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    return tuple(message_factory.GetMessageClass(pool.FindMessageTypeByName(
        f"pelora_oracle.{name}")) for name in ("PricingData", "RawPricingData"))


PricingData, RawPricingData = _build()


def fields_of(msg: message.Message) -> dict[str, Any]:
    """Every field present in ``msg`` as name -> value, in the order protobuf
    lists them (field number); explicit zeros count as present."""
    return {fd.name: value if isinstance(value, (str, bytes, int, float)) else list(value)
            for fd, value in msg.ListFields()}


def _text(value: str | bytes) -> str:
    return value if isinstance(value, str) else value.decode("utf-8", errors="replace")


def oracle_dict(msg: message.Message) -> dict[str, Any]:
    """The quote dict the client must produce for ``msg.SerializeToString()``."""
    out: dict[str, Any] = {}
    for name, value in fields_of(msg).items():
        if isinstance(value, list):
            value = [_text(v) for v in value[:MAX_INDICES]]
        elif isinstance(value, (str, bytes)):
            value = _text(value)
        out[name] = value
    return out


def from_fields(fields: dict[str, Any], raw: bool = False) -> message.Message:
    msg = (RawPricingData if raw else PricingData)()
    for name, value in fields.items():
        if isinstance(value, list):
            getattr(msg, name).extend(value)
        else:
            setattr(msg, name, value)
    return msg


# Values at the edges of each encoding: varint length steps, sign changes,
# type limits, float specials and subnormals.
_INT32 = [0, 1, -1, 127, 128, -128, 16383, 16384, (1 << 31) - 1, -(1 << 31)]
_SINT64 = [0, 1, -1, 63, 64, -64, -65, 8191, 8192, -8193, (1 << 63) - 1, -(1 << 63),
           (1 << 62), -(1 << 62) - 1, 1_700_000_000_000]
_FLOAT = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1.0, -1.0, 0.1,
          3.4028234663852886e38, -3.4028234663852886e38, 1.401298464324817e-45,
          1.1754943508222875e-38, 16777217.0, 1e39, 1e-46]
_DOUBLE = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 0.1,
           1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 9007199254740993.0]
_TEXT_PIECES = ["", "a", "AAPL", "BTC-USD", "^GSPC", "é", "€", "日本語", "😀", "\x00",
                "\u2028", "e\u0301", "\ufeff", "\U0010ffff", "\x7f", " ", "\"\\"]
_BAD_UTF8 = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80",
             b"\xe2\x82", b"\x80"]


def _pick(rng: random.Random, edges: list, draw) -> Any:
    return rng.choice(edges) if rng.random() < 0.4 else draw()


def _text_value(rng: random.Random, raw: bool) -> str | bytes:
    if rng.random() < 0.05:
        # Longer than 127 bytes: a two-byte length prefix.
        text = "".join(rng.choice(_TEXT_PIECES) for _ in range(rng.randint(60, 200)))
    else:
        text = "".join(rng.choice(_TEXT_PIECES) for _ in range(rng.randint(0, 6)))
    if not raw:
        return text
    data = text.encode()
    if rng.random() < 0.5:
        cut = rng.randint(0, len(data))
        data = data[:cut] + rng.choice(_BAD_UTF8) + data[cut:]
    return data


def _value(rng: random.Random, kind: str, raw: bool) -> Any:
    if kind == "int32":
        return _pick(rng, _INT32, lambda: rng.randint(-(1 << 31), (1 << 31) - 1))
    if kind == "sint64":
        return _pick(rng, _SINT64, lambda: rng.choice([
            rng.randint(-(1 << 63), (1 << 63) - 1), rng.randint(-1000, 1000)]))
    if kind == "float":
        return _pick(rng, _FLOAT, lambda: rng.choice([
            struct.unpack("<f", rng.randbytes(4))[0], rng.uniform(-1e6, 1e6)]))
    if kind == "double":
        return _pick(rng, _DOUBLE, lambda: rng.choice([
            struct.unpack("<d", rng.randbytes(8))[0], rng.uniform(-1e12, 1e12)]))
    if kind == "repeated_string":
        return [_text_value(rng, raw) for _ in range(rng.randint(0, 20))]
    return _text_value(rng, raw)


def random_message(rng: random.Random, raw: bool = False) -> message.Message:
    """A PricingData (RawPricingData when ``raw``) with a random subset of fields.

    Some messages are empty, some carry every field; values lean towards
    zeros, type limits and float specials.
    """
    density = rng.choice([0.0, 0.1, 0.3, 0.7, 1.0])
    msg = (RawPricingData if raw else PricingData)()
    for number, name, kind in LAYOUT:
        if rng.random() >= density:
            continue
        value = _value(rng, kind, raw)
        if isinstance(value, list):
            getattr(msg, name).extend(value)
        else:
            setattr(msg, name, value)
    return msg
