"""The message path: text frame -> envelope -> base64 -> PricingData -> dict,
through the real listener, checked against protobuf's own runtime."""

import asyncio
import base64
import random

import picows
import pytest
from google.protobuf.message import DecodeError

from pelora import wire
from pelora.pelora import PeloraListener, decode_frame
from pelora.wire import same_quote
from tests.support.framepath import frame
from tests.support.oracle import (PricingData, RawPricingData, from_fields, oracle_dict,
                                 random_message)

FIELDS = {"id": b"\xfb\xef\xbe\xfb\xff\xbf", "price": 187.5, "time": 1_700_000_000_000}
PB = wire.encode(FIELDS)
B64 = base64.b64encode(PB)  # has '+', '/' and one '='
QUOTE = wire.expected_dict(FIELDS)
assert b"+" in B64 and b"/" in B64 and B64.endswith(b"=")

NO_MESSAGE = "no string field 'message' in JSON envelope"
BAD_BASE64 = "invalid base64 payload"
MALFORMED = "malformed or truncated protobuf data"


def env(text: bytes) -> bytes:
    return b'{"type":"pricing","message":"' + text + b'"}'


def env_pb(pb: bytes) -> bytes:
    return env(base64.b64encode(pb))


ENVELOPES = [
    ("plain", env(B64), QUOTE),
    ("space around colon", b'{"message" \t\r\n:\n "' + B64 + b'"}', QUOTE),
    ("message as a value first", b'{"type":"message","message":"' + B64 + b'"}', QUOTE),
    ("key text inside a string", b'{"n":"x \\"message\\":\\"QQ==\\"","message":"' + B64 + b'"}', QUOTE),
    ("nested key counts", b'{"data":{"message":"' + B64 + b'"}}', QUOTE),
    ("first key decides", b'{"message":"' + B64 + b'","message":"!!"}', QUOTE),
    ("url-safe alphabet", env(base64.urlsafe_b64encode(PB)), QUOTE),
    ("escaped slash", env(B64.replace(b"/", b"\\/")), QUOTE),
    ("no padding", env(B64.rstrip(b"=")), QUOTE),
    ("stops at first '='", env(B64.rstrip(b"=") + b"=!!not base64\\x"), QUOTE),
    ("empty message", env(b""), {}),
    ("not json at all", b"garbage", ValueError(NO_MESSAGE)),
    ("empty frame", b"", ValueError(NO_MESSAGE)),
    ("no message key", b'{"type":"pricing","msg":"' + B64 + b'"}', ValueError(NO_MESSAGE)),
    ("message not a string", b'{"message":123,"x":"' + B64 + b'"}', ValueError(NO_MESSAGE)),
    ("message null", b'{"message":null}', ValueError(NO_MESSAGE)),
    ("unterminated", b'{"message":"' + B64, ValueError(NO_MESSAGE)),
    ("key without colon", b'{"message"}', ValueError(NO_MESSAGE)),
    ("first key decides, badly", b'{"message":"!!","message":"' + B64 + b'"}', ValueError(BAD_BASE64)),
    ("bad symbol", env(B64[:8] + b"!" + B64[8:]), ValueError(BAD_BASE64)),
    ("space inside", env(B64[:8] + b" " + B64[8:]), ValueError(BAD_BASE64)),
    ("escaped quote", env(B64[:8] + b'\\"' + B64[8:]), ValueError(BAD_BASE64)),
    ("unicode escape", env(b"\\u0041" + B64), ValueError(BAD_BASE64)),
    ("escaped backslash", env(B64.rstrip(b"=") + b"\\\\"), ValueError(BAD_BASE64)),
    ("backslash escapes the closing quote", env(B64.rstrip(b"=") + b"\\"), ValueError(NO_MESSAGE)),
]


@pytest.mark.parametrize("payload, want", [c[1:] for c in ENVELOPES], ids=[c[0] for c in ENVELOPES])
def test_envelope_and_base64(harness, payload, want):
    kind, got = harness.decode(payload)
    if isinstance(want, Exception):
        assert kind == "err"
        assert type(got) is type(want) and got.args == want.args
    else:
        assert kind == "msg" and same_quote(got, want), got


