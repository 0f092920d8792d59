"""A client run the way a real program runs it, for tests that need a whole
process: real signals, exit status, what happens after the loop stops.

    python tests/support/child_client.py run_forever|asyncio_run [--no-start] [--catch]
                                         [--custom SIG]... [--ignore SIG]...
                                         [--two-clients] [--app-handler SIG] [--twice]

Connects to PELORA_FEED_HOST (trusting SSL_CERT_FILE), subscribes to AAPL and
MSFT and runs until the client stops the loop. Markers on stdout, one a line,
let the parent follow along: READY, CONNECTED, SLEEPER CANCELLED,
LOOP STOPPED, MAIN CANCELLED, HANDLER <signum> <frame>, KEYBOARDINTERRUPT,
HANDLERS SIGINT=<name> SIGTERM=<name> (the handlers left at the end), EXIT;
APP STOP <n> from the application's own loop-level handler (--app-handler,
which waits for a second call after the loop stopped), FIRST DONE after an
earlier client's run on a loop left open (--twice).
The client's log goes to stderr.
"""

import argparse
import asyncio
import logging
import signal
import sys

import pelora.pelora
from pelora.pelora import Pelora

SYMBOLS = ["AAPL", "MSFT"]
# The loop holds its tasks weakly: one waiting on a future nothing else holds
# would be collected, not cancelled by the shutdown.
TASKS: list[asyncio.Task] = []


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


class AppStop:
    """The application's own loop-level signal handler; the second call ends
    the wait that follows the loop's stop."""

    def __init__(self, loop) -> None:
        self.calls = 0
        self.second = loop.create_future()

    def __call__(self) -> None:
        self.calls += 1
        say(f"APP STOP {self.calls}")
        if self.calls == 2:
            self.second.set_result(None)


def make_client(loop, args) -> Pelora:
    if args.app_handler:
        args.app_stop = AppStop(loop)
        loop.add_signal_handler(getattr(signal, args.app_handler), args.app_stop)
    clients = []
    for _ in range(2 if args.two_clients else 1):
        client = Pelora(loop)
        client.min_backoff = 0.05
        if not args.no_start:
            client.start_websocket(open_callback=on_open)
            loop.create_task(client.subscribe(SYMBOLS))
        clients.append(client)
    TASKS.append(loop.create_task(sleeper()))
    say("READY")
    return clients[-1]


def first_run() -> None:
    """The README's recipe, once, stopped by close_websocket; the loop is
    left open (its signal registrations stay)."""
    loop = asyncio.new_event_loop()
    client = Pelora(loop)

    async def close_when_open(msg):
        client.close_websocket()

    client.start_websocket(open_callback=close_when_open)
    loop.run_forever()
    loop.run_until_complete(loop.shutdown_asyncgens())
    say("FIRST DONE")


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
        if args.app_handler:
            loop.run_until_complete(args.app_stop.second)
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
    parser.add_argument("--two-clients", action="store_true", help="two clients on one loop")
    parser.add_argument("--app-handler", help="loop.add_signal_handler(SIG, app_stop) first")
    parser.add_argument("--twice", action="store_true", help="an earlier client's run first")
    args = parser.parse_args()

    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="%(name)s %(levelname)s %(message)s")
    logging.getLogger("pelora.pelora").setLevel(logging.DEBUG)
    for name in args.custom:
        signal.signal(getattr(signal, name), on_signal)
    for name in args.ignore:
        signal.signal(getattr(signal, name), signal.SIG_IGN)

    if args.twice:
        first_run()
    try:
        (run_forever if args.mode == "run_forever" else asyncio_run)(args)
    except KeyboardInterrupt:
        if not args.catch:
            raise
        say("KEYBOARDINTERRUPT")
    # Builds that check coroutine frames: what they found, as extra markers.
    for text in getattr(pelora.pelora, "_frame_check_failures", list)():
        say("FRAME-CHECK " + text)
    say("HANDLERS " + " ".join(f"{name}={handler_name(getattr(signal, name))}"
                               for name in ("SIGINT", "SIGTERM")))
    say("EXIT")


if __name__ == "__main__":
    main()
