"""The messages the benchmarks decode: realistic quotes of each kind, and the
sweeps of the growth curves. Everything is deterministic (fixed seeds)."""

from __future__ import annotations

import random
from typing import Any

from pelora import wire
from pelora.feed import SyntheticQuotes

# Which fields each kind of quote carries in regular hours.
KINDS: dict[str, tuple[list[str], tuple[str, ...]]] = {
    "equity": (["AAPL", "MSFT", "NVDA", "AMZN"],
               ("id", "price", "time", "currency", "exchange", "quoteType", "marketHours",
                "changePercent", "dayVolume", "change", "priceHint", "lastSize")),
    "crypto": (["BTC-USD", "ETH-USD", "SOL-USD", "DOGE-USD"],
               ("id", "price", "time", "currency", "exchange", "quoteType", "marketHours",
                "changePercent", "dayVolume", "change", "shortName", "priceHint", "vol_24hr",
                "volAllCurrencies", "fromcurrency", "lastMarket", "circulatingSupply",
                "marketcap")),
    "option": (["AAPL260116C00230000", "SPY260320P00550000", "NVDA260618C00140000",
                "TSLA261218P00300000"],
               ("id", "price", "time", "currency", "exchange", "quoteType", "marketHours",
                "changePercent", "dayVolume", "dayHigh", "dayLow", "change", "expireDate",
                "openPrice", "previousClose", "strikePrice", "underlyingSymbol",
                "openInterest", "optionsType", "priceHint")),
    # An equity that also names the indices it belongs to.
    "indices": (["AAPL", "MSFT", "JPM", "KO"],
                ("id", "price", "time", "currency", "exchange", "quoteType", "marketHours",
                 "changePercent", "dayVolume", "change", "priceHint", "lastSize", "indices")),
}
INDICES = ["^GSPC", "^DJI", "^NDX", "^RUI"]
PER_KIND = 64  # distinct messages of each kind, cycled
T0 = 1_766_070_000.0


def _quotes(symbols: list[str], names: tuple[str, ...], count: int, seed: int) -> list[dict[str, Any]]:
    source = SyntheticQuotes(seed)
    out = []
    for i in range(count):
        q = dict(source.quote(symbols[i % len(symbols)], T0 + i * 0.25))
        q["indices"] = INDICES
        out.append({name: q[name] for name in names})
    return out


def kind_fields(kind: str, count: int = PER_KIND, seed: int = 7) -> list[dict[str, Any]]:
    symbols, names = KINDS[kind]
    return _quotes(symbols, names, count, seed)


def mixed_fields(count: int = PER_KIND, seed: int = 7) -> list[dict[str, Any]]:
    """Every kind in turn: a stream with all of them."""
    per = [kind_fields(k, count, seed) for k in KINDS]
    return [per[i % len(per)][i // len(per)] for i in range(count)]


def symbols_fields(n_symbols: int, count: int = 200, seed: int = 11) -> list[dict[str, Any]]:
    """Equity quotes cycling over ``n_symbols`` symbols."""
    symbols = [f"SYM{i:03d}" for i in range(n_symbols)]
    return _quotes(symbols, KINDS["equity"][1], count, seed)


def _value(name: str, kind: str, rng: random.Random) -> Any:
    if kind == wire.STRING:
        return {"id": "AAPL", "currency": "USD", "exchange": "NMS"}.get(name, f"{name[:6]}-{rng.randint(0, 99)}")
    if kind == wire.STRINGS:
        return INDICES
    if kind in (wire.FLOAT, wire.DOUBLE):
        return round(rng.uniform(1, 1000), 2)
    if name == "time" or name.endswith("Date"):
        return 1_766_070_000_000 + rng.randint(0, 10**6)
    if kind == wire.INT32:
        return rng.randint(0, 100)
    return rng.randint(0, 50_000_000)


def field_sweep(k: int, count: int = 32, seed: int = 3) -> list[dict[str, Any]]:
    """Messages with the first ``k`` fields present (id first)."""
    rng = random.Random(seed * 100 + k)
    return [{name: _value(name, kind, rng) for _, name, kind in wire.FIELDS[:k]} for _ in range(count)]


def size_sweep(length: int, count: int = 32, seed: int = 5) -> list[dict[str, Any]]:
    """A short quote whose "components" string is ``length`` bytes of ASCII."""
    rng = random.Random(seed)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ,^-."
    return [{"id": "^GSPC", "price": rng.uniform(5000, 6000), "time": 1_766_070_000_000 + i,
             "components": "".join(rng.choice(alphabet) for _ in range(length))}
            for i in range(count)]


FIELD_COUNTS = [1, 2, 3, 4, 6, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 47]
SIZES = [0, 64, 256, 1024, 4096, 16384]
