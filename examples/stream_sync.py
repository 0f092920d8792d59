"""Quotes in a plain script, no asyncio: the last price per symbol, every N.

    python examples/stream_sync.py --count 100 AAPL BTC-USD

Stops after --count quotes (or at Ctrl-C) and prints the last price of each
symbol and the stream's counts. A subscription added from another thread
shows that requests work from anywhere.
"""

import argparse
import itertools
import threading

import pelora


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("symbols", nargs="+")
    parser.add_argument("--count", type=int, default=100)
    parser.add_argument("--add", help="a symbol to subscribe to from another thread")
    args = parser.parse_args()

    last: dict[str, float | None] = {}
    quotes = pelora.stream(args.symbols)  # bound before a Ctrl-C can land
    try:
        with quotes:
            if args.add:
                symbol = args.add
                threading.Thread(target=lambda: quotes.subscribe([symbol]).result(10)).start()
            # islice, not a counted `break`: on CPython 3.14 a Ctrl-C that lands on
            # the jump back of a loop whose body ends in `if ...: break` escapes
            # the `try` and the `with` around it (python/cpython#130279 shows the
            # same fault in a `while` loop).
            for quote in itertools.islice(quotes, args.count):
                last[quote.get("id", "?")] = quote.get("price")
    except KeyboardInterrupt:  # Ctrl-C: the stream has already closed in order
        pass
    for symbol, price in sorted(last.items()):
        print(symbol, price)
    print(quotes.stats)


if __name__ == "__main__":
    main()
