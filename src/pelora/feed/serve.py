"""Running the local feed for ``python -m pelora.feed``: certificates, the
server, the start-up lines, and serving until Ctrl-C or SIGTERM."""

from __future__ import annotations

import signal
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from ..recording import Recorded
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


def serve(options: FeedOptions, prog: str) -> int:
    """Serve until interrupted; the exit status (1: could not start)."""
    rate, rates, recording = options.rate, options.rates, options.recording
    hosts = list(dict.fromkeys((options.host, *DEFAULT_HOSTS)))
    try:
        context, ca_pem = make_tls(options.tls_dir, hosts)
    except ModuleNotFoundError as error:
        print(f"{prog}: {error}", file=sys.stderr)
        return 1
    # SIGTERM ends the feed the way Ctrl-C does, closing the connections.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        feed = FeedServer(context, options.host, options.port).start()
    except OSError as error:
        print(f"{prog}: cannot listen on {options.host}:{options.port}: {error.strerror or error}",
              file=sys.stderr)
        return 1
    with feed:
        replay = None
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
        exports = f"export SSL_CERT_FILE={ca_pem}\nexport PELORA_FEED_HOST={feed.host_port}\n"
        if options.env_file is not None:
            write_atomic(options.env_file, exports.encode())
        print(f"pelora feed on {feed.url}: {what}\n"
              f"Point a client at it with:\n"
              + "".join(f"  {line}\n" for line in exports.splitlines()) +
              f"(SSL_CERT_FILE replaces the system CA bundle for that process.)\n"
              f"Ctrl-C stops.", flush=True)
        try:
            if replay is not None:
                played = replay.result()
                print(f"replay done: {played} frames played", flush=True)
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
    return 0