# Wire bytes protobuf refuses too.
MALFORMED_WIRES = [
    ("length past the end", b"\x0a\x05AB"),
    ("length past 4 GiB", b"\x0a" + wire.varint(1 << 40) + b"AB"),
    ("float cut short", b"\x15\x00\x00"),
    ("double cut short", b"\x81\x02" + b"\x00" * 7),
    ("tag varint cut", b"\x80"),
    ("value varint cut", b"\x18\xff"),
    ("eleven-byte varint", b"\x18" + b"\xff" * 10 + b"\x01"),
    ("field number 0", b"\x00\x01"),
    ("group never ended", b"\x0b"),
    ("group end alone", b"\x0c"),
    ("wire type 6", b"\x0e\x00"),
    ("wire type 7", b"\x0f\x00"),
    ("good field then junk", PB + b"\x0a"),
]


@pytest.mark.parametrize("pb", [c[1] for c in MALFORMED_WIRES], ids=[c[0] for c in MALFORMED_WIRES])
def test_malformed_wire(harness, pb):
    with pytest.raises(DecodeError):
        RawPricingData.FromString(pb)
    kind, err = harness.decode(env_pb(pb))
    assert kind == "err" and type(err) is ValueError and err.args == (MALFORMED,)


def _f(name, value):
    return wire.encode_field(name, value)


# Wire bytes -> the dict they must give. Each is also checked against protobuf.
BODIES = [
    ("nothing", b"", {}),
    ("zeros on the wire", wire.encode({"id": "", "price": 0.0, "time": 0, "quoteType": 0,
                                       "marketcap": 0.0, "bid": -0.0, "shortName": ""}),
     {"id": "", "price": 0.0, "time": 0, "quoteType": 0, "shortName": "", "bid": -0.0,
      "marketcap": 0.0}),
    ("float32 widened exactly", _f("price", 0.1) + _f("change", 1e39) + _f("bid", 1e-45),
     {"price": 0.10000000149011612, "change": float("inf"), "bid": 1.401298464324817e-45}),
    ("int32 sign", _f("quoteType", -1) + _f("marketHours", -(1 << 31)),
     {"quoteType": -1, "marketHours": -(1 << 31)}),
    ("int32 five-byte -1", b"\x30\xff\xff\xff\xff\x0f", {"quoteType": -1}),
    ("int32 keeps low 32 bits", b"\x30" + wire.varint((1 << 40) + 7), {"quoteType": 7}),
    ("sint64 limits", _f("time", -(1 << 63)) + _f("dayVolume", (1 << 63) - 1),
     {"time": -(1 << 63), "dayVolume": (1 << 63) - 1}),
    ("doubles", _f("circulatingSupply", 5e-324) + _f("marketcap", 1.7976931348623157e308),
     {"circulatingSupply": 5e-324, "marketcap": 1.7976931348623157e308}),
    ("utf-8 with replace", _f("id", b"A\xffB") + _f("shortName", "日本語😀"),
     {"id": "A\ufffdB", "shortName": "日本語😀"}),
    ("first 16 indices", _f("indices", [f"i{n}" for n in range(20)]),
     {"indices": [f"i{n}" for n in range(16)]}),
    ("empty index entries", _f("indices", ["", b"\xc3"]), {"indices": ["", "\ufffd"]}),
    ("field order, not wire order", _f("fullDayChangePercent", 1.5) + _f("id", "X") + _f("price", 2.0),
     {"id": "X", "price": 2.0, "fullDayChangePercent": 1.5}),
    ("last value wins", _f("price", 1.0) + _f("id", "a") + _f("price", 2.0) + _f("id", "b"),
     {"id": "b", "price": 2.0}),
    ("unknown fields skipped",
     wire.tag(48, 0) + wire.varint(5) + wire.tag(100, 2) + b"\x02xy" + wire.tag(1000, 5) + b"abcd"
     + wire.tag(1 << 28, 1) + b"12345678" + wire.tag((1 << 29) - 1, 0) + b"\x00" + _f("id", "Z"),
     {"id": "Z"}),
    ("known number, other wire type", wire.tag(2, 0) + b"\x01" + wire.tag(1, 5) + b"abcd" + _f("time", 3),
     {"time": 3}),
    ("varint overlong but 10 bytes", b"\x18" + b"\x82" + b"\x80" * 8 + b"\x00", {"time": 1}),
    ("tenth varint byte: bits past 64 dropped", b"\x18" + b"\xff" * 9 + b"\x7f", {"time": -(1 << 63)}),
]


