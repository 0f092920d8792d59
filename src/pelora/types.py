"""Types of what the client hands to user code: the quote dict and the callbacks.

Plain runtime objects, so user code can import them without a
``TYPE_CHECKING`` guard; ``pelora/pelora.pyi`` uses them for the extension.
The field list mirrors ``pelora.wire.FIELDS`` (a test keeps the two equal).
"""

from __future__ import annotations

from collections.abc import Callable, Coroutine
from typing import Any, TypedDict


class Quote(TypedDict, total=False):
    """One quote update: only the fields the feed sent, in this order."""

    id: str
    price: float
    time: int
    currency: str
    exchange: str
    quoteType: int
    marketHours: int
    changePercent: float
    dayVolume: int
    dayHigh: float
    dayLow: float
    change: float
    shortName: str
    expireDate: int
    openPrice: float
    previousClose: float
    strikePrice: float
    underlyingSymbol: str
    openInterest: int
    optionsType: int
    miniOption: int
    lastSize: int
    bid: float
    bidSize: int
    ask: float
    askSize: int
    priceHint: int
    vol_24hr: int
    volAllCurrencies: int
    fromcurrency: str
    lastMarket: str
    circulatingSupply: float
    marketcap: float
    components: str
    indices: list[str]
    cmcRank: int
    underlyingShortname: str
    fiftyTwoWeekChange: float
    fiftyTwoWeekChangePercent: float
    latestAmountRaised: float
    latestFundingDate: int
    latestShareClass: str
    latestImpliedValuation: float
    ytdReturn: float
    qtdReturn: float
    fullDayChange: float
    fullDayChangePercent: float


# The client calls a callback with one argument. A plain function that
# returns None has done its work; anything else goes to the loop's
# create_task, so it must be a coroutine: an ``async def``.
type MessageCallback = Callable[[Quote], Coroutine[Any, Any, object] | None]
"""Receives each quote."""

type ErrorCallback = Callable[[Exception], Coroutine[Any, Any, object] | None]
"""Receives each frame that could not be decoded, as a ValueError or MemoryError."""

type StatusCallback = Callable[[str], Coroutine[Any, Any, object] | None]
"""Told "Socket opened." or "Socket closed."."""
