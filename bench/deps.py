"""Two faults of aiofastnet, the network layer picows uses by default when it
is installed, measured against the local feed on 127.0.0.1.

    python -m bench.deps [--attempts 300] [--linger 65]

1. TLS attempts cancelled mid-handshake (a server that takes the TCP
   connection and never answers the ClientHello; the attempt's bound runs
   out): memory and descriptors right after N attempts and ``--linger``
   seconds later, through the client and through picows.ws_connect with
   and without aiofastnet.
2. A peer that ends the connection during the TLS handshake (a FIN or a
   RST after the ClientHello): how many "--- Logging error ---" blocks
   appear on stderr, with and without it.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import gc
import io
import logging
import os
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time

import picows

from pelora.feed import FeedServer, make_tls
from tests.support.heap import heap_bytes

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib() -> float:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def heap_mib() -> float:
    """C heap in use (glibc): unlike RSS, it falls when memory is freed."""
    return heap_bytes() / 2**20


def fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def sockets() -> int:
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
    return n


class Nobody(picows.WSListener):
    pass


VARIANTS = {  # name: extra arguments of ws_connect
    "ws_connect": {"use_aiofastnet": False},
    "ws_connect+aiofastnet": {"use_aiofastnet": True},
    # The TLS handshake bounded like the whole attempt: its timer, which is
    # what keeps a cancelled attempt alive, ends with it.
    "ws_connect+aiofastnet+ssl_handshake_timeout": {"use_aiofastnet": True,
                                                    "ssl_handshake_timeout": "bound"},
    "ws_connect+ssl_handshake_timeout": {"use_aiofastnet": False, "ssl_handshake_timeout": "bound"},
}


async def ws_connect_once(url: str, context: ssl.SSLContext, bound: float, how: str) -> None:
    # The client's own parameters, plus the choice of network layer.
    extra = {k: bound if v == "bound" else v for k, v in VARIANTS[how].items()}
    attempt = picows.ws_connect(Nobody, url, ssl_context=context, websocket_handshake_timeout=4.0,
                                enable_auto_ping=True, auto_ping_idle_timeout=3,
                                auto_ping_reply_timeout=2, **extra)
    with contextlib.suppress(asyncio.TimeoutError, OSError, picows.WSError):
        await asyncio.wait_for(attempt, bound)


async def client_attempts(n: int, bound: float) -> None:
    """n attempts of a real client, each cut by connect_timeout."""
    from pelora.pelora import Pelora

    class Counted(Pelora):
        attempts = 0

        async def _sleep_backoff(self) -> None:
            self.attempts += 1
            if self.attempts >= n:
                self.close_websocket()
            await super()._sleep_backoff()

    client = Counted(asyncio.get_running_loop())
    client.connect_timeout, client.min_backoff, client.max_backoff = bound, 0.001, 0.002
    client.min_stable_secs = 60.0
    logger = logging.getLogger("pelora.pelora")
    logger.disabled = True
    task = asyncio.get_running_loop().create_task(client.start_ticker())
    with contextlib.suppress(asyncio.CancelledError):
        await task
    logger.disabled = False


def measure_cancelled(how: str, attempts: int, linger: float, url: str,
                      context: ssl.SSLContext) -> dict[str, float]:
    loop = asyncio.new_event_loop()
    bound = 0.1

    async def run() -> None:
        if how == "client":
            await client_attempts(attempts, bound)
        else:
            for _ in range(attempts):
                await ws_connect_once(url, context, bound, how)

    def state() -> tuple[float, float, int, int]:
        gc.collect()
        # Timers still due on the loop: each one keeps its callback's object alive.
        return rss_mib(), heap_mib(), len(loop._scheduled), sockets()

    before = state()
    t = time.monotonic()
    loop.run_until_complete(run())
    took = time.monotonic() - t
    after = state()
    # Let the loop run its timers while we wait.
    loop.run_until_complete(asyncio.sleep(linger))
    later = state()
    loop.close()
    return {"attempts": attempts, "seconds": round(took, 1),
            "rss_mib": round(after[0] - before[0], 1), "heap_mib": round(after[1] - before[1], 1),
            "timers": after[2] - before[2], "sockets": after[3] - before[3],
            f"rss_mib_{linger:g}s_later": round(later[0] - before[0], 1),
            f"heap_mib_{linger:g}s_later": round(later[1] - before[1], 1),
            f"timers_{linger:g}s_later": later[2] - before[2]}


class EndsDuringTls(threading.Thread):
    """Accepts, reads the ClientHello, and closes: with a FIN, or with a RST
    (SO_LINGER 0)."""

    def __init__(self, reset: bool) -> None:
        super().__init__(daemon=True)
        self.reset = reset
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def run(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.recv(4096)
            if self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()


def measure_ended(how: str, attempts: int, context: ssl.SSLContext,
                  reset: bool) -> dict[str, object]:
    server = EndsDuringTls(reset)
    server.start()
    url = f"wss://127.0.0.1:{server.port}/?version=2"
    captured = io.StringIO()
    loop = asyncio.new_event_loop()
    # An application that logs, as python -m pelora does (any handler that
    # formats the record shows it).
    handler = logging.StreamHandler(captured)
    logging.getLogger().addHandler(handler)
    with contextlib.redirect_stderr(captured):
        for _ in range(attempts):
            loop.run_until_complete(ws_connect_once(url, context, 4.0, how))
        loop.run_until_complete(asyncio.sleep(0.2))
    logging.getLogger().removeHandler(handler)
    loop.close()
    server.sock.close()
    text = captured.getvalue()
    first = text.split("--- Logging error ---")[1] if "--- Logging error ---" in text else ""
    return {"attempts": attempts, "logging_errors": text.count("--- Logging error ---"),
            "stderr_lines": text.count("\n"), "first": first[:1500]}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--attempts", type=int, default=300)
    ap.add_argument("--linger", type=float, default=65.0)
    ap.add_argument("--only", choices=["cancelled", "reset"])
    ap.add_argument("--variant", action="append", choices=[*VARIANTS, "client"],
                    help="the ways to connect to measure (default: all)")
    args = ap.parse_args()
    tls_dir = tempfile.mkdtemp(prefix="pelora-deps-")
    server_context, ca_pem = make_tls(tls_dir)
    os.environ["SSL_CERT_FILE"] = ca_pem
    context = ssl.create_default_context(cafile=ca_pem)
    if args.only != "reset":
        with FeedServer(server_context) as feed:
            feed.set_mode("stall")
            os.environ["PELORA_FEED_HOST"] = feed.host_port
            url = f"wss://{feed.host_port}/?version=2"
            for how in args.variant or [*VARIANTS, "client"]:
                print(how, "cancelled:", measure_cancelled(how, args.attempts, args.linger, url,
                                                           context), flush=True)
    if args.only != "cancelled":
        first = ""
        for how in ("ws_connect", "ws_connect+aiofastnet"):
            for reset in (False, True):
                result = measure_ended(how, 20, context, reset)
                first = first or result["first"]
                print(how, "peer ends the handshake with a", "RST:" if reset else "FIN:",
                      {k: v for k, v in result.items() if k != "first"}, flush=True)
        if first:
            print("first logging error:", first, sep="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
