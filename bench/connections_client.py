"""The client side of bench/connections.py, in a process of its own.

    python -m bench.connections_client SYMBOLS CANARY STAGGER WINDOW RESTART

Spreads SYMBOLS synthetic symbols over ``pelora.Connections`` on one loop
(CANARY "-" for none, connections opened one every STAGGER seconds) against
wss://$PELORA_FEED_HOST, and prints one line per phase, "NAME {json}":

READY    before anything is opened: this process's RSS.
FIRST    every symbol has had a quote: the seconds since the start (and until
         every connection was open), the connections, the RSS.
CPU      over WINDOW seconds of steady streaming: this process's CPU seconds
         (process time, every thread) and the quotes handed to on_quote.
RESTART  (RESTART 1 only) after the driver has dropped every connection and
         written "served WALL" on stdin (WALL: the time.time() at which the
         feed serves again): the seconds from WALL until every connection
         has had a quote again.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import time

from pelora import Connections

POLL = 0.05  # seconds between two looks at the status


def symbols(n: int) -> list[str]:
    """``n`` symbols the local feed quotes as equities."""
    return [f"T{i:05d}" for i in range(n)]


def rss_kib() -> int:
    """The resident set now (not the peak: what the connections hold)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def say(name: str, **values: object) -> None:
    print(f"{name} {json.dumps(values)}", flush=True)


class Counter:
    """on_quote: counts, and nothing else, so that the figures are the layer's."""

    __slots__ = ("quotes",)

    def __init__(self) -> None:
        self.quotes = 0

    def __call__(self, quote: object) -> None:
        self.quotes += 1


async def every_connection_quoted_since(conns: Connections, since: float) -> None:
    """Returns once each connection has had a quote of one of its symbols
    at or after ``since`` (time.time())."""
    while True:
        latest: dict[int, float] = {}
        for s in conns.status().values():
            if s.last_quote is not None and s.last_quote > latest.get(s.connection, 0.0):
                latest[s.connection] = s.last_quote
        if len(latest) == conns.stats.connections and min(latest.values()) >= since:
            return
        await asyncio.sleep(POLL)


async def connected_at(conns: Connections) -> float:
    """When every connection is open (time.monotonic())."""
    await conns.wait_connected(None)
    return time.monotonic()


async def run(n: int, canary: str | None, stagger: float, window: float, restart: bool) -> None:
    loop = asyncio.get_running_loop()
    names = symbols(n)
    count = Counter()
    say("READY", rss_kib=rss_kib())
    start = time.monotonic()
    async with Connections(names, canary=canary, connect_stagger=stagger,
                           on_quote=count) as conns:
        connected = asyncio.create_task(connected_at(conns))
        while not all(s.quotes for s in conns.status().values()):
            await asyncio.sleep(POLL)
        first = time.monotonic() - start
        say("FIRST", first_quote_s=round(first, 3),
            connected_s=round(await connected - start, 3),
            connections=conns.stats.connections, rss_kib=rss_kib())

        await asyncio.sleep(2.0)  # the snapshots' burst is over
        quotes0, cpu0, t0 = count.quotes, time.process_time(), time.monotonic()
        await asyncio.sleep(window)
        say("CPU", cpu_s=round(time.process_time() - cpu0, 4), quotes=count.quotes - quotes0,
            seconds=round(time.monotonic() - t0, 3))

        if restart:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            served = float(line.split()[1])
            await every_connection_quoted_since(conns, served)
            say("RESTART", streaming_again_s=round(time.time() - served, 3),
                opened=conns.stats.opened)


def main() -> None:
    n, canary, stagger, window, restart = sys.argv[1:6]
    asyncio.run(run(int(n), None if canary == "-" else canary, float(stagger), float(window),
                    restart == "1"))


if __name__ == "__main__":
    main()
