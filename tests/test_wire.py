"""pelora.wire, the encoder and quote comparison the tests build on, against protobuf."""

import base64
import random
import struct

import orjson
import pytest

from pelora import wire
from tests.support.oracle import (PricingData, RawPricingData, fields_of, from_fields,
                                 oracle_dict, random_message)


def test_layout_matches_protobuf_descriptor():
    layout = [(f.number, f.name) for f in PricingData.DESCRIPTOR.fields]
    assert [(number, name) for number, name, _ in wire.FIELDS] == layout


@pytest.mark.parametrize("raw", [False, True], ids=["utf8", "invalid-utf8"])
def test_random_messages_match_protobuf(raw):
    rng = random.Random(7 if raw else 3)
    cls = RawPricingData if raw else PricingData
    for _ in range(3000):
        msg = random_message(rng, raw=raw)
        fields = fields_of(msg)
        pb = wire.encode(fields)

        assert pb == msg.SerializeToString()
        assert wire.same_quote(wire.expected_dict(fields), oracle_dict(msg)), fields
        doc = orjson.loads(wire.envelope(pb))
        assert doc["type"] == "pricing" and base64.b64decode(doc["message"]) == pb

        # Fields in any order parse to the same message: each field's bytes
        # stand on their own.
        pieces = [wire.encode_field(name, value) for name, value in fields.items()]
        rng.shuffle(pieces)
        assert cls.FromString(b"".join(pieces)).SerializeToString() == pb


EDGE_CASES = {
    "explicit zeros": {"id": "", "price": 0.0, "time": 0, "quoteType": 0,
                       "marketcap": 0.0, "shortName": "", "bid": -0.0},
    "float32 rounding": {"price": 0.1, "change": 16777217.0, "bid": 1e-46, "ask": 1e39,
                         "dayLow": -1e39, "dayHigh": 3.4028235e38},
    "type limits": {"quoteType": -(1 << 31), "marketHours": (1 << 31) - 1,
                    "time": -(1 << 63), "dayVolume": (1 << 63) - 1,
                    "circulatingSupply": 5e-324, "marketcap": float("nan")},
    "indices past the kept 16": {"indices": [f"^IDX{i}" for i in range(20)]},
    "empty indices": {"id": "X", "indices": []},
    "every field": {name: (["a", "é"] if kind == wire.STRINGS else "v€" if kind == wire.STRING
                           else 1.5 if kind in (wire.FLOAT, wire.DOUBLE) else -2)
                    for _, name, kind in wire.FIELDS},
    "long string": {"shortName": "x" * 300, "components": "日" * 50},
}


@pytest.mark.parametrize("fields", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_edge_values_match_protobuf(fields):
    msg = from_fields(fields)
    assert wire.encode(fields) == msg.SerializeToString()
    assert wire.same_quote(wire.expected_dict(fields), oracle_dict(msg))


def test_bytes_strings_decode_with_replacement():
    fields = {"id": b"A\xffB", "indices": [b"\xc3", "ok"]}
    msg = RawPricingData.FromString(wire.encode(fields))
    assert msg.id == b"A\xffB" and list(msg.indices) == [b"\xc3", b"ok"]
    assert wire.expected_dict(fields) == {"id": "A\ufffdB", "indices": ["\ufffd", "ok"]}


BAD_FIELDS = [
    ({"nope": 1}, ValueError),
    ({"quoteType": 1 << 31}, ValueError),
    ({"marketHours": -(1 << 31) - 1}, ValueError),
    ({"time": 1 << 63}, ValueError),
    ({"time": 1.5}, TypeError),
    ({"time": True}, TypeError),
    ({"price": "1"}, TypeError),
    ({"id": 5}, TypeError),
    ({"indices": "AAPL"}, TypeError),
    ({"indices": [1]}, TypeError),
]


@pytest.mark.parametrize("fields,error", BAD_FIELDS, ids=[repr(f) for f, _ in BAD_FIELDS])
def test_invalid_fields_are_refused(fields, error):
    with pytest.raises(error):
        wire.encode(fields)
    with pytest.raises(error):
        wire.expected_dict(fields)


def test_same_quote_is_strict_where_equality_is_loose():
    nan = float("nan")
    assert wire.same_quote({"price": nan}, {"price": nan})
    # A NaN with another payload or sign is another value.
    other_nan = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000001))[0]
    assert not wire.same_quote({"price": nan}, {"price": other_nan})
    assert not wire.same_quote({"price": nan}, {"price": -nan})
    assert not wire.same_quote({"price": 0.0}, {"price": -0.0})
    assert not wire.same_quote({"time": 1}, {"time": 1.0})
    assert not wire.same_quote({"id": "A", "price": 1.0}, {"price": 1.0, "id": "A"})
