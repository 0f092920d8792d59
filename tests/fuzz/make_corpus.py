"""Writes the seed corpus of the fuzz targets from pelora.wire.

corpus/wire/ holds PricingData messages, corpus/envelope/ the text frames
that carry them plus the envelope shapes the scan must get right,
corpus/fragments/ sequences of data frames (a byte of kind and FIN, a byte
of length, the payload) that split those frames. Seeds are
rewritten in place; regression-* files (kept crash inputs) are left alone.

    .venv/bin/python tests/fuzz/make_corpus.py   (pelora installed, as make setup does)
"""

from __future__ import annotations

import base64
from pathlib import Path

from pelora import wire

CORPUS = Path(__file__).resolve().parent / "corpus"

EQUITY = {
    "id": "AAPL", "price": 227.52, "time": 1_726_000_000_000, "currency": "USD",
    "exchange": "NMS", "quoteType": 8, "marketHours": 1, "changePercent": -0.41,
    "dayVolume": 41_234_567, "dayHigh": 229.1, "dayLow": 226.3, "change": -0.94,
    "shortName": "Apple Inc.", "openPrice": 228.0, "previousClose": 228.46,
    "priceHint": 2,
}
CRYPTO = {
    "id": "BTC-USD", "price": 63_120.5, "time": 1_726_000_001_000, "currency": "USD",
    "exchange": "CCC", "quoteType": 41, "marketHours": 1, "changePercent": 1.2,
    "dayVolume": 28_000_000_000, "vol_24hr": 28_000_000_000,
    "volAllCurrencies": 28_000_000_000, "fromcurrency": "BTC", "lastMarket": "CoinMarketCap",
    "circulatingSupply": 19_750_000.0, "marketcap": 1.246e12, "cmcRank": 1,
}
OPTION = {
    "id": "AAPL240920C00230000", "price": 1.85, "time": 1_726_000_002_000,
    "quoteType": 20, "expireDate": 1_726_790_400, "strikePrice": 230.0,
    "underlyingSymbol": "AAPL", "openInterest": 15_320, "optionsType": 1, "miniOption": 0,
    "lastSize": 3, "bid": 1.84, "bidSize": 120, "ask": 1.86, "askSize": 95,
    "underlyingShortname": "Apple Inc.",
}
INDEX = {
    "id": "^GSPC", "price": 5_626.02, "time": 1_726_000_003_000, "exchange": "SNP",
    "quoteType": 9, "components": "500", "indices": ["^GSPC", "^DJI", "^IXIC"],
    "fiftyTwoWeekChange": 1_100.5, "fiftyTwoWeekChangePercent": 24.3,
}
PRIVATE = {
    "id": "SPACEX.PVT", "price": 185.0, "latestAmountRaised": 750_000_000.0,
    "latestFundingDate": 1_703_980_800, "latestShareClass": "Series N",
    "latestImpliedValuation": 3.5e11, "ytdReturn": 12.5, "qtdReturn": 3.1,
    "fullDayChange": 0.0, "fullDayChangePercent": 0.0,
}
EXTREMES = {
    "id": "", "price": float("nan"), "time": -(1 << 63), "quoteType": -1,
    "marketHours": (1 << 31) - 1, "dayVolume": (1 << 63) - 1, "change": float("-inf"),
    "dayHigh": -0.0, "marketcap": float("inf"), "shortName": b"\xff\xfe\x00bad utf-8",
}

# Unknown fields of every wire type, and a known field sent with another wire
# type, all of which the decoder skips.
UNKNOWN = (
    wire.encode({"id": "MSFT"})
    + wire.tag(48, 0) + wire.varint(7)
    + wire.tag(100, 1) + bytes(8)
    + wire.tag(1000, 2) + wire.varint(3) + b"xyz"
    + wire.tag(536_870_911, 5) + bytes(4)
    + wire.tag(2, 0) + wire.varint(1)
    + wire.encode({"price": 410.0})
)

# Long enough to take several wide blocks, with a mix of symbols ('/' too).
LONG = wire.encode({"id": "^LONG", "components": "".join(chr(33 + i % 90) for i in range(700)),
                    "price": 1.5})

MESSAGES = {
    "equity": wire.encode(EQUITY),
    "crypto": wire.encode(CRYPTO),
    "option": wire.encode(OPTION),
    "index": wire.encode(INDEX),
    "private": wire.encode(PRIVATE),
    "extremes": wire.encode(EXTREMES),
    "indices-17": wire.encode({"id": "^X", "indices": [f"^I{i}" for i in range(17)]}),
    "unknown-fields": UNKNOWN,
    "empty": b"",
    # The last field cut short in the middle of its value.
    "truncated": wire.encode(EQUITY)[:-3],
}


def frames() -> dict[str, bytes]:
    pb = MESSAGES["equity"]
    b64 = base64.b64encode(pb)
    out = {name: wire.envelope(data) for name, data in MESSAGES.items()}
    out |= {
        # Encoders escape '/' in JSON strings; the URL-safe alphabet; no padding.
        "escaped-slash": wire.envelope(pb).replace(b"/", b"\\/"),
        "urlsafe": b'{"type":"pricing","message":"' + base64.urlsafe_b64encode(pb) + b'"}',
        "unpadded": b'{"type":"pricing","message":"' + b64.rstrip(b"=") + b'"}',
        "message-first": b'{"message":"' + b64 + b'","type":"pricing"}',
        "spaced": b'{ "type" : "pricing" ,\n\t"message" :  "' + b64 + b'" }',
        # Quoted "message" inside other strings must not be taken for the key.
        "message-as-value": b'{"type":"message","note":"say \\"message\\":\\"x\\"",'
                            b'"message":"' + b64 + b'"}',
        "not-a-string": b'{"type":"pricing","message":123}',
        "no-message": b'{"type":"heartbeat"}',
        "unterminated": b'{"type":"pricing","message":"' + b64[:20],
        "bad-base64": b'{"type":"pricing","message":"AAPL*not=base64"}',
        # Texts many blocks long for the wide base64 paths: plain, with
        # escapes that shift the block grid, with one bad byte late on.
        "long": wire.envelope(LONG),
        "long-escaped": wire.envelope(LONG).replace(b"/", b"\\/"),
        "long-bad-late": wire.envelope(LONG)[:-40] + b"*" + wire.envelope(LONG)[-39:],
    }
    return out


TEXT, CONTINUATION, BINARY, FIN = 0, 1, 2, 4


def fragment_runs() -> dict[str, bytes]:
    env = frames()["equity"]

    def run(*parts: tuple[int, bytes]) -> bytes:
        return b"".join(bytes([head, len(p)]) + p for head, p in parts)
    return {
        "three-fragments": run((TEXT, env[:9]), (CONTINUATION, env[9:40]), (CONTINUATION | FIN, env[40:])),
        "whole-then-stray": run((TEXT | FIN, env[:200]), (CONTINUATION | FIN, b"x")),
        "interrupted": run((TEXT, env[:9]), (TEXT | FIN, env[:100])),
        "binary-skipped": run((BINARY, b"ab"), (CONTINUATION, b"cd"), (CONTINUATION | FIN, b"")),
    }


def write(directory: Path, items: dict[str, bytes], suffix: str) -> None:
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.iterdir():
        if not old.name.startswith("regression-"):
            old.unlink()
    for name, data in items.items():
        (directory / f"{name}{suffix}").write_bytes(data)


def main() -> None:
    write(CORPUS / "wire", MESSAGES, ".pb")
    write(CORPUS / "envelope", frames(), ".json")
    write(CORPUS / "fragments", fragment_runs(), ".bin")


if __name__ == "__main__":
    main()
