"""End to end: every contender against the local TLS feed, each in a process
of its own (bench/e2e_client.py), side by side in one run.

    python -m bench.e2e OUT_DIR [--quick] [--rounds R] [--latency_rounds R] [--latency_quotes N]
                            [--latency_rate QPS (one rate in place of 1,000 and 10,000)] [--only NAME,NAME]

Throughput: the feed pushes frames of the mixed corpus as fast as the
contender takes them. Each round runs every contender once, in a fresh
random order; round 0 warms up (page cache, imports) and sizes each
contender's run to a few seconds.

Paced: the feed sends 1,000 and then 10,000 quotes/s, one quote a frame,
each stamped with its send time (see bench/e2e_client.py), and records what
each send cost it; the contender reports its latency and its CPU per quote.

Writes OUT_DIR/e2e.csv (one row per contender and throughput round),
OUT_DIR/latency.csv (one row per contender, rate and paced round) and
OUT_DIR/feed_send.csv (the feed's cost per stamped send, percentiles).
Contenders that cannot run here (a package missing, pelora.stream not built
yet) are listed in OUT_DIR/e2e_skipped.csv with the reason.
"""

from __future__ import annotations

import binascii
import concurrent.futures
import importlib.util
import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from pelora import wire
from pelora.feed import FeedServer, make_tls
from tests.support.feedlog import poll_until

from . import corpus, harness

CONTENDERS = ["pelora-async", "pelora-plain", "pelora-guest", "pelora-eager", "pelora-uvloop", "stream-async",
              "stream-sync", "yfinance", "stack", "floor"]
CLIENT = "bench.e2e_client"  # run as a module from the repository root
LATENCY_RATES = (1000.0, 10000.0)  # quotes per second, one quote a frame


def skipped_reason(name: str) -> str | None:
    """Why a contender cannot run in this environment, or None."""
    if name.startswith("stream-"):
        import pelora
        return None if hasattr(pelora, "stream") else "pelora.stream() is not in this build yet"
    need = {"pelora-uvloop": "uvloop", "yfinance": "yfinance", "stack": "websockets"}.get(name)
    if need and importlib.util.find_spec(need) is None:
        return f"{need} is not installed (the bench extra has it)"
    return None


def lines_of(proc: subprocess.Popen) -> queue.Queue:
    q: queue.Queue = queue.Queue()

    def pump():
        for line in proc.stdout:
            q.put(line.rstrip("\n"))
        q.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return q


def wait_line(q: queue.Queue, prefix: str, timeout: float) -> str:
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {prefix} line within {timeout:.0f}s")
        try:
            line = q.get(timeout=left)
        except queue.Empty:
            continue
        if line is None:
            raise RuntimeError(f"the client exited before {prefix}")
        if line.startswith(prefix):
            return line


class StampedQuotes:
    """Payloads whose quote carries its send time: the protobuf of each
    message is built without the "time" field once, and the field is added
    at the end at send time (fields may come in any order on the wire)."""

    def __init__(self, fields: list[dict]) -> None:
        self.bodies = [wire.encode({k: v for k, v in f.items() if k != "time"}) for f in fields]
        self.i = 0
        self.tag = wire.tag(3, 0)

    def __call__(self, stamp: int) -> bytes:
        body = self.bodies[self.i % len(self.bodies)]
        self.i += 1
        pb = body + self.tag + wire.varint((stamp << 1) ^ (stamp >> 63))  # sint64 zigzag
        return (b'{"sent":%d,"type":"pricing","message":"' % stamp
                + binascii.b2a_base64(pb, newline=False) + b'"}')


def one_run(feed: FeedServer, name: str, mode: str, n: int, env: dict, fields: list[dict],
            payloads: list[bytes], log: Path, rate: float = 0.0) -> tuple[dict, list[int]]:
    before = set(feed.connection_ids())
    with open(log, "w") as err:  # the client's own log lines, for a run that failed
        proc = subprocess.Popen([sys.executable, "-m", CLIENT, name, mode, str(n)], env=env,
                                cwd=harness.ROOT, stdout=subprocess.PIPE, stderr=err, text=True)
    costs: list[int] = []
    try:
        q = lines_of(proc)
        wait_line(q, "READY", 60)
        conn = poll_until(lambda: [c for c in feed.connection_ids() if c not in before], 10,
                          "the client's connection")[0]
        poll_until(lambda: "AAPL" in feed.subscriptions(conn), 10, "the subscription")
        if mode == "throughput":
            sent = feed.fast_push(n, payloads, conn_id=conn)
            timeout = 120 + n / 2000
        else:
            sent = feed.paced_push(n, rate, StampedQuotes(fields), conn_id=conn)
            timeout = 60 + n / rate * 2
        # The feed stops early when the connection drops; the client then has
        # a short while to report what it got.
        done = sent.result(timeout)
        result = json.loads(wait_line(q, "RESULT ", 30)[len("RESULT "):])
        if mode == "latency":
            costs = done
        proc.wait(30)
        return result, costs
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def pct(values: list[int], p: float) -> float:
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))] if s else 0.0


