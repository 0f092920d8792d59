"""A program that reads quotes through one pelora.Hub, run as a child by the
tests: ``hub_child.py FORM SYMBOL...``, one connection per symbol. It prints
"ready" once it has a quote of every symbol. FORM "thread" (``with``, the hub
on its own thread) and "async" (``async with`` under asyncio.run) then read
on until a signal ends the program. "open" leaves the main thread with the hub
open; "open-reader" also leaves a non-daemon thread that, once the main
thread has returned, takes 20 quotes of one more symbol (on a connection of
its own), prints "received 20" and ends."""

import asyncio
import sys
import threading
import time

import pelora

form, symbols = sys.argv[1], sys.argv[2:]
EXTRA = "NVDA"
OPTIONS = {"canary": None, "symbols_per_connection": 1}


def all_seen(quote, seen: set[str]) -> bool:
    """Notes ``quote``'s symbol; True (once "ready" is printed) at the first
    quote that completes the set."""
    if len(seen) == len(symbols):
        return False
    seen.add(quote["id"])
    if len(seen) < len(symbols):
        return False
    print("ready", flush=True)
    return True


def read(quotes, until_ready: bool) -> None:
    """Reads until the end; ``until_ready``: until every symbol has come."""
    seen: set[str] = set()
    for quote in quotes:
        if all_seen(quote, seen) and until_ready:
            return


async def read_async() -> None:
    async with pelora.Hub(**OPTIONS) as hub, hub.stream(symbols) as quotes:
        seen: set[str] = set()
        async for quote in quotes:
            all_seen(quote, seen)


if form == "thread":
    with pelora.Hub(**OPTIONS) as hub, hub.stream(symbols) as quotes:
        read(quotes, until_ready=False)
elif form == "async":
    asyncio.run(read_async())
else:
    hub = pelora.Hub(**OPTIONS).start()
    quotes = hub.stream(symbols)
    read(quotes, until_ready=True)
    if form == "open-reader":
        def read_on() -> None:
            while threading.main_thread().is_alive():
                time.sleep(0.01)
            # The interpreter's exit has begun: the hub still opens connections.
            with hub.stream([EXTRA]) as extra:
                n = 0
                for _ in extra:
                    n += 1
                    if n == 20:
                        break
            print("received", n, flush=True)

        threading.Thread(target=read_on, name="reader").start()
