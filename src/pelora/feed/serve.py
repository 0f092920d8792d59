"""Running the local feed for ``python -m pelora.feed``: certificates, the
server, the start-up lines, and serving until Ctrl-C or SIGTERM."""

from __future__ import annotations

import signal
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from ..cli.common import INTERRUPTED, die_by
from ..recording import Recorded
from .live import LiveSettings
from .server import FeedServer
from .synthetic import SyntheticQuotes
from .tls import DEFAULT_HOSTS, make_tls, write_atomic


@dataclass(frozen=True)
class FeedOptions:
    """What the command line asked for; ``recording`` is the replay's
    frames, read from ``replay_path`` (None: synthetic quotes)."""
    host: str
    port: int
    tls_dir: Path
    env_file: Path | None
    rate: float
    rates: dict[str, float]
    seed: int | None
    replay_path: Path | None
    recording: list[Recorded] | None
    speed: float
    max_gap: float
    loop: bool
    live: LiveSettings
    silence_every: float | None


def _serve_forever() -> None:
    """Sleep until interrupted; the feed serves on its own thread."""
    while True:
        time.sleep(3600)


def _live_switches(feed: FeedServer) -> None:
    """SIGUSR1 closes the market of the types that close, or opens it;
    SIGUSR2 silences one open connection."""
    def toggle_market(signum: int, frame: object) -> None:
        closed = feed.market.state("equity") == "closed"
        feed.market.set("open" if closed else "closed")
        print(f"market {'open' if closed else 'closed'}", flush=True)

    def silence_one(signum: int, frame: object) -> None:
        conn_id = feed.silence_random_connection()
        print(f"connection {conn_id} silent" if conn_id is not None
              else "no connection to silence", flush=True)

    signal.signal(signal.SIGUSR1, toggle_market)
    signal.signal(signal.SIGUSR2, silence_one)


def serve(options: FeedOptions, prog: str) -> int:
    """Serve until interrupted; the exit status (1: could not start; 2: an
    option that cannot be used: a --host no certificate can name, a --tls-dir
    or an --env-file that cannot be written)."""
    rate, rates, recording = options.rate, options.rates, options.recording
    hosts = list(dict.fromkeys((options.host, *DEFAULT_HOSTS)))
    try:
        context, ca_pem = make_tls(options.tls_dir, hosts)
    except ModuleNotFoundError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
    except UnicodeError as error:  # the IDNA encoding of a name no certificate can hold
        print(f"{prog}: --host: no certificate can name {options.host!r}: {error}",
              file=sys.stderr)
        return 2
    except OSError as error:
        print(f"{prog}: --tls-dir: cannot keep the local CA in {options.tls_dir}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 2
    # SIGTERM stops the feed the way Ctrl-C does, closing the connections;
    # then the process ends by the signal that stopped it.
    stopped_by: list[int] = []

    def stop(signum: int, frame: object) -> None:
        stopped_by.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        feed = FeedServer(context, options.host, options.port, live=options.live).start()
    except OSError as error:
        print(f"{prog}: cannot listen on {options.host}:{options.port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    with feed:
        replay = None
        _live_switches(feed)
        if options.silence_every is not None:
            feed.start_random_silence(options.silence_every)
        if recording is None:
            feed.start_stream(rate, SyntheticQuotes(options.seed), rates=rates)
            what = f"synthetic quotes, {rate:g}/s per subscribed symbol" + "".join(
                f", {s} {r:g}/s" for s, r in rates.items())
        else:
            replay = feed.start_replay(recording, options.speed, max_gap=options.max_gap,
                                       repeat=options.loop)
            texts = sum(r.kind == "text" for r in recording)
            what = (f"replay of {options.replay_path} ({texts} frames, {options.speed:g}x"
                    f"{', looping' if options.loop else ''}) once a client subscribes")
        cap = options.live.symbols_per_connection
        what += (f"; at most {cap} symbols per connection" if cap else "; no symbol cap") + \
            f", market {options.live.market}"
        exports = f"export SSL_CERT_FILE={ca_pem}\nexport PELORA_FEED_HOST={feed.host_port}\n"
        if options.env_file is not None:
            try:
                write_atomic(options.env_file, exports.encode())
            except OSError as error:
                print(f"{prog}: --env-file: cannot write {options.env_file}: "
                      f"{error.strerror or error}", file=sys.stderr)
                return 2
        print(f"pelora feed on {feed.url}: {what}\n"
              f"Point a client at it with:\n"
              + "".join(f"  {line}\n" for line in exports.splitlines()) +
              f"(SSL_CERT_FILE replaces the system CA bundle for that process.)\n"
              f"Ctrl-C stops.", flush=True)
        try:
            if replay is not None:
                played = replay.result()
                print(f"replay done: {played} frames played", flush=True)
            _serve_forever()
        except KeyboardInterrupt:
            stopped_by.append(signal.SIGINT)
    if stopped_by[0] == signal.SIGTERM:
        die_by(signal.SIGTERM)
    return INTERRUPTED
