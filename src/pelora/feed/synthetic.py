"""Synthetic quotes: a random walk per symbol, with the fields its quote type has."""

from __future__ import annotations

import math
import random
import re
import time
import zlib
from dataclasses import dataclass
from typing import Any


QUOTE_TYPES = {"equity": 8, "index": 9, "option": 13, "etf": 20, "crypto": 41}
PRE_MARKET, REGULAR_MARKET, POST_MARKET = 0, 1, 2
"""The ``marketHours`` values of the sessions."""
_OPTION = re.compile(r"([A-Z.]{1,6})(\d{2})(\d{2})(\d{2})([CP])(\d{8})")
_CRYPTO = re.compile(r"([A-Z0-9]{2,10})-([A-Z]{3})")
_ETFS = frozenset({"SPY", "QQQ", "IWM", "DIA", "VTI", "VOO", "GLD", "TLT", "XLF", "EEM"})


def classify(symbol: str) -> str:
    """The quote type a symbol looks like: equity, etf, index, crypto or option."""
    if symbol.startswith("^"):
        return "index"
    if _OPTION.fullmatch(symbol):
        return "option"
    if _CRYPTO.fullmatch(symbol):
        return "crypto"
    return "etf" if symbol in _ETFS else "equity"


def _parts(pattern: re.Pattern[str], symbol: str) -> tuple[str, ...]:
    # The parts of a symbol that classify() has matched with this pattern.
    match = pattern.fullmatch(symbol)
    if match is None:
        raise ValueError(f"{symbol!r} does not match {pattern.pattern}")
    return match.groups()


@dataclass
class _Walk:
    kind: str
    previous_close: float
    open: float
    price: float
    high: float
    low: float
    volume: int
    price_hint: int
    supply: float = 0.0       # crypto: coins in circulation
    open_interest: int = 0    # options


def _price_hint(price: float) -> int:
    """Decimals worth showing: 2 down to a dollar, then more (8 at most)."""
    return 2 if price >= 1 else min(8, 3 - math.floor(math.log10(price)))


class SyntheticQuotes:
    """Random-walk quotes whose fields fit each symbol's quote type.

    Each symbol starts from values that depend on the symbol only (so runs
    look alike): a previous close, an opening gap, a day's volume so far and,
    for crypto, a supply that gives a market cap of the right order.
    """

    def __init__(self, seed: int | None = None) -> None:
        self._rng = random.Random(seed)
        self._walks: dict[str, _Walk] = {}

    def _start(self, symbol: str) -> _Walk:
        kind = classify(symbol)
        base = random.Random(zlib.crc32(symbol.encode()))
        supply = 0.0
        if kind == "crypto":
            coin = symbol.split("-")[0]
            if coin == "BTC":
                price, supply = base.uniform(30_000, 90_000), base.uniform(19.5e6, 19.99e6)
            elif coin == "ETH":
                price, supply = base.uniform(1_500, 4_500), base.uniform(119e6, 121e6)
            else:
                price = 10 ** base.uniform(-5, 3)
                supply = 10 ** base.uniform(8, 11) / price
        elif kind == "index":
            price = base.uniform(1_000, 40_000)
        elif kind == "option":
            price = base.uniform(0.5, 30)
        else:
            price = base.uniform(10, 600)
        opening = price * math.exp(base.gauss(0.0, 0.006))
        if kind in ("equity", "etf"):
            volume = base.randint(200_000, 30_000_000)
        elif kind == "option":
            volume = base.randint(0, 2_000)
        elif kind == "crypto":
            volume = int(supply * price * base.uniform(0.01, 0.06))  # in quote currency
        else:
            volume = 0
        return _Walk(kind, price, opening, opening, opening, opening, volume,
                     _price_hint(price), supply, base.randint(100, 50_000))

    def quote(self, symbol: str, now: float) -> dict[str, Any]:
        w = self._walks.get(symbol) or self._walks.setdefault(symbol, self._start(symbol))
        rng = self._rng
        w.price = max(1e-8, w.price * math.exp(rng.gauss(0.0, 0.0008)))
        w.high, w.low = max(w.high, w.price), min(w.low, w.price)
        change = w.price - w.previous_close
        q: dict[str, Any] = {
            "id": symbol, "price": w.price, "time": int(now * 1000),
            "quoteType": QUOTE_TYPES[w.kind], "marketHours": REGULAR_MARKET,
            "changePercent": change / w.previous_close * 100, "dayHigh": w.high,
            "dayLow": w.low, "change": change, "openPrice": w.open,
            "previousClose": w.previous_close, "priceHint": w.price_hint,
        }
        spread = w.price * (0.02 if w.kind == "option" else 0.0005)
        if w.kind in ("equity", "etf"):
            size = rng.randint(1, 500)
            w.volume += size
            q.update(currency="USD", exchange="NMS" if w.kind == "equity" else "PCX",
                     shortName=f"{symbol} {'Inc.' if w.kind == 'equity' else 'ETF'}",
                     dayVolume=w.volume, lastSize=size, bid=w.price - spread,
                     bidSize=rng.randint(1, 40) * 100, ask=w.price + spread,
                     askSize=rng.randint(1, 40) * 100)
        elif w.kind == "index":
            q.update(currency="USD", exchange="SNP", shortName=symbol[1:])
        elif w.kind == "crypto":
            coin, currency = _parts(_CRYPTO, symbol)
            w.volume += int(w.price * rng.uniform(0.001, 2.0))
            q.update(currency=currency, exchange="CCC", shortName=f"{coin} {currency}",
                     fromcurrency=coin, lastMarket="CoinMarketCap", dayVolume=w.volume,
                     vol_24hr=w.volume, volAllCurrencies=w.volume,
                     circulatingSupply=w.supply, marketcap=w.supply * w.price)
        else:
            under, yy, mm, dd, right, strike = _parts(_OPTION, symbol)
            expiry = time.mktime((2000 + int(yy), int(mm), int(dd), 16, 0, 0, 0, 0, -1))
            size = rng.randint(1, 20)
            w.volume += size
            q.update(currency="USD", exchange="OPR", shortName=symbol,
                     strikePrice=int(strike) / 1000, expireDate=int(expiry),
                     underlyingSymbol=under, openInterest=w.open_interest,
                     optionsType=0 if right == "C" else 1, dayVolume=w.volume,
                     lastSize=size, bid=max(0.0, w.price - spread), ask=w.price + spread)
        return q

