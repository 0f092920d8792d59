"""The reader of the two collectors' stream: each symbol's quote count, last
price and the collector (shard) it came from, after --count quotes or Ctrl-C.

    python examples/redis/reader.py --count 100 redis://127.0.0.1:6379/0 AAPL MSFT BTC-USD

The symbols are the collectors' list, only to name each one's shard; the
reader itself takes every quote of the stream. Needs the ``redis`` extra.
"""

import argparse
import asyncio
import sys

from pelora.connections import shard
from pelora.consume import quotes
from pelora.sinks import SinkError

SHARDS = 2  # collectors.sh starts two


async def read(url: str, count: int, from_start: bool,
               seen: dict[str, tuple[int, float | None]]) -> None:
    """Fills ``seen``, symbol -> (quotes read, last price), over ``count`` quotes."""
    read = 0
    async for quote in quotes(url, from_start=from_start):
        symbol = str(quote.get("id"))
        seen[symbol] = (seen.get(symbol, (0, None))[0] + 1, quote.get("price"))
        read += 1
        if read >= count:
            break


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("url")
    parser.add_argument("symbols", nargs="*", help="the collectors' symbol list")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--from-start", action="store_true",
                        help="from the oldest entry the stream keeps, not from now on")
    args = parser.parse_args()
    shard_of = {symbol: k for k in range(1, SHARDS + 1)
                for symbol in shard(args.symbols, k, SHARDS)}
    seen: dict[str, tuple[int, float | None]] = {}
    status = 0
    try:
        asyncio.run(read(args.url, args.count, args.from_start, seen))
    except SinkError as error:  # Redis unreachable, or it refused the login
        print(f"reader: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # the counts so far are still shown
        status = 130
    for symbol, (n, price) in sorted(seen.items()):
        print(f"{symbol:10} shard {shard_of.get(symbol, '?')}  {n:6} quotes  last {price}")
    return status


if __name__ == "__main__":
    sys.exit(main())
