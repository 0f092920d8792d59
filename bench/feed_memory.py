"""The local feed's memory over a long run with clients coming and going.

    python -m bench.feed_memory [--seconds 600] [--per-second 10] [--out bench/results]

Runs ``python -m pelora.feed`` as a child process, opens ``--per-second``
WebSocket connections a second, each subscribing a few symbols, reading
quotes for about a second and closing, and samples the feed's RSS every few
seconds. Writes OUT/feed_memory.csv (seconds, connections so far, RSS) and
prints the figures: start, peak, end, the RSS at each minute and its trend
(MB a minute) after the first minute.
"""

from __future__ import annotations

import argparse
import asyncio
import csv
import os
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import orjson
from websockets.asyncio.client import connect

SYMBOLS = [f"SYM{i}" for i in range(200)] + ["AAPL", "MSFT", "BTC-USD", "^GSPC", "SPY"]
SAMPLE_EVERY = 5.0
WARM_UP = 60.0  # seconds before the trend is measured: pools and caches fill


def trend(samples: list[tuple[float, int, int]], after: float) -> float | None:
    """The least-squares slope of RSS, in KB a minute, over the samples
    taken after ``after`` seconds (None with fewer than two)."""
    points = [(t / 60, r) for t, _, r in samples if t >= after]
    if len(points) < 2:
        return None
    mean_t = sum(t for t, _ in points) / len(points)
    mean_r = sum(r for _, r in points) / len(points)
    spread = sum((t - mean_t) ** 2 for t, _ in points)
    return sum((t - mean_t) * (r - mean_r) for t, r in points) / spread if spread else None


def rss_kb(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


async def one_client(url: str, rng: random.Random, stats: dict[str, int]) -> None:
    try:
        async with connect(url, ping_interval=None, open_timeout=10) as ws:
            await ws.send(orjson.dumps({"subscribe": rng.sample(SYMBOLS, 5)}).decode())
            deadline = time.monotonic() + rng.uniform(0.5, 1.5)
            while (left := deadline - time.monotonic()) > 0:
                try:
                    await asyncio.wait_for(ws.recv(), left)
                    stats["quotes"] += 1
                except TimeoutError:
                    break
        stats["closed"] += 1
    except Exception:
        stats["failed"] += 1


async def churn(url: str, seconds: float, per_second: float, pid: int,
                samples: list[tuple[float, int, int]]) -> dict[str, int]:
    rng = random.Random(1)
    stats = {"opened": 0, "closed": 0, "failed": 0, "quotes": 0}
    tasks: set[asyncio.Task[None]] = set()
    start = time.monotonic()
    next_sample = start
    while (now := time.monotonic()) - start < seconds:
        if now >= next_sample:
            samples.append((round(now - start, 1), stats["opened"], rss_kb(pid)))
            print(*samples[-1], flush=True)
            next_sample += SAMPLE_EVERY
        task = asyncio.create_task(one_client(url, rng, stats))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        stats["opened"] += 1
        await asyncio.sleep(max(0.0, start + stats["opened"] / per_second - time.monotonic()))
    await asyncio.gather(*tasks)
    await asyncio.sleep(1)
    samples.append((round(time.monotonic() - start, 1), stats["opened"], rss_kb(pid)))
    return stats


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m bench.feed_memory")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--per-second", type=float, default=10)
    parser.add_argument("--rate", type=float, default=50, help="quotes/s per symbol")
    parser.add_argument("--out", type=Path, default=Path(__file__).parent / "results")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        env_file = Path(scratch) / "feed.env"
        feed = subprocess.Popen(
            [sys.executable, "-m", "pelora.feed", "--port", "0", "--rate", str(args.rate),
             "--tls-dir", scratch, "--env-file", str(env_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30
            while not env_file.exists():
                if feed.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit(f"the feed did not start: {feed.stderr.read()}")
                time.sleep(0.05)
            exports = dict(line.removeprefix("export ").split("=", 1)
                           for line in env_file.read_text().splitlines())
            os.environ["SSL_CERT_FILE"] = exports["SSL_CERT_FILE"]
            url = f"wss://{exports['PELORA_FEED_HOST']}/?version=2"
            samples: list[tuple[float, int, int]] = []
            stats = asyncio.run(churn(url, args.seconds, args.per_second, feed.pid, samples))
        finally:
            feed.terminate()
            feed.wait(30)

    args.out.mkdir(parents=True, exist_ok=True)
    out = args.out / "feed_memory.csv"
    with open(out, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["seconds", "connections", "rss_kb"])
        writer.writerows(samples)
    rss = [r for _, _, r in samples]
    print(f"{stats['opened']} connections ({stats['closed']} closed cleanly, "
          f"{stats['failed']} failed), {stats['quotes']} quotes read")
    print(f"feed RSS: start {rss[0] / 1024:.1f} MB, peak {max(rss) / 1024:.1f} MB, "
          f"end {rss[-1] / 1024:.1f} MB")
    minutes = [r for t, _, r in samples if t > 0 and t % 60 < SAMPLE_EVERY]
    print("at each minute (MB): " + ", ".join(f"{r / 1024:.1f}" for r in minutes))
    slope = trend(samples, WARM_UP)
    if slope is not None:
        print(f"trend after the first {WARM_UP:g} s: {slope / 1024:+.2f} MB a minute")
    print(f"samples: {out}")


if __name__ == "__main__":
    main()
