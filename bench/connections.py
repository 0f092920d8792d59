"""Many connections on one loop: 10,000 symbols against one connection of 100.

    python -m bench.connections OUT_DIR [--quick] [--rounds R] [--rate QPS]
                                [--symbols N] [--window SECONDS]

The local feed (its live behaviours on: at most 100 symbols per connection)
runs on a thread of this process and streams ``--rate`` quotes a second per
subscribed symbol (default 1, the live feed's grid). Each round runs, in a
random order and each in a process of its own (bench/connections_client.py):

many  ``--symbols`` symbols (default 10,000) over ``pelora.Connections`` with
      its canary: 99 symbols and the canary per connection, 102 connections.
      After its CPU window the feed restarts: it refuses new connections,
      drops every open one, and serves again after RESTART_DOWN seconds.
one   100 symbols, no canary: one connection.

Measured: the client process's CPU per quote handed to on_quote over a
window of steady streaming (its canaries' quotes are part of the cost, not of
the count), the time until every symbol has had its first quote, the RSS the
connections added, per connection; after the restart, the time until every
connection streams again, and the most connection attempts the feed saw
begin within any one ``connect_stagger`` window (on start and after the
restart), against the one the stagger allows, and within any one second.

Writes OUT_DIR/connections.csv, one row per case and round.
"""

from __future__ import annotations

import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from pelora.feed import FeedServer, make_tls

from . import harness
from .e2e import lines_of, wait_line

CLIENT = "bench.connections_client"
CANARY = "BTC-USD"
STAGGER = 0.1  # Connections' default connect_stagger
RESTART_DOWN = 3.0  # seconds the feed refuses connections when it restarts
ALLOWED_PER_WINDOW = 1  # connection attempts the stagger lets begin in one window
# The feed sees an attempt once its TLS handshake is through, so the spacing
# it sees varies by a few ms around the stagger; over a second that evens out.
ALLOWED_PER_SECOND = round(1 / STAGGER)


class Attempts:
    """A FeedObserver that keeps when each connection attempt reached the
    feed: a WebSocket handshake, or a TCP connection turned away while it
    refuses."""

    def __init__(self) -> None:
        self.times: list[float] = []
        self.lock = threading.Lock()

    def _met(self) -> None:
        with self.lock:
            self.times.append(time.monotonic())

    def handshake(self, conn_id: int, path: str, headers: dict[str, str]) -> None:
        self._met()

    def turned_away(self) -> None:
        self._met()

    def opened(self, conn_id: int) -> None:
        pass

    def frame(self, conn_id: int, msg_type: object, payload: bytes) -> None:
        pass

    def closed(self, conn_id: int, subscriptions: frozenset[str]) -> None:
        pass

    def between(self, start: float, end: float) -> list[float]:
        with self.lock:
            return [t for t in self.times if start <= t <= end]


def most_in_window(times: list[float], window: float) -> int:
    """The largest number of ``times`` within any span shorter than ``window``."""
    times = sorted(times)
    most, first = 0, 0
    for last, t in enumerate(times):
        while t - times[first] >= window:
            first += 1
        most = max(most, last - first + 1)
    return most


def smallest_gap(times: list[float]) -> float:
    times = sorted(times)
    return min((b - a for a, b in zip(times, times[1:])), default=float("nan"))


