"""The client's message path without a network, as picows drives it: a real
``picows.WSTransport`` over a stand-in asyncio transport, real ``WSFrame``
objects and the real ``PeloraListener`` of a client that never connects."""

from __future__ import annotations

import argparse
import asyncio
import csv
import signal
from pathlib import Path
from typing import Any

from pelora.pelora import PeloraListener
from tests.support.framepath import QuietPelora, drain, frame, make_transport  # noqa: F401  (frame: for the benchmarks)

ROOT = Path(__file__).resolve().parent.parent


class MessagePath:
    """One client and its listener on a private loop.

    ``on_msg``/``on_err`` become the client's callbacks; ``short_floats`` is
    the client's option of that name. With ``stub_loop``
    the loop's create_task is replaced by a C function that drops its
    argument, so that the message path ends at the callback's call.
    """

    def __init__(self, on_msg, on_err, *, symbols: list[str] | None = None,
                 stub_loop: Any = None, short_floats: bool = False) -> None:
        self.loop = asyncio.new_event_loop()
        self.client = QuietPelora(self.loop, short_floats=short_floats)
        # The client took over SIGINT for its loop; give it back.
        for signum in (signal.SIGINT, signal.SIGTERM):
            self.loop.remove_signal_handler(signum)
        self.client.start_websocket(message_update_callback=on_msg, error_callback=on_err)
        if symbols:
            self.loop.run_until_complete(self.client.subscribe(list(symbols)))
        drain(self.loop)
        self.transport, self.transport_underlying = make_transport(self.loop)
        self.listener = PeloraListener(self.client, self.loop)
        if stub_loop is not None:
            self.loop.create_task = stub_loop

    def close(self) -> None:
        self.loop.__dict__.pop("create_task", None)
        drain(self.loop)
        self.transport_underlying.release()
        self.loop.close()


def arguments(**options: type) -> argparse.Namespace:
    """OUT_DIR and --quick, which every benchmark takes, and a --NAME option
    of the given type per keyword; OUT_DIR is created."""
    ap = argparse.ArgumentParser()
    ap.add_argument("out", type=Path)
    ap.add_argument("--quick", action="store_true")
    for name, kind in options.items():
        ap.add_argument(f"--{name}", type=kind)
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    return args


def write_csv(path: Path, rows: list[dict]) -> None:
    """Rows of dicts with the same keys, as one CSV file with a header."""
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0]))
        w.writeheader()
        w.writerows(rows)
