"""Memory over a long run of the whole message path: frames through the real
listener, a task per frame on the real loop, ``async def`` callbacks.

    python -m bench.memory OUT_DIR [--quick]

One frame in a hundred is a broken envelope, so the error path runs too.
tracemalloc starts after a warm-up; RSS and the traced size are sampled as
the frames go by. Writes OUT_DIR/memory.csv.
"""

from __future__ import annotations

import array
import asyncio
import gc
import os
import time
import tracemalloc

from pelora import wire

from . import corpus, harness

CHUNK = 1000  # frames between loop runs
PAGE = os.sysconf("SC_PAGE_SIZE")


_STATM = os.open("/proc/self/statm", os.O_RDONLY)


def rss_mib() -> float:
    return int(os.pread(_STATM, 200, 0).split()[1]) * PAGE / 2**20


def main() -> None:
    args = harness.arguments()
    total, every, warm = (500_000, 100_000, 50_000) if args.quick else (5_000_000, 250_000, 200_000)

    counts = {"msg": 0, "err": 0}

    async def on_msg(msg):
        counts["msg"] += 1

    async def on_err(err):
        counts["err"] += 1

    path = harness.MessagePath(on_msg, on_err)
    payloads = [wire.envelope(wire.encode(f)) for f in corpus.mixed_fields(200)]
    bad = b'{"type":"pricing","message":"!!not base64"}'
    payloads[::100] = [bad] * len(payloads[::100])
    frames = [harness.frame(p) for p in payloads]
    chunk = [frames[i % len(frames)] for i in range(CHUNK)]
    bad_per_chunk = sum(p == bad for p in (payloads[i % len(payloads)] for i in range(CHUNK)))
    f, tr, loop = path.listener.on_ws_frame, path.transport, path.loop

    def feed(n: int) -> None:
        for _ in range(n // CHUNK):
            for fr in chunk:
                f(tr, fr)
            loop.run_until_complete(asyncio.sleep(0))

    # The samples go into arrays made in advance: the bookkeeping itself
    # must not show up as growth.
    steps = total // every
    samples = {k: array.array("d", bytes(8 * steps)) for k in ("rss", "traced", "peak", "t")}
    feed(warm)
    gc.collect()
    tracemalloc.start()
    base_traced = tracemalloc.get_traced_memory()[0]
    base_snapshot = tracemalloc.take_snapshot()
    t0 = time.monotonic()
    for step in range(steps):
        feed(every)
        gc.collect()
        traced, peak = tracemalloc.get_traced_memory()
        samples["rss"][step], samples["t"][step] = rss_mib(), time.monotonic() - t0
        samples["traced"][step], samples["peak"][step] = traced - base_traced, peak - base_traced
        print(f"  memory {(step + 1) * every:>9,} frames  RSS {rss_mib():7.1f} MiB  "
              f"traced {(traced - base_traced) / 1024:8.1f} KiB", flush=True)
    growth = tracemalloc.take_snapshot().compare_to(base_snapshot, "lineno")
    tracemalloc.stop()
    with open(args.out / "memory-growth.txt", "w") as fh:
        fh.write(f"tracemalloc: the 10 largest differences after {total:,} frames\n")
        fh.writelines(f"{stat}\n" for stat in growth[:10])
    rows = [dict(frames=(i + 1) * every, rss_mib=round(samples["rss"][i], 2),
                 traced_kib=round(samples["traced"][i] / 1024, 1),
                 traced_peak_kib=round(samples["peak"][i] / 1024, 1),
                 seconds=round(samples["t"][i], 1)) for i in range(steps)]
    harness.drain(loop)
    assert counts["msg"] + counts["err"] == warm + total, counts
    assert counts["err"] == (warm + total) // CHUNK * bad_per_chunk, counts
    path.close()
    harness.write_csv(args.out / "memory.csv", rows)


if __name__ == "__main__":
    main()
