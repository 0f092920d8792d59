"""A guest client inside a program that owns its loop with asyncio.run, for
tests that need a whole process: exit status, stderr, real signals.

    python tests/support/guest_child.py once|until-cancelled [--sigterm-cancels]

once: connect, take one quote, close, wait until closed, exit.
until-cancelled: connect and wait until the main task is cancelled (Ctrl-C
under asyncio.run, or SIGTERM with --sigterm-cancels, which registers
loop.add_signal_handler(SIGTERM, main.cancel)); the client is closed in the
main task's finally.

Markers on stdout, one a line: CONNECTED, QUOTE, MAIN CANCELLED, CLOSED, and
HOST TASK ALIVE when the program's own task outlived the client's close.
Connects to PELORA_FEED_HOST, trusting SSL_CERT_FILE.
"""

import argparse
import asyncio
import signal
import sys

from pelora.pelora import Pelora


def say(marker: str) -> None:
    print(marker, flush=True)


async def main(args: argparse.Namespace) -> None:
    loop = asyncio.get_running_loop()
    if args.sigterm_cancels:
        loop.add_signal_handler(signal.SIGTERM, asyncio.current_task().cancel)
    host_work = asyncio.create_task(asyncio.Event().wait())  # the program's own work
    quoted = asyncio.Event()
    client = Pelora(loop, guest=True)
    client.start_websocket(message_update_callback=lambda quote: quoted.set())
    await client.subscribe(["AAPL"])
    await client.IS_CONNECTED.wait()
    say("CONNECTED")
    try:
        await quoted.wait()
        say("QUOTE")
        if args.mode == "until-cancelled":
            await asyncio.Event().wait()
    except asyncio.CancelledError:
        say("MAIN CANCELLED")
        raise
    finally:
        client.close_websocket()
        await client.wait_closed()
        say("CLOSED")
        if not host_work.done():
            say("HOST TASK ALIVE")
        host_work.cancel()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["once", "until-cancelled"])
    parser.add_argument("--sigterm-cancels", action="store_true")
    ns = parser.parse_args()
    try:
        asyncio.run(main(ns))
    except asyncio.CancelledError:  # cancelled by our own SIGTERM handler: an orderly end
        sys.exit(0)
