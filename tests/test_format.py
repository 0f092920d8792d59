"""Quote values as text: each 32-bit float by the shortest decimal that reads
back to it, everything else as it is."""

import asyncio
import json
import math
import random
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import pelora
from pelora import formatting, wire
from pelora.pelora import Pelora, decode_frame
from tests.support.readback import as_float32


def digits(text: str) -> int:
    """Significant digits of a repr."""
    mantissa = text.lower().lstrip("-").split("e")[0].replace(".", "").lstrip("0")
    return len(mantissa.rstrip("0")) or 1


@pytest.mark.parametrize("value,text", [
    (542.0270385742188, "542.02704"),           # the widened float32 of 542.02704
    (as_float32(1.1), "1.1"),
    (as_float32(0.1), "0.1"),
    (3.4028234663852886e38, "3.4028235e+38"),   # largest float32
    (1.401298464324817e-45, "1e-45"),           # smallest subnormal
    (1.1754943508222875e-38, "1.1754944e-38"),  # smallest normal
    (16777216.0, "16777216.0"),
    (as_float32(-123.456), "-123.456"),
    (0.0, "0.0"), (-0.0, "-0.0"), (math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "nan"),
    (1e39, "inf"),                              # beyond float32: what the wire would carry
])
def test_known_values(value, text):
    assert repr(formatting.shortest_float32(value)) == text


def test_random_float32_read_back_and_no_shorter_decimal_does():
    rng = random.Random(7)
    values = [struct.unpack("<f", rng.randbytes(4))[0] for _ in range(20000)]
    values += [as_float32(rng.uniform(-1e4, 1e4)) for _ in range(20000)]
    values += [sign * 2.0 ** k for k in range(-149, 128) for sign in (1, -1)]
    for value in values:
        if not math.isfinite(value) or value == 0:
            continue
        shown = formatting.shortest_float32(value)
        assert as_float32(shown) == value, (value, shown)
        n = digits(repr(shown))
        if n > 1:
            fewer = float(f"{value:.{n - 2}e}")  # the nearest decimal one digit shorter
            assert as_float32(fewer) != value, (value, shown, fewer)


def test_only_float32_fields_change():
    quote = {"id": "BTC-USD", "price": 542.0270385742188, "time": 1_700_000_000_000,
             "circulatingSupply": 19_500_000.123456789, "marketcap": 0.1, "quoteType": 41,
             "indices": ["^GSPC"], "ask": True}
    shown = formatting.display_quote(quote)
    assert list(shown) == list(quote)
    assert shown["price"] == 542.02704
    # doubles, ints, texts, lists and odd types pass through untouched
    assert {k: v for k, v in shown.items() if k != "price"} == \
        {k: v for k, v in quote.items() if k != "price"}
    assert quote["price"] == 542.0270385742188  # the caller's dict is left alone


def test_json_line_and_csv_values():
    quote = {"id": "A\u2028B", "price": 542.0270385742188, "bid": math.nan, "dayVolume": 7,
             "indices": ["^GSPC", "^DJI"], "marketcap": 0.1}
    assert formatting.json_line(quote) == \
        '{"id": "A\\u2028B", "price": 542.02704, "bid": NaN, "dayVolume": 7, ' \
        '"indices": ["^GSPC", "^DJI"], "marketcap": 0.1}'
    # Without ensure_ascii, Unicode line breaks are still escaped: one quote, one line.
    assert "\u2028" not in formatting.json_line(quote, ensure_ascii=False)
    assert json.loads(formatting.json_line(quote, ensure_ascii=False))["id"] == "A\u2028B"
    cells = [formatting.csv_value(k, quote.get(k)) for k in ("id", "price", "bid", "dayVolume",
                                                          "indices", "marketcap", "ask")]
    assert repr(cells) == repr(["A\u2028B", 542.02704, math.nan, 7, '["^GSPC", "^DJI"]', 0.1, None])


# ------------------------------------------- the client's shortened floats

