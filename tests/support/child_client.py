"""A client run the way a real program runs it, for tests that need a whole
process: real signals, exit status, what happens after the loop stops.

    python tests/support/child_client.py run_forever|asyncio_run [--no-start] [--catch]
                                         [--custom SIG]... [--ignore SIG]...

Connects to PELORA_FEED_HOST (trusting SSL_CERT_FILE), subscribes to AAPL and
MSFT and runs until the client stops the loop. Markers on stdout, one a line,
let the parent follow along: READY, CONNECTED, SLEEPER CANCELLED,
LOOP STOPPED, MAIN CANCELLED, HANDLER <signum> <frame>, KEYBOARDINTERRUPT,
HANDLERS SIGINT=<name> SIGTERM=<name> (the handlers left at the end), EXIT.
The client's log goes to stderr.
"""

import argparse
import asyncio
import logging
import signal
import sys

from pelora.pelora import Pelora

SYMBOLS = ["AAPL", "MSFT"]


def say(marker: str) -> None:
    print(marker, flush=True)


def handler_name(signum) -> str:
    handler = signal.getsignal(signum)
    if isinstance(handler, signal.Handlers):
        return handler.name
    return getattr(handler, "__name__", repr(handler))


def on_signal(signum, frame):
    say(f"HANDLER {signum} {frame!r}")


async def on_open(msg):
    say("CONNECTED")


async def sleeper():
    # Stands for the program's own work: the client's shutdown must cancel it.
    try:
        await asyncio.Event().wait()
    except asyncio.CancelledError:
        say("SLEEPER CANCELLED")
        raise


def make_client(loop, args) -> Pelora:
    client = Pelora(loop)
    client.min_backoff = 0.05
    if not args.no_start:
        client.start_websocket(open_callback=on_open)
        loop.create_task(client.subscribe(SYMBOLS))
    loop.create_task(sleeper())
    say("READY")
    return client


def run_forever(args) -> None:
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    client = make_client(loop, args)
    try:
        loop.run_forever()
        say("LOOP STOPPED")
        # The client gives a signal back to its earlier handler in a callback
        # that runs when the loop runs again.
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    del client


def asyncio_run(args) -> None:
    async def main():
        client = make_client(asyncio.get_running_loop(), args)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            say("MAIN CANCELLED")
            raise
        del client

    asyncio.run(main())


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["run_forever", "asyncio_run"])
    parser.add_argument("--no-start", action="store_true", help="never call start_websocket")
    parser.add_argument("--catch", action="store_true", help="catch KeyboardInterrupt at the top")
    parser.add_argument("--custom", action="append", default=[], help="install on_signal for SIG first")
    parser.add_argument("--ignore", action="append", default=[], help="set SIG to SIG_IGN first")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="%(name)s %(levelname)s %(message)s")
    logging.getLogger("pelora.pelora").setLevel(logging.DEBUG)
    for name in args.custom:
        signal.signal(getattr(signal, name), on_signal)
    for name in args.ignore:
        signal.signal(getattr(signal, name), signal.SIG_IGN)

    try:
        (run_forever if args.mode == "run_forever" else asyncio_run)(args)
    except KeyboardInterrupt:
        if not args.catch:
            raise
        say("KEYBOARDINTERRUPT")
    say("HANDLERS " + " ".join(f"{name}={handler_name(getattr(signal, name))}"
                               for name in ("SIGINT", "SIGTERM")))
    say("EXIT")


if __name__ == "__main__":
    main()
