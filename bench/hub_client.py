"""The client side of bench/hub.py, in a process of its own.

    python -m bench.hub_client CASE CONSUMERS EACH UNIVERSE WINDOW

CONSUMERS consumers of EACH symbols each, taken from UNIVERSE synthetic
symbols so that they overlap (consumer i starts at i * UNIVERSE / CONSUMERS
and wraps), each read by a task of its own with ``async for`` on one
asyncio loop, against wss://$PELORA_FEED_HOST:

hub      one ``pelora.Hub`` (guest of the loop), a ``hub.stream()`` per consumer.
streams  a ``pelora.stream()`` per consumer (guests of the same loop).

Prints one line per phase, "NAME {json}":

READY    before anything is opened: this process's RSS.
FIRST    every consumer has had a quote: the seconds since the start, the RSS.
CPU      over WINDOW seconds of steady streaming: this process's CPU seconds
         (process time, every thread), the quotes delivered to the consumers
         and those their buffers dropped.
"""

from __future__ import annotations

import asyncio
import contextlib
import sys
import time
from collections.abc import AsyncIterator

import pelora
from pelora.hub import HubStream

from .connections_client import POLL, rss_kib, say, symbols


def consumer_symbols(consumers: int, each: int, universe: int) -> list[list[str]]:
    """Consumer i's symbols: EACH consecutive ones from i * UNIVERSE /
    CONSUMERS, wrapping, so every symbol has EACH * CONSUMERS / UNIVERSE
    consumers."""
    names = symbols(universe)
    step = universe // consumers
    return [[names[(i * step + j) % universe] for j in range(each)] for i in range(consumers)]


async def count(quotes: AsyncIterator[object], counts: list[int], i: int) -> None:
    async for _ in quotes:
        counts[i] += 1


@contextlib.asynccontextmanager
async def open_case(case: str, wanted: list[list[str]]) -> AsyncIterator[list[pelora.Stream] | list[HubStream]]:
    if case == "hub":
        async with pelora.Hub() as hub:
            consumers = [hub.stream(s) for s in wanted]
            try:
                yield consumers
            finally:
                for consumer in consumers:
                    consumer.close()
    else:
        async with contextlib.AsyncExitStack() as stack:
            yield [await stack.enter_async_context(pelora.stream(s)) for s in wanted]


async def run(case: str, n: int, each: int, universe: int, window: float) -> None:
    wanted = consumer_symbols(n, each, universe)
    counts = [0] * n
    say("READY", rss_kib=rss_kib())
    start = time.monotonic()
    async with open_case(case, wanted) as consumers:
        tasks = [asyncio.create_task(count(c, counts, i)) for i, c in enumerate(consumers)]
        while not all(counts):
            await asyncio.sleep(POLL)
        say("FIRST", first_quote_s=round(time.monotonic() - start, 3), rss_kib=rss_kib())

        await asyncio.sleep(2.0)  # the snapshots' burst is over
        delivered0, cpu0, t0 = sum(counts), time.process_time(), time.monotonic()
        dropped0 = sum(c.stats.dropped for c in consumers)
        await asyncio.sleep(window)
        say("CPU", cpu_s=round(time.process_time() - cpu0, 4),
            delivered=sum(counts) - delivered0,
            dropped=sum(c.stats.dropped for c in consumers) - dropped0,
            seconds=round(time.monotonic() - t0, 3))
        for task in tasks:
            task.cancel()


def main() -> None:
    case, n, each, universe, window = sys.argv[1:6]
    asyncio.run(run(case, int(n), int(each), int(universe), float(window)))


if __name__ == "__main__":
    main()