@pytest.mark.parametrize("pb, want", [c[1:] for c in BODIES], ids=[c[0] for c in BODIES])
def test_dict_from_wire(harness, pb, want):
    kind, got = harness.decode(env_pb(pb))
    assert kind == "msg"
    assert same_quote(got, want), got
    assert same_quote(got, oracle_dict(RawPricingData.FromString(pb)))


SAMPLE = {wire.STRING: "s", wire.STRINGS: ["a", "b"], wire.FLOAT: -2.5, wire.DOUBLE: 1e300,
          wire.INT32: -7, wire.SINT64: -(1 << 40)}


def test_every_field_in_order(harness):
    fields = {name: SAMPLE[kind] for _, name, kind in reversed(wire.FIELDS)}
    kind, got = harness.decode(env_pb(from_fields(fields).SerializeToString()))
    assert list(got) == [name for _, name, _ in wire.FIELDS]
    assert same_quote(got, wire.expected_dict(fields))


def _sized(text_len: int) -> bytes:
    """PricingData bytes whose unpadded base64 text is exactly text_len bytes."""
    m = text_len * 3 // 4  # bytes behind text_len symbols
    for n in range(m - 5, m):
        pb = _f("id", "x" * n)
        if len(base64.b64encode(pb).rstrip(b"=")) == text_len:
            return pb
    raise AssertionError(text_len)


def test_large_messages_around_the_buffer_size(harness):
    # The decode buffer starts at 4096 bytes and grows to text length + 4.
    sizes = [4090, 4091, 4092, 4094, 4095, 4096, 4098, 4099, 4100, 5000, 4092, 100, 70_000, 3, 4096]
    sent = [_sized(n) for n in sizes]
    for pb in sent:
        harness.send(env(base64.b64encode(pb).rstrip(b"=")))
    events = harness.take()
    assert [kind for kind, _ in events] == ["msg"] * len(sizes)
    for pb, (_, got) in zip(sent, events):
        assert got == oracle_dict(PricingData.FromString(pb))
    # A large one cut short still fails cleanly.
    kind, err = harness.decode(env(base64.b64encode(_sized(6000))[:4000]))
    assert kind == "err" and err.args == (MALFORMED,)


def _text_of(pb: bytes, rng: random.Random) -> bytes:
    """One of the spellings the feed may use for the same bytes."""
    text = base64.b64encode(pb)
    style = rng.randrange(4)
    if style == 1:
        text = base64.urlsafe_b64encode(pb)
    elif style == 2:
        text = text.replace(b"/", b"\\/")
    elif style == 3:
        text = text.rstrip(b"=")
    return text


def test_random_messages_match_protobuf(harness):
    rng = random.Random(20261218)
    expected = []
    for i in range(12_000):
        raw = rng.random() < 0.3
        msg = random_message(rng, raw=raw)
        pb = msg.SerializeToString()
        if i % 6 == 5 and pb:
            # A cut at a field boundary parses; anywhere else it must not.
            pb = pb[: rng.randrange(len(pb))]
            try:
                want = oracle_dict(RawPricingData.FromString(pb))
            except DecodeError:
                want = None
        else:
            want = oracle_dict(msg)
        harness.send(env(_text_of(pb, rng)))
        expected.append((pb, want))
        if len(expected) == 500:
            _check_batch(harness, expected)
            expected = []
    _check_batch(harness, expected)