def one_run(feed: FeedServer, attempts: Attempts, case: str, n: int, window: float,
            env: dict[str, str]) -> dict[str, object]:
    many = case == "many"
    argv = [sys.executable, "-m", CLIENT, str(n), CANARY if many else "-", str(STAGGER),
            str(window), "1" if many else "0"]
    log = harness.ROOT / "build" / f"connections-{case}.log"  # the client's log lines
    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "w") as err:
        proc = subprocess.Popen(argv, env=env, cwd=harness.ROOT, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=err, text=True)
    try:
        lines = lines_of(proc)

        def line(name: str, timeout: float) -> dict:
            return json.loads(wait_line(lines, name + " ", timeout)[len(name) + 1:])

        ready = line("READY", 60)
        began = time.monotonic()
        first = line("FIRST", 120)
        opening = attempts.between(began, time.monotonic())
        cpu = line("CPU", window + 60)
        row: dict[str, object] = dict(
            case=case, symbols=n, connections=first["connections"],
            quotes=cpu["quotes"], qps=round(cpu["quotes"] / cpu["seconds"]),
            cpu_us_per_quote=round(cpu["cpu_s"] / max(1, cpu["quotes"]) * 1e6, 3),
            first_quote_s=first["first_quote_s"], connected_s=first["connected_s"],
            rss_per_connection_kib=round((first["rss_kib"] - ready["rss_kib"])
                                         / first["connections"], 1),
            rss_kib=first["rss_kib"],
            start_most_per_window=most_in_window(opening, STAGGER),
            start_most_per_second=most_in_window(opening, 1.0),
            start_smallest_gap_ms=round(smallest_gap(opening) * 1e3, 1))
        if many:
            dropped = time.monotonic()
            feed.set_mode("refuse")
            feed.drop()
            time.sleep(RESTART_DOWN)
            feed.set_mode("serve")
            proc.stdin.write(f"served {time.time()}\n")
            proc.stdin.flush()
            again = line("RESTART", 120)
            reopening = attempts.between(dropped, time.monotonic())
            row.update(streaming_again_s=again["streaming_again_s"],
                       restart_attempts=len(reopening),
                       restart_most_per_window=most_in_window(reopening, STAGGER),
                       restart_most_per_second=most_in_window(reopening, 1.0),
                       restart_smallest_gap_ms=round(smallest_gap(reopening) * 1e3, 1))
        proc.stdin.close()
        proc.wait(60)
        return row
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main() -> None:
    args = harness.arguments(rounds=int, rate=float, symbols=int, window=float)
    rounds = args.rounds or (1 if args.quick else 3)
    rate = args.rate or 1.0
    n = args.symbols or 10_000
    window = args.window or (5.0 if args.quick else 10.0)
    rng = random.Random(3)
    attempts = Attempts()
    rows: list[dict[str, object]] = []
    with tempfile.TemporaryDirectory() as tls_dir:
        context, ca = make_tls(tls_dir)
        with FeedServer(context, use_aiofastnet=True, observer=attempts) as feed:
            feed.start_stream(rate)
            env = dict(os.environ, PELORA_FEED_HOST=feed.host_port, SSL_CERT_FILE=ca)
            for r in range(1, rounds + 1):
                cases = [("many", n), ("one", 100)]
                rng.shuffle(cases)
                for case, count in cases:
                    row = {"round": r, **one_run(feed, attempts, case, count, window, env)}
                    rows.append(row)
                    print(f"  connections round {r} {case:4} {row['connections']:4} conns "
                          f"{row['cpu_us_per_quote']:7.2f} CPU us/quote  first quotes "
                          f"{row['first_quote_s']:6.2f} s  RSS/conn "
                          f"{row['rss_per_connection_kib']:7.1f} KiB"
                          + (f"  streaming again {row['streaming_again_s']:6.2f} s, "
                             f"attempts per {STAGGER:g} s at most "
                             f"{row['restart_most_per_window']}" if case == "many" else ""),
                          flush=True)
    keys = list(dict.fromkeys(k for row in rows for k in row))
    harness.write_csv(args.out / "connections.csv",
                      [{k: row.get(k, "") for k in keys} for row in rows])
    summarise(rows)


def summarise(rows: list[dict[str, object]]) -> None:
    """Medians over the rounds, and the ratio of CPU per quote measured
    round by round."""
    by = {case: [r for r in rows if r["case"] == case] for case in ("many", "one")}
    ratios = [m["cpu_us_per_quote"] / o["cpu_us_per_quote"]
              for m, o in zip(by["many"], by["one"])]
    for case, got in by.items():
        fields = [k for k in got[0] if k not in ("round", "case")]
        print(f"{case}: " + ", ".join(
            f"{k} {statistics.median(float(r[k]) for r in got):g}" for k in fields))
    extra = [(m["rss_kib"] - o["rss_kib"]) / (m["connections"] - o["connections"])
             for m, o in zip(by["many"], by["one"])]
    print(f"CPU per quote, many / one, median of the rounds' ratios: "
          f"{statistics.median(ratios):.3f} (goal: 1.2 at most); RSS per added connection "
          f"{statistics.median(extra):.0f} KiB; attempts allowed per {STAGGER:g} s window "
          f"{ALLOWED_PER_WINDOW}, per second {ALLOWED_PER_SECOND}")


if __name__ == "__main__":
    main()
