"""Quote values as text: each 32-bit float by the shortest decimal that reads
back to it, everything else as it is."""

import json
import math
import random
import struct

import pytest

from pelora import formatting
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