def _check_batch(harness, expected):
    events = harness.take()
    assert len(events) == len(expected)
    for (pb, want), (kind, got) in zip(expected, events):
        if want is None:
            assert kind == "err" and got.args == (MALFORMED,), pb
        else:
            assert kind == "msg", (pb, got)
            assert same_quote(got, want), (pb, got, want)


def test_one_task_per_frame_and_recovery_after_errors(harness):
    frames = [env(B64), b"{}", env(b"!!"), env(B64), env_pb(b"\x80"), env(b""), env(B64)]
    for payload in frames:
        before = len(asyncio.all_tasks(harness.loop))
        harness.send(payload)
        assert len(asyncio.all_tasks(harness.loop)) == before + 1
    events = harness.take()
    assert [(k, v if k == "msg" else v.args[0]) for k, v in events] == [
        ("msg", QUOTE), ("err", NO_MESSAGE), ("err", BAD_BASE64), ("msg", QUOTE),
        ("err", MALFORMED), ("msg", {}), ("msg", QUOTE)]


class Boom(Exception):
    pass


def _raises(arg):
    raise Boom(arg)


def _returns_another_loops_future(arg):
    other = asyncio.new_event_loop()
    other.close()
    return other.create_future()  # an awaitable that ensure_future refuses


@pytest.mark.parametrize("slot, payload", [("message", env(B64)), ("error", b"{}")])
@pytest.mark.parametrize("callback, error", [(_raises, Boom), (_returns_another_loops_future, ValueError)],
                         ids=["raises", "refused-awaitable"])
def test_failing_callback_leaves_on_ws_frame(harness, slot, payload, callback, error):
    if slot == "message":
        harness.client.start_websocket(callback, None)
    else:
        harness.client.start_websocket(None, callback)
    harness.drain()
    before = len(asyncio.all_tasks(harness.loop))
    with pytest.raises(error):
        harness.send(payload)
    assert len(asyncio.all_tasks(harness.loop)) == before
    # The client is unharmed: the next frame goes to the callbacks set now.
    harness.client.start_websocket(harness.on_msg, harness.on_err)
    assert harness.decode(env(B64)) == ("msg", QUOTE)
    kind, err = harness.decode(b"{}")
    assert kind == "err" and err.args == (NO_MESSAGE,)


# A continuation frame is part of a message (tests/test_fragments.py).
@pytest.mark.parametrize("msg_type", [picows.WSMsgType.BINARY, picows.WSMsgType.PONG])
def test_only_text_frames_carry_quotes(harness, msg_type):
    before = len(asyncio.all_tasks(harness.loop))
    harness.send(env(B64), msg_type)
    assert len(asyncio.all_tasks(harness.loop)) == before
    assert harness.take() == []


def test_listener_without_client_drops_frames(harness):
    listener = PeloraListener(None, harness.loop)
    listener.on_ws_frame(harness.transport, frame(env(B64)))
    assert harness.take() == []


# Text values one after another, each field's last value against the next:
# a repeated value, one of the same length, invalid UTF-8, an empty one, and
# one too long to be kept.
TEXT_SEQUENCES = [
    [b"AAPL", b"AAPL", b"MSFT", b"AAPL"],
    [b"AB", b"A\xff", b"A\xff", b"AB"],
    [b"", b"X", b"", b"X"],
    [b"x" * 65, b"x" * 65, b"x" * 64 + b"y", b"x" * 64],
    [b"caf\xc3\xa9", b"cafe", b"caf\xc3\xa9"],
]


@pytest.mark.parametrize("values", TEXT_SEQUENCES)
def test_text_values_in_sequence(values):
    for value in values:
        record = RawPricingData(id=value, currency=value, indices=[value, value])
        got = decode_frame(wire.envelope(record.SerializeToString()))
        text = value.decode("utf-8", "replace")
        assert got == {"id": text, "currency": text, "indices": [text, text]}
