"""Quotes in an asyncio.run program, beside a task of the program's own.

    python examples/stream_async.py AAPL BTC-USD

Prints one line per quote until Ctrl-C; the stream then closes in order and
the program ends quietly. The stream's client runs on a loop of its own, so
this program's loop and its other tasks are never touched.
"""

import asyncio
import sys

import pelora


async def heartbeat() -> None:
    # Stands in for the rest of an application (a web server, a UI).
    while True:
        await asyncio.sleep(1)
        print("(still here)", file=sys.stderr, flush=True)


async def main(symbols: list[str]) -> None:
    beat = asyncio.create_task(heartbeat())
    async with pelora.stream(symbols) as quotes:
        async for quote in quotes:
            print(quote.get("id"), quote.get("price"), flush=True)
    beat.cancel()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:] or ["AAPL"]))
    except KeyboardInterrupt:  # Ctrl-C: the stream has already closed in order
        pass
