"""A long run of one client against a local feed that keeps failing.

    python -m bench.soak [--seconds 1800] [--out DIR]      (make soak)

The feed runs in a child process: it numbers a steady stream of quotes per
symbol (the market ticks whether anyone listens or not), sends each to the
connections subscribed to it, drops every connection every 30 s and stops
and restarts its server every 5 minutes (down for a few seconds: connections
are refused). This process runs the client with its default settings on the
main thread, a thread that unsubscribes and resubscribes symbols through the
client's thread-safe requests, and a sampler of RSS, descriptors and threads.

At the end every quote the feed sent is matched to what the client got by
(symbol, sequence number): lost quotes must all lie in a disconnection window
(sent shortly before a drop or a stop), duplicates and corrupted quotes must
be zero. Writes DIR/soak.json (summary), DIR/soak-samples.csv and
DIR/soak.png; exits 1 if a check failed.
"""

from __future__ import annotations

import argparse
import asyncio
import bisect
import csv
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path
from typing import Any

from bench.procs import add_soak_options, free_port, proc_status
from pelora.feed import FeedServer, make_tls
from pelora.feed.numbered import is_intact, numbered_fields, sequence

STEADY = ["AAPL", "MSFT", "SPY"]   # subscribed all the time
CHURNED = ["TSLA", "BTC-USD"]      # unsubscribed and resubscribed by the traffic thread
# A quote sent this long before its connection was cut may be lost with it:
# it was still in a socket buffer or on the wire.
IN_FLIGHT = 1.0


# --- the feed (child process) ------------------------------------------------

def run_feed(args: argparse.Namespace) -> None:
    context, _ = make_tls(args.tls_dir, ["127.0.0.1"])
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    lock = threading.Lock()
    feed: FeedServer | None = FeedServer(context, "127.0.0.1", args.port).start()
    log = open(args.log, "w", buffering=1 << 20)
    print(f"PORT {feed.port}", flush=True)
    port = feed.port

    def restarts() -> None:
        nonlocal feed
        # Half a drop period out of step with the drops, so the two never coincide.
        wait = args.restart_every + args.drop_every / 2
        while not stop.wait(wait):
            wait = args.restart_every
            with lock:
                assert feed is not None
                log.write(f"down {time.monotonic():.4f}\n")
                feed.stop()
                feed = None
            if stop.wait(args.down_for):
                return
            with lock:
                feed = FeedServer(context, "127.0.0.1", port).start()
                log.write(f"up {time.monotonic():.4f}\n")

    threading.Thread(target=restarts, daemon=True).start()
    symbols = STEADY + CHURNED
    seq = dict.fromkeys(symbols, 0)
    interval = 1.0 / args.rate
    start = next_tick = time.monotonic()
    next_drop = start + args.drop_every
    while not stop.is_set():
        now = time.monotonic()
        if now < next_tick:
            stop.wait(next_tick - now)
            continue
        next_tick += interval
        with lock:
            for symbol in symbols:
                seq[symbol] += 1
                sent = feed.push(numbered_fields(symbol, seq[symbol], args.padding), symbol) \
                    if feed is not None else 0
                log.write(f"q {time.monotonic():.4f} {symbol} {seq[symbol]} {sent}\n")
            if feed is not None and now >= next_drop:
                if dropped := feed.drop():
                    log.write(f"drop {time.monotonic():.4f} {dropped}\n")
        if now >= next_drop:
            next_drop += args.drop_every
    with lock:
        if feed is not None:
            feed.stop()
    log.close()


# --- the client (this process) -------------------------------------------------

class Recorder:
    """What the client's callbacks saw, and the process's resources over time."""

    def __init__(self, padding: int, path: Path) -> None:
        self.padding = padding
        # To a file, not a list: what the soak keeps must not show in its RSS.
        self.path = path
        self._out = open(path, "w", buffering=1 << 20)
        self.count = 0
        self.corrupted = 0
        self.errors: list[str] = []
        self.opens: list[float] = []
        self.closes: list[float] = []
        self.samples: list[dict[str, float]] = []

    async def on_msg(self, quote: dict[str, Any]) -> None:
        if is_intact(quote, self.padding):
            self._out.write(f"{time.monotonic():.4f} {quote['id']} {sequence(quote)}\n")
            self.count += 1
        else:
            self.corrupted += 1

    async def on_err(self, error: Any) -> None:
        self.errors.append(repr(error))

    async def on_open(self, _: Any) -> None:
        self.opens.append(time.monotonic())

    async def on_close(self, _: Any) -> None:
        self.closes.append(time.monotonic())

    def sample(self, t0: float) -> None:
        status = proc_status()
        self.samples.append({"t": time.monotonic() - t0, "rss_mib": status["VmRSS"] / 1024,
                             "fds": len(os.listdir("/proc/self/fd")),
                             "threads": status["Threads"], "received": self.count})

    def received(self) -> list[tuple[float, str, int]]:
        """(arrival time, symbol, sequence number) of every intact quote."""
        self._out.flush()
        with open(self.path) as f:
            return [(float(t), s, int(n)) for t, s, n in (line.split() for line in f)]


