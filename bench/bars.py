"""Minute bars from a recording: pelora.bars against pandas resample().ohlc().

    python -m bench.bars [OUT_DIR] [--quotes N] [--symbols N]

A recording (the ``--record`` format) of N quotes over S symbols in time
order, with a new trading day half way, unchanged dayVolume with lastSize and
quotes without dayVolume among them, is written to a temporary file. Each
contender starts from that file: reading it and decoding every frame with the
client's decoder (the same work for both, also timed alone), then

- pelora: ``Bars("1m").replay(path, delay=None)``;
- pandas: a DataFrame of the quotes, the volume by the same rule as
  pelora.bars (the increase of dayVolume, lastSize where it did not move or
  is absent, a fall counted from zero, 0 for a symbol's first dayVolume),
  ``groupby(symbol).resample("1min")`` for price ``ohlc()``, the volume's
  sum and the quote count, empty minutes dropped.

Both must give the same bars (asserted), and the best of three runs of each
is kept. Writes OUT_DIR/bars.csv (default bench/results).
"""

from __future__ import annotations

import argparse
import csv
import random
import tempfile
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from pelora import wire
from pelora.bars import Bar, Bars, recorded_quotes
from pelora.recording import record_line

ROOT = Path(__file__).resolve().parent.parent
START = 1_709_280_000  # 2024-03-01 08:00 UTC
SPAN = 8 * 3600


def write_recording(path: Path, n: int, symbols: int, seed: int = 7) -> None:
    rng = random.Random(seed)
    names = [f"SYM{i:03d}" for i in range(symbols)]
    price = {s: rng.uniform(10, 500) for s in names}
    day = {s: rng.randrange(10_000, 1_000_000) for s in names}
    with open(path, "w", encoding="utf-8") as out:
        for i in range(n):
            symbol = names[rng.randrange(symbols)]
            ms = (START * 1000) + i * SPAN * 1000 // n
            if i == n // 2:  # a new trading day: every total starts again
                day = {s: rng.randrange(0, 100) for s in names}
            price[symbol] = max(1.0, price[symbol] * (1 + rng.gauss(0, 0.0005)))
            quote: dict[str, Any] = {"id": symbol, "price": price[symbol], "time": ms}
            roll = rng.random()
            if roll < 0.7:
                day[symbol] += rng.randrange(1, 500)
                quote["dayVolume"] = day[symbol]
            elif roll < 0.9:
                quote["dayVolume"] = day[symbol]
                quote["lastSize"] = rng.randrange(1, 100)
            else:
                quote["lastSize"] = rng.randrange(1, 100)
            out.write(record_line("text", wire.envelope(wire.encode(quote)), ms / 1000 + 0.05))


def decoded(path: Path) -> list[dict[str, Any]]:
    return [quote for _, quote in recorded_quotes(path) if quote is not None]


def pelora_bars(path: Path) -> list[Bar]:
    return list(Bars("1m").replay(path, delay=None))


def pandas_bars(path: Path) -> pd.DataFrame:
    frame = pd.DataFrame.from_records(decoded(path),
                                      columns=["id", "price", "time", "dayVolume", "lastSize"])
    day = frame["dayVolume"]
    before = day.groupby(frame["id"]).ffill().groupby(frame["id"]).shift()
    size = frame["lastSize"].fillna(0)
    frame["volume"] = np.select(
        [day.isna(), before.isna(), day > before, day == before],
        [size, 0, day - before, size], default=day)
    frame.index = pd.to_datetime(frame["time"], unit="ms", utc=True)
    minutes = frame.groupby("id", sort=False).resample("1min")
    out = minutes["price"].ohlc()
    out["volume"] = minutes["volume"].sum()
    out["count"] = minutes["price"].count()
    return out[out["count"] > 0]


def as_rows(frame: pd.DataFrame) -> list[tuple[Any, ...]]:
    starts = frame.index.get_level_values(1).as_unit("s").asi8
    return [(symbol, int(start), o, h, lo, c, int(v), int(n))
            for (symbol, _), start, o, h, lo, c, v, n in zip(
                frame.index, starts, frame["open"], frame["high"], frame["low"], frame["close"],
                frame["volume"], frame["count"])]


def best_of(fn: Callable[[Path], Any], path: Path, runs: int = 3) -> tuple[float, Any]:
    best, result = float("inf"), None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn(path)
        best = min(best, time.perf_counter() - t)
    return best, result


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.bars")
    parser.add_argument("out", nargs="?", default=str(ROOT / "bench" / "results"))
    parser.add_argument("--quotes", type=int, default=500_000)
    parser.add_argument("--symbols", type=int, default=50)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "recording.jsonl"
        write_recording(path, args.quotes, args.symbols)
        decode_s, quotes = best_of(decoded, path)
        ours_s, ours = best_of(pelora_bars, path)
        theirs_s, theirs = best_of(pandas_bars, path)
    assert len(quotes) == args.quotes
    mine = sorted((b.symbol, b.start, b.open, b.high, b.low, b.close, b.volume, b.quotes)
                  for b in ours)
    assert mine == sorted(as_rows(theirs)), "pelora.bars and pandas disagree"
    rows = [("read and decode the recording (both include it)", decode_s),
            ("pelora.bars: Bars.replay", ours_s),
            ("pandas: resample().ohlc() and the volume rule", theirs_s)]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "bars.csv", "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f)
        writer.writerow(["what", "seconds", "quotes_per_s", "quotes", "bars"])
        for what, seconds in rows:
            writer.writerow([what, f"{seconds:.3f}", round(args.quotes / seconds), args.quotes,
                             len(ours)])
    for what, seconds in rows:
        print(f"{what:52} {seconds:8.3f} s  {args.quotes / seconds:12,.0f} quotes/s")
    print(f"{len(ours)} bars, the same from both; pelora.bars beyond decoding: "
          f"{ours_s - decode_s:.3f} s, pandas: {theirs_s - decode_s:.3f} s")


if __name__ == "__main__":
    main()