def main() -> None:
    args = harness.arguments(rounds=int, latency_rounds=int, latency_quotes=int, only=str,
                             latency_rate=float)
    rates = (args.latency_rate,) if args.latency_rate else LATENCY_RATES
    logs = harness.ROOT / "build" / "e2e-logs"  # a failed run's client log stays here
    logs.mkdir(parents=True, exist_ok=True)
    rounds = args.rounds or (2 if args.quick else 5)
    lat_rounds = args.latency_rounds or (1 if args.quick else 3)
    lat_n = args.latency_quotes or (2000 if args.quick else 5000)
    seconds = 1.0 if args.quick else 3.0  # a throughput run's length, about
    fields = corpus.mixed_fields()
    payloads = [wire.envelope(wire.encode(f)) for f in fields]
    rng = random.Random(2)

    names = args.only.split(",") if args.only else CONTENDERS
    skipped = {n: r for n in names if (r := skipped_reason(n))}
    live = [n for n in names if n not in skipped]
    rows, lat_rows, feed_rows = [], [], []
    sizes = {n: 20_000 for n in live}
    with tempfile.TemporaryDirectory() as tls_dir:
        context, ca = make_tls(tls_dir)
        with FeedServer(context, use_aiofastnet=True) as feed:
            env = dict(os.environ, PELORA_FEED_HOST=feed.host_port, SSL_CERT_FILE=ca)

            def run(name: str, mode: str, n: int, rate: float = 0.0) -> tuple[dict, list[int]] | None:
                log = logs / f"{name}-{mode}.log"
                try:
                    got = one_run(feed, name, mode, n, env, fields, payloads, log, rate)
                    if not log.stat().st_size:
                        log.unlink()
                    return got
                except (TimeoutError, RuntimeError, concurrent.futures.TimeoutError) as e:
                    skipped[name] = f"failed in the {mode} run: {e} (log: build/e2e-logs/{log.name})"
                    live.remove(name)
                    print(f"  e2e {name}: {skipped[name]}", flush=True)
                    return None

            for r in range(rounds + 1):
                order = live[:]
                rng.shuffle(order)
                for name in order:
                    got = run(name, "throughput", sizes[name] if r else 5_000)
                    if got is None:
                        continue
                    res = got[0]
                    if not r:  # size the runs from the warm-up's rate
                        sizes[name] = int(min(400_000, max(20_000, res["qps"] * seconds)))
                        continue
                    rows.append(dict(client=name, round=r, quotes=res["quotes"], qps=round(res["qps"]),
                                     cpu_us_per_quote=round(res["cpu_us_per_quote"], 3),
                                     maxrss_kib=res["maxrss_kib"], gc_gen0=res["gc_gen0"],
                                     gc_all=res["gc_all"], gc_seconds=round(res["gc_seconds"], 5),
                                     cpu_seconds=round(res["cpu_seconds"], 4)))
                    print(f"  e2e round {r} {name:14} {res['qps']:10,.0f} quotes/s "
                          f"{res['cpu_us_per_quote']:7.2f} CPU us/quote  RSS {res['maxrss_kib'] / 1024:6.1f} MiB",
                          flush=True)
            for r in range(1, lat_rounds + 1):
                for rate in rates:
                    order = live[:]
                    rng.shuffle(order)
                    for name in order:
                        # As many quotes at 10,000/s as at 1,000/s would be a
                        # tenth of the run: ten times as many, for as long.
                        got = run(name, "latency", int(lat_n * rate / rates[0]), rate)
                        if got is None:
                            continue
                        res, costs = got
                        lat_rows.append(dict(client=name, round=r, rate=int(rate), quotes=res["quotes"],
                                             **{k: round(res[k], 1) for k in
                                                ("min_us", "p50_us", "p99_us", "p999_us", "max_us")},
                                             cpu_us_per_quote=round(res["cpu_us_per_quote"], 3),
                                             maxrss_kib=res["maxrss_kib"]))
                        feed_rows.append(dict(client=name, round=r, rate=int(rate), sends=len(costs),
                                              p50_us=round(pct(costs, 0.5) / 1e3, 1),
                                              p99_us=round(pct(costs, 0.99) / 1e3, 1),
                                              max_us=round(max(costs, default=0) / 1e3, 1)))
                        print(f"  paced {rate:6.0f}/s round {r} {name:14} CPU {res['cpu_us_per_quote']:6.1f} us/quote "
                              f"p50 {res['p50_us']:8.1f} p99 {res['p99_us']:8.1f} "
                              f"p99.9 {res['p999_us']:8.1f} max {res['max_us']:8.1f} us; feed send p50 "
                              f"{feed_rows[-1]['p50_us']} us", flush=True)
    for path, data in (("e2e.csv", rows), ("latency.csv", lat_rows), ("feed_send.csv", feed_rows)):
        if data:
            harness.write_csv(args.out / path, data)
    harness.write_csv(args.out / "e2e_skipped.csv",
                      [dict(client=k, reason=v) for k, v in skipped.items()] or [dict(client="", reason="")])


if __name__ == "__main__":
    main()