FLOAT_FIELDS = sorted(formatting.FLOAT32_FIELDS)
EDGE_FLOATS = [
    0.0, -0.0, math.inf, -math.inf, math.nan,
    3.4028234663852886e38, -3.4028234663852886e38,  # largest float32
    1.401298464324817e-45, 1.1754943508222875e-38,   # smallest subnormal, smallest normal
    1.1754942106924411e-38,                          # largest subnormal
    16777216.0, 16777217.0, 542.0270385742188, 0.10000000149011612,
    *(sign * 2.0 ** k for k in range(-149, 128) for sign in (1, -1)),
]


def short_floats_of(values: list[float]) -> list[float]:
    """The values through the client's decoder with short_floats, each in a
    32-bit field of one frame (several frames when there are more values
    than fields)."""
    out: list[float] = []
    for i in range(0, len(values), len(FLOAT_FIELDS)):
        chunk = values[i:i + len(FLOAT_FIELDS)]
        fields = dict(zip(FLOAT_FIELDS, chunk))
        quote = decode_frame(wire.envelope(wire.encode(fields)), short_floats=True)
        out += [quote[name] for name in fields]
    return out


def same_double(a: float, b: float) -> bool:
    return (math.isnan(a) and math.isnan(b)) or struct.pack("<d", a) == struct.pack("<d", b)


def check_against_python(values: list[float]) -> None:
    for value, got in zip(values, short_floats_of(values), strict=True):
        want = formatting.shortest_float32(value)
        assert same_double(got, want), (value, got, want)


def test_short_floats_edge_values():
    check_against_python(EDGE_FLOATS)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.integers(0, 2 ** 32 - 1), min_size=1, max_size=60))
def test_short_floats_match_the_python_shortening(patterns):
    check_against_python([struct.unpack("<f", struct.pack("<I", p))[0] for p in patterns])


def test_short_floats_over_many_random_floats():
    # Every exponent, uniform mantissas: a wider net than the examples above.
    rng = random.Random(11)
    check_against_python([struct.unpack("<f", rng.randbytes(4))[0] for _ in range(100_000)])


def test_short_floats_leave_the_other_fields_alone():
    fields = {"id": "BTC-USD", "price": 542.02704, "time": 1_700_000_000_000, "marketcap": 0.1,
              "circulatingSupply": 19_500_000.123456789, "quoteType": -1}
    payload = wire.envelope(wire.encode(fields))
    exact, short = decode_frame(payload), decode_frame(payload, short_floats=True)
    assert list(short) == list(exact)
    assert short["price"] == 542.02704 and exact["price"] == 542.0270385742188
    assert {k: v for k, v in short.items() if k != "price"} == {k: v for k, v in exact.items() if k != "price"}


@pytest.mark.parametrize("value, text", [
    (542.0270385742188, "542.02704"), (0.1, "0.1"), (1e39, "inf"), (-0.0, "-0.0"), (math.nan, "nan"),
    (3.4028234663852886e38, "3.4028235e+38"), (1.401298464324817e-45, "1e-45"),
])
def test_format_float32(value, text):
    assert pelora.format_float32(value) == text


@pytest.mark.parametrize("short_floats, price", [(False, 542.0270385742188), (True, 542.02704)])
def test_the_client_hands_out_short_floats_when_asked(feed, short_floats, price):
    async def main():
        quotes: list = []
        client = Pelora(asyncio.get_running_loop(), guest=True, short_floats=short_floats)
        client.start_websocket(message_update_callback=quotes.append)
        await asyncio.wait_for(client.IS_CONNECTED.wait(), 15)
        feed.push({"id": "AAPL", "price": 542.02704})
        async with asyncio.timeout(15):
            while not quotes:
                await asyncio.sleep(0.01)
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), 15)
        return client.short_floats, quotes[0]

    flag, quote = asyncio.run(main())
    assert flag is short_floats and quote == {"id": "AAPL", "price": price}
