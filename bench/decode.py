"""Decode cost per message, every contender side by side, interleaved.

    python -m bench.decode OUT_DIR [--quick]

Each round runs every contender once, in a fresh random order, on batches
sized to take about the same time; the tables use the medians over rounds of
ns per message and of the ratio to pelora measured in the same round.
Writes OUT_DIR/decode.csv (one row per measure and round) and
OUT_DIR/cases.csv (message sizes).
"""

from __future__ import annotations

import gc
import random
import sys
import time

from . import contenders as C
from . import corpus, harness

CORPUS_IDS = ["pelora_dict", "pelora_short", "pelora_task", "pelora_eager", "pelora_dispatch", "stack_dict", "stack_pb",
              "floor_build", "floor_fresh", "orjson"]
GROWTH_IDS = ["pelora_dict", "pelora_task", "stack_dict", "stack_pb", "floor_build",
              "floor_fresh", "orjson"]
SYMBOL_IDS = ["pelora_dict", "pelora_task", "stack_dict"]


def calibrate(c: C.Contender, target_ns: float) -> int:
    n = max(c.granule, len(c.msgs.payloads))
    n -= n % c.granule
    while True:
        t = max(c.run(n).values())
        if t >= target_ns / 4 or n >= 2_000_000:
            break
        n *= 4
    n = int(n * target_ns / max(t, 1))
    return max(c.granule, n - n % c.granule)


def measure(suite: str, case: str, msgs: C.Messages, ids: list[str], rounds: int, target_ns: float,
            rng: random.Random, rows: list[dict], symbols: list[str] | None = None) -> None:
    made: list[C.Contender] = []
    try:
        for cid in ids:
            cls = C.ALL[cid]
            c = cls(msgs, symbols) if issubclass(cls, C._Pelora) else cls(msgs)
            c.check()
            made.append(c)
        sizes = {id(c): calibrate(c, target_ns) for c in made}
        gc.collect()
        gc.freeze()
        for r in range(rounds + 1):  # round 0 warms up
            order = made[:]
            rng.shuffle(order)
            for c in order:
                n = sizes[id(c)]
                gc.collect()
                for measure_id, ns in c.run(n).items():
                    if r:
                        rows.append(dict(suite=suite, case=case, contender=measure_id, round=r, n=n,
                                         ns_per_msg=round(ns / n, 2)))
    finally:
        for c in made:
            c.close()
        gc.unfreeze()


def main() -> None:
    args = harness.arguments()
    backend = C.upb_backend()
    if backend != "upb":
        sys.exit(f"protobuf runs on the {backend!r} backend, not upb: install a protobuf wheel with upb")

    rounds, target = (3, 8e6) if args.quick else (11, 30e6)
    g_rounds, g_target = (3, 4e6) if args.quick else (7, 15e6)
    rng = random.Random(1)
    rows: list[dict] = []
    cases: list[dict] = []

    def run(suite, case, fields, ids, r, t, symbols=None):
        t0 = time.monotonic()
        msgs = C.Messages(fields)
        cases.append(dict(suite=suite, case=case, mean_bytes=round(msgs.mean_bytes, 1),
                          mean_fields=round(msgs.mean_fields, 2)))
        measure(suite, case, msgs, ids, r, t, rng, rows, symbols)
        print(f"  {suite:8} {case:8} {msgs.mean_fields:5.1f} fields {msgs.mean_bytes:7.0f} B "
              f"({time.monotonic() - t0:4.1f}s)", flush=True)

    print("decode: corpus", flush=True)
    for kind in corpus.KINDS:
        run("corpus", kind, corpus.kind_fields(kind), CORPUS_IDS, rounds, target)
    run("corpus", "mixed", corpus.mixed_fields(), CORPUS_IDS, rounds, target)
    print("decode: growth", flush=True)
    for k in corpus.FIELD_COUNTS:
        run("fields", str(k), corpus.field_sweep(k), GROWTH_IDS, g_rounds, g_target)
    for length in corpus.SIZES:
        run("size", str(length), corpus.size_sweep(length), GROWTH_IDS, g_rounds, g_target)
    for n_symbols in (1, 100):
        run("symbols", str(n_symbols), corpus.symbols_fields(n_symbols), SYMBOL_IDS, rounds, target,
            symbols=[f"SYM{i:03d}" for i in range(n_symbols)])

    harness.write_csv(args.out / "decode.csv", rows)
    harness.write_csv(args.out / "cases.csv", cases)


if __name__ == "__main__":
    main()
