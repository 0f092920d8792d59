"""The sinks: what publishing costs the quote path, and how fast quotes go
through a local Redis and into Parquet files.

    python -m bench.sinks OUT_DIR [--quick] [--doc docs/performance.md]

- publish(): CPU of the calling thread per call (the quote path's share),
  while the sink's thread writes to a local redis-server at the same time.
- Redis throughput: N quotes published as fast as a loop can, until all are
  in the stream; then N read back through pelora.consume.quotes.
- End to end: the local TLS feed pushes N frames to a client in its own
  process (bench.e2e_client) with no sink, with the Redis sink and with
  the Parquet sink in its callback; CPU of the whole client process per
  quote, the sink's thread and its final drain included.

Writes OUT_DIR/sinks.csv; with --doc, the table between the sinks:begin and
sinks:end markers of that file.
"""

from __future__ import annotations

import asyncio
import os
import re
import statistics
import sys
import tempfile
import time
from pathlib import Path

from pelora import wire
from pelora.feed import FeedServer, make_tls
from pelora.sinks import ParquetSink, RedisStreamSink
from tests.support.redisserver import RedisServer

from . import corpus, e2e, harness

BEGIN, END = "<!-- sinks:begin -->", "<!-- sinks:end -->"


def sample_quotes(n: int) -> list[dict]:
    fields = corpus.mixed_fields()
    return [wire.expected_dict(fields[i % len(fields)]) for i in range(n)]


def publish_cost(sink, quotes: list[dict]) -> float:
    """ns of the calling thread's CPU per publish() call, loop overhead removed."""
    def loop(fn):
        t = time.thread_time_ns()
        for q in quotes:
            fn(q)
        return (time.thread_time_ns() - t) / len(quotes)

    def nothing(q):
        return None

    base = min(loop(nothing) for _ in range(3))
    return loop(sink.publish) - base


def redis_rows(url: str, n: int) -> list[dict]:
    quotes = sample_quotes(n)
    rows = []
    with RedisStreamSink(url, "bench:cost", buffer=10 ** 7, maxlen=n) as sink:
        rows.append(dict(what="publish() to the Redis sink, ns of the caller's CPU",
                         value=round(publish_cost(sink, quotes), 1)))
    parquet_dir = tempfile.mkdtemp()
    with ParquetSink(parquet_dir, buffer=10 ** 7) as sink:
        rows.append(dict(what="publish() to the Parquet sink, ns of the caller's CPU",
                         value=round(publish_cost(sink, quotes), 1)))

    sink = RedisStreamSink(url, "bench:rate", buffer=10 ** 7, maxlen=0).start()
    t = time.perf_counter()
    for q in quotes:
        sink.publish(q)
    while sink.written + sink.dropped < n:
        time.sleep(0.001)
    elapsed = time.perf_counter() - t
    sink.close()
    assert sink.dropped == 0
    rows.append(dict(what="Redis sink: quotes/s written to a local Redis", value=round(n / elapsed)))

    async def read_back() -> float:
        from pelora.consume import quotes as stream_quotes
        got = 0
        t = time.perf_counter()
        async for _ in stream_quotes(url, "bench:rate", from_start=True, batch=1000):
            got += 1
            if got == n:
                break
        return n / (time.perf_counter() - t)

    rows.append(dict(what="consumer: quotes/s read back (pelora.consume.quotes)",
                     value=round(asyncio.run(read_back()))))
    return rows


def e2e_rows(url: str, n: int, rounds: int) -> list[dict]:
    fields = corpus.mixed_fields()
    payloads = [wire.envelope(wire.encode(f)) for f in fields]
    modes = ["pelora-async", "pelora-redis", "pelora-parquet"]
    runs: dict[str, list[dict]] = {m: [] for m in modes}
    with tempfile.TemporaryDirectory() as tls_dir, tempfile.TemporaryDirectory() as pq_dir:
        context, ca = make_tls(tls_dir)
        with FeedServer(context, use_aiofastnet=True) as feed:
            env = dict(os.environ, PELORA_FEED_HOST=feed.host_port, SSL_CERT_FILE=ca,
                       PELORA_BENCH_REDIS=url, PELORA_BENCH_PARQUET=pq_dir)
            log = Path(pq_dir) / "client.log"
            for r in range(rounds + 1):  # round 0 warms up
                for mode in modes:
                    res, _ = e2e.one_run(feed, mode, "throughput", n if r else n // 10, env, fields,
                                         payloads, log)
                    if r:
                        runs[mode].append(res)
                        print(f"  sinks e2e round {r} {mode:15} "
                              f"{res.get('qps_drained', res['qps']):9.0f} quotes/s "
                              f"{res.get('cpu_us_per_quote_drained', res['cpu_us_per_quote']):6.2f}"
                              f" CPU µs/quote, all written", flush=True)
    base = statistics.median(x["cpu_us_per_quote"] for x in runs["pelora-async"])
    rows = [dict(what="client, no sink: CPU µs per quote", value=round(base, 2)),
            dict(what="client, no sink: quotes/s",
                 value=round(statistics.median(x["qps"] for x in runs["pelora-async"])))]
    for mode, name in (("pelora-redis", "Redis"), ("pelora-parquet", "Parquet")):
        cpu = statistics.median(x["cpu_us_per_quote_drained"] for x in runs[mode])
        rows += [dict(what=f"client + {name} sink: CPU µs per quote, sink thread and drain included",
                      value=round(cpu, 2)),
                 dict(what=f"client + {name} sink: extra CPU µs per quote", value=round(cpu - base, 2)),
                 dict(what=f"client + {name} sink: quotes/s, until all written",
                      value=round(statistics.median(x["qps_drained"] for x in runs[mode]))),
                 dict(what=f"client + {name} sink: quotes dropped",
                      value=sum(x["dropped"] for x in runs[mode]))]
    return rows


def write_doc(doc: Path, rows: list[dict], n: int, rounds: int) -> None:
    table = "| measure | value |\n|---|---:|\n" + "".join(
        f"| {r['what']} | {r['value']:,} |\n" for r in rows)
    text = (f"{n:,} quotes per run, end-to-end rows the median of {rounds} rounds; "
            f"redis-server {redis_version()} on 127.0.0.1 without persistence.\n\n{table}")
    body = doc.read_text()
    if BEGIN not in body:
        sys.exit(f"{doc} has no {BEGIN} ... {END} block")
    doc.write_text(re.sub(re.escape(BEGIN) + ".*?" + re.escape(END),
                          lambda _: f"{BEGIN}\n{text}{END}", body, flags=re.S))


def redis_version() -> str:
    import subprocess
    out = subprocess.run(["redis-server", "--version"], capture_output=True, text=True).stdout
    match = re.search(r"v=(\S+)", out)
    return match.group(1) if match else "?"


def main() -> None:
    args = harness.arguments(doc=Path)
    n = 50_000 if args.quick else 200_000
    rounds = 1 if args.quick else 3
    with tempfile.TemporaryDirectory() as data:
        server = RedisServer(Path(data), persist=False).start()
        try:
            rows = redis_rows(server.url, n)
            for row in rows:
                print(f"  {row['what']}: {row['value']:,}", flush=True)
            rows += e2e_rows(server.url, n, rounds)
        finally:
            server.stop()
    harness.write_csv(args.out / "sinks.csv", rows)
    if args.doc:
        write_doc(args.doc, rows, n, rounds)


if __name__ == "__main__":
    main()
