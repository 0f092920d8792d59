"""End to end: the local TLS feed pushes N frames as fast as one client takes
them; the client runs in a process of its own (bench/e2e_client.py).

    python -m bench.e2e OUT_DIR [--quick] [--clients a,b,...]

Rounds interleave the clients in a fresh random order. Writes
OUT_DIR/e2e.csv: frames/s delivered to the callback and the client's CPU
seconds per million frames, one row per client and round.
"""

from __future__ import annotations

import json
import os
import queue
import random
import subprocess
import sys
import tempfile
import threading
import time

from pelora import wire
from pelora.feed import FeedServer, make_tls

from . import corpus, harness

CLIENTS = ["pelora", "pelora-eager", "pelora-plain", "stack", "floor"]
CLIENT = "bench.e2e_client"  # run as a module from the repository root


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
            raise TimeoutError(f"no {prefix} line within {timeout}s")
        line = q.get(timeout=left)
        if line is None:
            raise RuntimeError(f"client exited before {prefix}")
        if line.startswith(prefix):
            return line


def one_run(feed: FeedServer, mode: str, n: int, payloads: list[bytes], env: dict) -> dict:
    before = set(feed.connection_ids())
    proc = subprocess.Popen([sys.executable, "-m", CLIENT, mode, str(n)], env=env,
                            cwd=harness.ROOT, stdout=subprocess.PIPE, text=True)
    try:
        q = lines_of(proc)
        wait_line(q, "READY", 30)
        conn = feed.wait_for(lambda: [c for c in feed.connection_ids() if c not in before], 10,
                             "the client's connection")[0]
        feed.wait_for(lambda: "AAPL" in feed.subscriptions(conn), 10, "the subscription")
        sent = feed.fast_push(n, payloads, conn_id=conn)
        result = json.loads(wait_line(q, "RESULT ", 600)[len("RESULT "):])
        assert sent.result(60) == n
        proc.wait(30)
        return result
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main() -> None:
    args = harness.arguments(frames=int, rounds=int, clients=str)
    n = args.frames or (50_000 if args.quick else 200_000)
    rounds = args.rounds or (2 if args.quick else 5)
    payloads = [wire.envelope(wire.encode(f)) for f in corpus.mixed_fields()]
    rng = random.Random(2)
    rows = []
    with tempfile.TemporaryDirectory() as tls_dir:
        context, ca = make_tls(tls_dir)
        with FeedServer(context, use_aiofastnet=True) as feed:
            env = dict(os.environ, PELORA_FEED_HOST=feed.host_port, SSL_CERT_FILE=ca)
            for r in range(rounds + 1):  # round 0 warms up (page cache, imports)
                order = args.clients.split(",") if args.clients else CLIENTS[:]
                rng.shuffle(order)
                for mode in order:
                    res = one_run(feed, mode, n if r else n // 10, payloads, env)
                    feed.clear()
                    if not r:
                        continue
                    rows.append(dict(client=mode, round=r, frames=res["frames"],
                                     fps=round(res["fps"]), cpu_s_per_mframe=round(res["cpu_s_per_mframe"], 3),
                                     seconds=round(res["seconds"], 3), maxrss_kib=res["maxrss_kib"]))
                    print(f"  e2e round {r} {mode:12} {res['fps']:10.0f} frames/s "
                          f"{res['cpu_s_per_mframe']:7.2f} CPU s/Mframe", flush=True)
    harness.write_csv(args.out / "e2e.csv", rows)


if __name__ == "__main__":
    main()
