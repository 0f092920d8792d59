"""python -m pelora.web [options] SYMBOL...: the live page, served from one hub.

The hub's connections and the web server (uvicorn) share one loop. Ctrl-C
and SIGTERM end the open event streams, stop the server and close the
connections in order; then the run exits 130 (Ctrl-C) or dies by SIGTERM.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import importlib
import logging
import signal
import socket
from collections.abc import Generator

from ..endpoint import check_feed_host, feed_url
from ..proxy import proxy_for
from ..web.checks import page_symbols
from .common import BAD_ARGUMENTS, FAILED, INTERRUPTED, OK, OneLineParser, die_by, log_level, say

PROG = "python -m pelora.web"
DEFAULT_PORT = 8766  # next to the local feed's 8765
DEFAULT_MAX_SYMBOLS = 20
# Longest the server waits, once stopping, for requests still open.
SHUTDOWN_GRACE = 5


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = OneLineParser(
        prog=PROG,
        description="Serve a live page of the given symbols: a table of their quotes and a "
                    "chart of each one's last minutes, in any number of browser tabs over one "
                    "set of feed connections. Each tab may add symbols of its own. Needs the "
                    "web extra: pip install 'pelora[web]'. Exit status: 1 when the port "
                    "cannot be listened on (or the extra is missing), 2 for bad arguments, a "
                    "bad PELORA_FEED_HOST or a malformed proxy setting, 130 after Ctrl-C; "
                    "SIGTERM stops it in order and then kills it by that signal.",
        epilog="The feed host comes from PELORA_FEED_HOST, as for python -m pelora. The page "
               "answers only requests that name the address it is served on (and, served on a "
               "loopback address, 127.0.0.1, localhost or [::1]) from its own origin.")
    parser.add_argument("symbols", nargs="+", metavar="SYMBOL",
                        help="ticker symbols every tab starts with, e.g. AAPL BTC-USD")
    parser.add_argument("--host", default="127.0.0.1",
                        help="the address to serve on (default 127.0.0.1: this machine only)")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"the port (default {DEFAULT_PORT}; 0 picks a free one)")
    parser.add_argument("--max-symbols", type=int, default=DEFAULT_MAX_SYMBOLS, metavar="N",
                        help=f"symbols each tab may add (default {DEFAULT_MAX_SYMBOLS}; 0: none)")
    parser.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the client's and the server's log (-vv: every request too)")
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 65535:
        parser.error(f"--port must be 0..65535, not {args.port}")
    if args.max_symbols < 0:
        parser.error(f"--max-symbols must be 0 or more, not {args.max_symbols}")
    try:
        args.symbols = page_symbols(args.symbols, "SYMBOL")
    except ValueError as error:
        parser.error(str(error))
    return args


def listen(host: str, port: int) -> socket.socket:
    """A listening socket on ``host``:``port``; OSError when it cannot be had."""
    family, kind, proto, _, address = socket.getaddrinfo(
        host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    sock.setblocking(False)
    return sock


def url_host(host: str) -> str:
    """``host`` as a URL writes it (an IPv6 address in brackets)."""
    return f"[{host}]" if ":" in host else host


async def serve(args: argparse.Namespace, sock: socket.socket) -> int | None:
    """Serves until a signal; the signal that ended it (None: the server
    stopped by itself)."""
    import uvicorn

    from .. import Hub
    from ..web.app import LivePage
    from ..web.checks import served_hosts

    class Server(uvicorn.Server):
        @contextlib.contextmanager
        def capture_signals(self) -> Generator[None]:
            # The signals are the run's: it closes the streams and the
            # connections before it exits or dies by one.
            yield

    loop = asyncio.get_running_loop()
    port = sock.getsockname()[1]
    caught: list[int] = []
    async with Hub() as hub:
        page = LivePage(hub, args.symbols, hosts=served_hosts(args.host, port),
                        max_symbols=args.max_symbols)
        config = uvicorn.Config(page.app, lifespan="off", log_config=None,
                                log_level=log_level(args.verbose), access_log=args.verbose > 1,
                                timeout_graceful_shutdown=SHUTDOWN_GRACE)
        server = Server(config)

        def stop(signum: int) -> None:
            caught.append(signum)
            page.close()
            server.force_exit = server.should_exit  # a second signal: no more waiting
            server.should_exit = True

        for signum in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(signum, stop, signum)
        try:
            print(f"{PROG}: {', '.join(args.symbols)} on http://{url_host(args.host)}:{port}/ "
                  "(Ctrl-C stops)", flush=True)
            await server.serve(sockets=[sock])
        finally:
            for signum in (signal.SIGINT, signal.SIGTERM):
                loop.remove_signal_handler(signum)
            page.close()
    return caught[0] if caught else None


def main(argv: list[str] | None = None) -> int:
    """python -m pelora.web; returns the exit status (it dies by SIGTERM once stopped)."""
    try:
        args = parse_args(argv)
        try:
            for extra in ("starlette", "uvicorn", "websockets"):
                importlib.import_module(extra)
        except ModuleNotFoundError as error:
            say(PROG, f"the live page needs {error.name}: pip install 'pelora[web]'")
            return FAILED
        try:
            check_feed_host()
            proxy_for(feed_url())
        except ValueError as error:
            say(PROG, str(error))
            return BAD_ARGUMENTS
        try:
            sock = listen(args.host, args.port)
        except (socket.gaierror, UnicodeError) as error:  # no such name; no name at all
            say(PROG, f"--host {args.host!r}: "
                      f"{getattr(error, 'strerror', None) or 'not a host name'}")
            return BAD_ARGUMENTS
        except OSError as error:
            say(PROG, f"cannot listen on {url_host(args.host)}:{args.port}: "
                      f"{error.strerror or error}")
            return FAILED
        logging.basicConfig(level=log_level(args.verbose), format="%(name)s: %(message)s")
        with sock:
            ended_by = asyncio.run(serve(args, sock))
    except KeyboardInterrupt:
        return INTERRUPTED
    if ended_by == signal.SIGTERM:
        die_by(signal.SIGTERM)
    return INTERRUPTED if ended_by == signal.SIGINT else OK
