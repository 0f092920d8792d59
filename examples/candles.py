"""Candles in pandas, notebook style: live quotes, bars of an interval, a
DataFrame.

    python examples/candles.py [--interval 10s] [--seconds 30] AAPL MSFT BTC-USD

Each ``# %%`` cell runs on its own in Jupyter, VS Code or any editor that
knows the marker; as a script it runs top to bottom, and Ctrl-C ends the
collection early with the bars made so far. Needs pandas
(``pip install pandas``).
"""

# %% Settings: edit them in a notebook; as a script the command line sets them.
import argparse
import sys
import threading
import time
from typing import Any

import pelora
from pelora import bars

symbols = ["AAPL", "MSFT", "BTC-USD"]
interval = "10s"
seconds = 30.0

if __name__ == "__main__" and "ipykernel" not in sys.modules:
    parser = argparse.ArgumentParser()
    parser.add_argument("symbols", nargs="*", default=symbols)
    parser.add_argument("--interval", default=interval)
    parser.add_argument("--seconds", type=float, default=seconds)
    args = parser.parse_args()
    try:
        bars.parse_interval(args.interval)
    except ValueError as error:
        parser.error(str(error))
    symbols, interval, seconds = args.symbols, args.interval, args.seconds

# %% Collect: `seconds` of quotes into bars (the plain `for` works in a notebook too).
candles = bars.Bars(interval)  # a bad interval is a ValueError here, before any connection
# The clock starts now: a quote from an older interval (the snapshot the feed
# sends for a closed market, days old) counts as late instead of making a bar.
candles.advance(time.time() - bars.DEFAULT_DELAY)
collected: list[bars.Bar] = []
with pelora.stream(symbols) as quotes:
    # close() works from any thread: the iteration below then ends.
    timer = threading.Timer(seconds, quotes.close)
    timer.start()
    try:
        for quote in quotes:
            collected.extend(candles.add(quote))
    except KeyboardInterrupt:  # Ctrl-C: the stream has closed in order; keep what came
        pass
    finally:
        timer.cancel()
collected.extend(candles.flush())  # the open bars, though their intervals have not ended
print(f"{len(collected)} bars, {candles.late} late quotes left out", file=sys.stderr)

# %% The bars as a DataFrame: a row per bar, `start` in UTC.
frame: Any = bars.to_pandas(collected)
print(frame.to_string(index=False))

# %% One column of closes per symbol, a row per interval.
closes: Any = frame.pivot(index="start", columns="symbol", values="close")
print(closes.pct_change().mul(100).round(4).to_string())
