"""A program that streams quotes through pelora.stream(), run as a child by
the tests: ``stream_child.py FORM COUNT SYMBOL...``. FORM "async" runs under
asyncio.run with a host task of its own beside the stream (a stand-in for a
web service); "sync" is a plain loop. It prints "ready" at the first quote,
leaves the block after COUNT quotes (0: runs until a signal), and on the way
out prints whether the host task still runs and which threads are left.
With SIGNAL_STREAM_THREAD=NAME it sends that signal, after the first quote,
to a thread other than the main one (the stream's worker where there is
one). "thread" and "thread-unclosed" read in a non-daemon thread: it takes one
quote, lets the main thread return, prints "main returned" once it has,
subscribes one more symbol, then takes COUNT more and prints "received N"
(with SIGNAL_STREAM_THREAD, it first sends itself that signal); "thread-unclosed"
leaves its stream open for the exit to close."""

import asyncio
import os
import signal
import sys
import threading
import time

import pelora

form, count, symbols = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
STREAM_THREAD_SIGNAL = os.environ.get("SIGNAL_STREAM_THREAD")
LEFT_OPEN: list[pelora.Stream] = []  # held open to the end: the exit closes them


def ready() -> None:
    print("ready", flush=True)
    if STREAM_THREAD_SIGNAL:
        # The sync form's worker thread; the async form runs on this
        # program's loop and has none, so an idle thread of the program's own.
        target = next((t for t in threading.enumerate() if t.name == "pelora-stream"), None)
        if target is None:
            target = threading.Thread(target=threading.Event().wait, name="bystander", daemon=True)
            target.start()
        signum = signal.Signals[STREAM_THREAD_SIGNAL]

        def send() -> None:
            time.sleep(0.3)  # the main thread waits for the next quote by now
            signal.pthread_kill(target.ident, signum)
        threading.Thread(target=send, daemon=True).start()


async def main() -> None:
    ticks = 0

    async def host_task() -> None:
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1

    # With a signal to send, no host task: nothing but the signal wakes the loop.
    host = asyncio.create_task(host_task() if not STREAM_THREAD_SIGNAL else asyncio.sleep(0))
    n = 0
    async with pelora.stream(symbols) as quotes:
        async for _ in quotes:
            n += 1
            if n == 1:
                ready()
            if n == count:
                break
    before = ticks
    await asyncio.sleep(0.2)
    print("host task running:", not host.done() and ticks > before, flush=True)
    host.cancel()


def sync_main() -> None:
    n = 0
    with pelora.stream(symbols) as quotes:
        for _ in quotes:
            n += 1
            if n == 1:
                ready()
            if n == count:
                break


def read_in_thread() -> None:
    first = threading.Event()

    def consume() -> None:
        quotes = pelora.stream(symbols).start()
        n = 0
        for _ in quotes:
            if not first.is_set():
                first.set()
                while threading.main_thread().is_alive():
                    time.sleep(0.01)
                print("main returned", flush=True)
                if STREAM_THREAD_SIGNAL:  # lands here, not on the waiting main thread
                    signal.pthread_kill(threading.get_ident(), signal.Signals[STREAM_THREAD_SIGNAL])
                quotes.subscribe(["MSFT"]).result(timeout=10)  # the loop still makes calls
                print("subscribed", flush=True)
                continue
            n += 1
            if n == count:
                break
        print("received", n, flush=True)
        if form == "thread":
            quotes.close()
        else:
            LEFT_OPEN.append(quotes)

    threading.Thread(target=consume, name="consumer").start()
    first.wait()
    print("ready", flush=True)


try:
    if form == "async":
        asyncio.run(main())
    elif form == "sync":
        sync_main()
    else:
        read_in_thread()
finally:
    print("threads:", ",".join(t.name for t in threading.enumerate()), flush=True)