def churn(client: Any, stop: threading.Event, period: float, rng: random.Random,
          actions: list[tuple[float, str, str]]) -> None:
    """From a thread of its own: every ``period`` s one churned symbol
    unsubscribed, or subscribed back, each request on a loop of this thread."""
    subscribed = set(CHURNED)
    while not stop.wait(period):
        symbol = rng.choice(CHURNED)
        action = "unsubscribe" if symbol in subscribed else "subscribe"
        asyncio.run(getattr(client, action)([symbol]))
        subscribed ^= {symbol}
        actions.append((time.monotonic(), action, symbol))


def run_client(args: argparse.Namespace) -> int:
    from pelora.pelora import Pelora  # after SSL_CERT_FILE and PELORA_FEED_HOST are set

    scratch = Path(tempfile.mkdtemp(prefix="pelora-soak-"))
    tls_dir = scratch / "tls"
    _, ca_pem = make_tls(tls_dir)
    log_path = scratch / "feed.log"  # every quote the feed made, a line each
    args.out.mkdir(parents=True, exist_ok=True)
    feed = subprocess.Popen(
        [sys.executable, "-m", "bench.soak", "--feed", "--tls-dir", str(tls_dir), "--log", str(log_path),
         "--rate", str(args.rate), "--padding", str(args.padding),
         "--drop-every", str(args.drop_every), "--restart-every", str(args.restart_every),
         "--down-for", str(args.down_for), "--port", str(free_port())],
        stdout=subprocess.PIPE, text=True)
    line = feed.stdout.readline()
    if not line.startswith("PORT "):
        feed.kill()
        raise SystemExit(f"soak: the feed did not start: {line!r}")
    os.environ["SSL_CERT_FILE"] = ca_pem
    os.environ["PELORA_FEED_HOST"] = f"127.0.0.1:{line.split()[1]}"

    rec = Recorder(args.padding, scratch / "received.log")
    loop = asyncio.new_event_loop()
    client = Pelora(loop)
    client.start_websocket(rec.on_msg, rec.on_err, rec.on_open, rec.on_close)
    loop.create_task(client.subscribe(STEADY + CHURNED))
    stop = threading.Event()
    actions: list[tuple[float, str, str]] = []
    t0 = time.monotonic()

    def sampler() -> None:
        while not stop.wait(args.sample_every):
            loop.call_soon_threadsafe(rec.sample, t0)

    threads = [threading.Thread(target=churn, args=(client, stop, args.churn_every,
                                                    random.Random(args.seed), actions)),
               threading.Thread(target=sampler)]
    for t in threads:
        t.start()
    loop.call_soon(rec.sample, t0)
    loop.call_later(args.seconds, client.close_websocket)
    print(f"soak: {args.seconds:g}s, {args.rate:g} quotes/s for each of "
          f"{len(STEADY + CHURNED)} symbols; results in {args.out}", flush=True)
    try:
        loop.run_forever()  # the client's shutdown stops it
    finally:
        stop.set()
        for t in threads:
            t.join(30)
        loop.close()
        feed.send_signal(signal.SIGTERM)
        feed.wait(30)
    received = rec.received()
    summary = analyse(log_path, received, rec, actions, t0)
    shutil.rmtree(scratch)
    summary["seconds"] = args.seconds
    summary["settings"] = {k: (str(v) if isinstance(v, Path) else v) for k, v in vars(args).items()}
    (args.out / "soak.json").write_text(json.dumps(summary, indent=2) + "\n")
    with open(args.out / "soak-samples.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rec.samples[0]))
        writer.writeheader()
        writer.writerows(rec.samples)
    plot(args.out / "soak.png", received, rec.samples, summary, t0)
    print(json.dumps({k: v for k, v in summary.items() if k != "settings"}, indent=2))
    return 0 if summary["ok"] else 1


def analyse(log_path: Path, received: list[tuple[float, str, int]], rec: Recorder, actions: list[tuple[float, str, str]],
            t0: float) -> dict[str, Any]:
    quotes: list[tuple[float, str, int, int]] = []
    cuts: list[tuple[float, str]] = []   # (time, "drop" | "down")
    ups: list[float] = []
    with open(log_path) as f:
        for line in f:
            kind, t, *rest = line.split()
            if kind == "q":
                quotes.append((float(t), rest[0], int(rest[1]), int(rest[2])))
            elif kind in ("drop", "down"):
                cuts.append((float(t), kind))
            elif kind == "up":
                ups.append(float(t))
    got = Counter((symbol, seq) for _, symbol, seq in received)
    sent = {(s, n): t for t, s, n, conns in quotes if conns}
    cut_times = sorted(t for t, _ in cuts)

    def in_window(t: float) -> bool:
        i = bisect.bisect_left(cut_times, t)
        return i < len(cut_times) and cut_times[i] - t <= IN_FLIGHT

    lost = [(key, t) for key, t in sent.items() if key not in got]
    lost_outside = [(key, round(t - t0, 3)) for key, t in lost if not in_window(t)]
    # Reconnect time: from each cut (a drop, or the server coming back after
    # a stop) to the client's next open callback.
    def next_open(t: float) -> float | None:
        return next((o - t for o in rec.opens if o > t), None)
    drop_reconnects = [d for t, k in cuts if k == "drop" if (d := next_open(t)) is not None]
    restart_reconnects = [d for t in ups if (d := next_open(t)) is not None]
    first, last = rec.samples[1] if len(rec.samples) > 1 else rec.samples[0], rec.samples[-1]
    summary: dict[str, Any] = {
        "quotes_generated": len(quotes),
        "quotes_sent": len(sent),
        "quotes_not_sent": {
            "steady symbols (no connection)": sum(1 for _, s, _, c in quotes if not c and s in STEADY),
            "churned symbols (unsubscribed or no connection)":
                sum(1 for _, s, _, c in quotes if not c and s not in STEADY)},
        "quotes_received": len(received),
        "lost_in_disconnection_windows": len(lost) - len(lost_outside),
        "lost_outside_windows": len(lost_outside),
        "lost_outside_examples": lost_outside[:10],
        "duplicates": sum(n - 1 for n in got.values() if n > 1),
        "received_never_sent": sum(1 for key in got if key not in sent),
        "corrupted": rec.corrupted,
        "error_callbacks": len(rec.errors),
        "drops": sum(1 for _, k in cuts if k == "drop"),
        "restarts": len(ups),
        "connections_opened": len(rec.opens),
        "subscription_changes": len(actions),
        "reconnect_after_drop_s": _spread(drop_reconnects),
        "reconnect_after_restart_s": _spread(restart_reconnects),
        "rss_mib": {"first": first["rss_mib"], "last": last["rss_mib"],
                    "max": max(s["rss_mib"] for s in rec.samples)},
        "fds": {"first": first["fds"], "last": last["fds"],
                "max": max(s["fds"] for s in rec.samples)},
        "threads": {"first": first["threads"], "last": last["threads"],
                    "max": max(s["threads"] for s in rec.samples)},
        "cuts": [(round(t - t0, 2), k) for t, k in cuts],
    }
    summary["ok"] = (summary["lost_outside_windows"] == 0 and summary["duplicates"] == 0
                     and summary["received_never_sent"] == 0 and summary["corrupted"] == 0)
    return summary


def _spread(values: list[float]) -> dict[str, float] | None:
    if not values:
        return None
    ordered = sorted(values)
    return {"n": len(ordered), "min": round(ordered[0], 3),
            "median": round(ordered[len(ordered) // 2], 3), "max": round(ordered[-1], 3)}


def plot(path: Path, received: list[tuple[float, str, int]], samples: list[dict[str, float]],
         summary: dict[str, Any], t0: float) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = [s["t"] / 60 for s in samples]
    fig, axes = plt.subplots(4, 1, figsize=(9, 9), sharex=True)
    for ax, key, label in ((axes[0], "rss_mib", "RSS (MiB)"), (axes[1], "fds", "descriptors"),
                           (axes[2], "threads", "threads")):
        ax.plot(t, [s[key] for s in samples], lw=1.2)
        ax.set_ylabel(label)
        ax.set_ylim(bottom=0)
    per_second = Counter(int(r[0] - t0) for r in received)
    seconds = range(int(samples[-1]["t"]) + 1)
    axes[3].plot([s / 60 for s in seconds], [per_second.get(s, 0) for s in seconds], lw=0.6)
    axes[3].set_ylabel("quotes/s received")
    axes[3].set_xlabel("minutes")
    for when, kind in summary["cuts"]:
        for ax in axes:
            ax.axvline(when / 60, color="red" if kind == "down" else "0.8", lw=0.6, zorder=0)
    fig.suptitle(f"soak: {summary['seconds'] / 60:g} min, {summary['quotes_received']:,} quotes "
                 f"received, {summary['drops']} drops (grey), {summary['restarts']} restart(s) (red)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 1800)))
    ap.add_argument("--out", type=Path, default=Path(os.environ.get("SOAK_OUT", "bench/results")))
    ap.add_argument("--rate", type=float, default=20.0, help="quotes per second per symbol")
    ap.add_argument("--padding", type=int, default=200, help="shortName length of each quote")
    ap.add_argument("--drop-every", type=float, default=30.0)
    ap.add_argument("--restart-every", type=float, default=300.0)
    ap.add_argument("--down-for", type=float, default=3.0, help="seconds the feed stays stopped")
    ap.add_argument("--churn-every", type=float, default=2.0)
    add_soak_options(ap)
    args = ap.parse_args()
    if args.feed:
        run_feed(args)
        return 0
    return run_client(args)


if __name__ == "__main__":
    sys.exit(main())
