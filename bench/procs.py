"""What the soaks share: their common options, what they read about
processes, and a free port for their feed child."""

from __future__ import annotations

import argparse
import socket
from pathlib import Path


def add_soak_options(ap: argparse.ArgumentParser) -> None:
    """The sampling and seed options, and the hidden ones of the feed child
    (the same script, run with --feed)."""
    ap.add_argument("--sample-every", type=float, default=5.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--feed", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--tls-dir", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--log", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, default=0, help=argparse.SUPPRESS)


def proc_status(pid: int | str = "self") -> dict[str, int]:
    """VmRSS (KiB) and Threads of a process, from /proc."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                out[key] = int(value.split()[0])
    return out


def free_port() -> int:
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
