"""One hub for many consumers against a stream each, side by side.

    python -m bench.hub [OUT_DIR] [--quick] [--rounds R] [--window SECONDS]

The local feed (its live behaviours on: at most 100 symbols per connection)
runs on a thread of this process and streams one quote a second per
subscribed symbol, the live feed's grid. Each round runs both cases, in a
random order and each in a process of its own (bench/hub_client.py): 100
consumers of 100 symbols each out of 1,000 (every symbol has 10 consumers),
each read by an ``async for`` task on one loop,

hub      through one ``pelora.Hub``: 1,000 symbols subscribed once;
streams  through a ``pelora.stream()`` each: 100 x 100 subscriptions.

Measured: the client process's CPU per quote delivered to a consumer over a
window of steady streaming (the canaries' quotes, and in the hub case the
decode of each quote once for its 10 consumers, are part of the cost, not
of the count), quotes dropped, the time until every consumer has had a
quote, the RSS, and the process's connections: its TCP sockets to the feed,
from /proc/PID/fd and /proc/PID/net/tcp, and the connections the feed holds.

Writes OUT_DIR/hub.csv (default bench/results), one row per case and round.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from pelora.feed import FeedServer, make_tls

from . import harness
from .e2e import lines_of, wait_line

CLIENT = "bench.hub_client"
CONSUMERS, EACH, UNIVERSE = 100, 100, 1000
CASES = ("hub", "streams")


def tcp_connections_to(pid: int, port: int) -> int:
    """The established TCP connections of process ``pid`` to ``port`` on
    127.0.0.1: its socket inodes (/proc/PID/fd) matched against its network
    namespace's table (/proc/PID/net/tcp)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    remote = f"0100007F:{port:04X}"
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        return sum(1 for row in map(str.split, table)
                   if row[2] == remote and row[3] == "01" and row[9] in inodes)


def one_run(feed: FeedServer, case: str, window: float, env: dict[str, str]) -> dict[str, object]:
    argv = [sys.executable, "-m", CLIENT, case, str(CONSUMERS), str(EACH), str(UNIVERSE),
            str(window)]
    log = harness.ROOT / "build" / f"hub-{case}.log"  # the client's log lines
    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "w") as err:
        proc = subprocess.Popen(argv, env=env, cwd=harness.ROOT, stdout=subprocess.PIPE,
                                stderr=err, text=True)
    try:
        lines = lines_of(proc)

        def line(name: str, timeout: float) -> dict:
            return json.loads(wait_line(lines, name + " ", timeout)[len(name) + 1:])

        ready = line("READY", 60)
        first = line("FIRST", 120)
        # Counted during the client's CPU window, from this process.
        time.sleep(1.0)
        sockets = tcp_connections_to(proc.pid, feed.port)
        at_feed = feed.connections
        cpu = line("CPU", window + 60)
        proc.wait(60)
        return dict(case=case, consumers=CONSUMERS, symbols_each=EACH, universe=UNIVERSE,
                    connections=sockets, feed_connections=at_feed,
                    delivered=cpu["delivered"], dropped=cpu["dropped"],
                    delivered_per_s=round(cpu["delivered"] / cpu["seconds"]),
                    cpu_us_per_delivered=round(cpu["cpu_s"] / max(1, cpu["delivered"]) * 1e6, 3),
                    cpu_share=round(cpu["cpu_s"] / cpu["seconds"], 3),
                    first_quote_s=first["first_quote_s"],
                    rss_added_kib=first["rss_kib"] - ready["rss_kib"])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("out", type=Path, nargs="?", default=harness.ROOT / "bench" / "results")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--window", type=float)
    args = ap.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    rounds = args.rounds or (1 if args.quick else 3)
    window = args.window or (5.0 if args.quick else 10.0)
    rng = random.Random(5)
    rows: list[dict[str, object]] = []
    with tempfile.TemporaryDirectory() as tls_dir:
        context, ca = make_tls(tls_dir)
        with FeedServer(context, use_aiofastnet=True) as feed:
            feed.start_stream(1.0)
            env = dict(os.environ, PELORA_FEED_HOST=feed.host_port, SSL_CERT_FILE=ca)
            for r in range(1, rounds + 1):
                cases = list(CASES)
                rng.shuffle(cases)
                for case in cases:
                    row = {"round": r, **one_run(feed, case, window, env)}
                    rows.append(row)
                    print(f"  hub round {r} {case:7} {row['connections']:4} conns "
                          f"{row['delivered_per_s']:7,} delivered/s "
                          f"{row['cpu_us_per_delivered']:7.2f} CPU us/delivered "
                          f"dropped {row['dropped']}  first quotes {row['first_quote_s']:5.2f} s",
                          flush=True)
                    # The feed has seen the last client go before the next starts.
                    deadline = time.monotonic() + 30
                    while feed.connections and time.monotonic() < deadline:
                        time.sleep(0.1)
    harness.write_csv(args.out / "hub.csv", rows)
    summarise(rows)


def summarise(rows: list[dict[str, object]]) -> None:
    """Medians over the rounds, and the ratio of CPU per delivered quote
    measured round by round."""
    by = {case: [r for r in rows if r["case"] == case] for case in CASES}
    for case, got in by.items():
        fields = [k for k in got[0] if k not in ("round", "case")]
        print(f"{case}: " + ", ".join(
            f"{k} {statistics.median(float(r[k]) for r in got):g}" for k in fields))
    ratios = [h["cpu_us_per_delivered"] / s["cpu_us_per_delivered"]
              for h, s in zip(by["hub"], by["streams"])]
    print(f"CPU per delivered quote, hub / streams, median of the rounds' ratios: "
          f"{statistics.median(ratios):.3f} (rounds: {', '.join(f'{x:.3f}' for x in ratios)})")


if __name__ == "__main__":
    main()
