"""One contender of the end-to-end runs, in a process of its own.

    python -m bench.e2e_client CONTENDER throughput|latency N

Connects to wss://$PELORA_FEED_HOST (trusting SSL_CERT_FILE), subscribes to
AAPL, prints READY, then takes N quotes and prints one line "RESULT {json}";
then it exits at once.

throughput: quotes per second between the first and the last quote, this
    process's CPU seconds over the same span, its peak RSS, and the gen-0
    collections of the garbage collector with the time they took.
latency: the feed stamps each frame with time.monotonic_ns() at its send
    (the quote's "time" field, and a "sent" member in front of the envelope
    for the floor, which decodes nothing); the contender subtracts that from
    time.monotonic_ns() where the quote reaches user code (the callback, the
    iterator). The clock is the machine's monotonic one, shared by processes.

Contenders:
  pelora-async   pelora, an ``async def`` message callback (a task per quote)
  pelora-plain   pelora, a plain-function callback (no task when it returns None)
  pelora-guest   pelora-plain as a guest (Pelora(loop, guest=True)) under asyncio.run
  pelora-eager   pelora, async callback, loop with asyncio.eager_task_factory
  pelora-uvloop  pelora, async callback, on uvloop
  stream-async   ``async for`` over pelora.stream(), where pelora has it
  stream-sync    ``for`` over pelora.stream(), where pelora has it
  yfinance       yfinance's AsyncWebSocket(url=...), a plain message handler
  stack          websockets + json + base64 + protobuf (upb) + MessageToDict,
                 the callback awaited per quote
  floor          a bare picows listener that decodes nothing: for each text
                 frame it calls the same plain-function handler with one
                 constant dict (latency: with the payload, to read its stamp)
  pelora-redis, pelora-parquet  pelora-async whose callback also publishes
                 each quote to a sink (bench/sinks.py)
"""

from __future__ import annotations

import array
import asyncio
import gc
import json
import os
import resource
import ssl
import sys
import time
from collections.abc import Callable
from typing import Any

HOST = os.environ["PELORA_FEED_HOST"]
URL = f"wss://{HOST}/?version=2"
SYMBOLS = ["AAPL"]
SUBSCRIBE = {"subscribe": SYMBOLS}


def say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def peak_rss_kib() -> int:
    """This process's peak RSS since its exec. Not ru_maxrss: on Linux that
    also counts the forked copy of the parent (the benchmark's own process)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


class GcWatch:
    """Collections of each generation and the time spent in them."""

    def __init__(self) -> None:
        self.count = [0, 0, 0]
        self.ns = [0, 0, 0]
        self._t = 0
        gc.callbacks.append(self._on_gc)

    def _on_gc(self, phase: str, info: dict) -> None:
        if phase == "start":
            self._t = time.perf_counter_ns()
        else:
            g = min(info["generation"], 2)
            self.count[g] += 1
            self.ns[g] += time.perf_counter_ns() - self._t

    def snapshot(self) -> tuple[list[int], list[int]]:
        return self.count[:], self.ns[:]


class Collector:
    """Counts quotes (throughput) or their delays (latency); reports at the Nth."""

    def __init__(self, mode: str, n: int) -> None:
        self.mode, self.n = mode, n
        self.count = 0
        self.t0 = self.c0 = 0.0
        self.gc = GcWatch()
        self.gc0: tuple[list[int], list[int]] = ([], [])
        self.delays = array.array("q")
        self.keys = -1
        self.finish: Callable[[Collector], dict] | None = None  # more of the RESULT, after the last quote
        self.stamp_of: Callable[[Any], int] = lambda q: q["time"]  # the send time (latency)
        if mode == "throughput":
            self.quote = self.count_quote  # type: ignore[method-assign]

    def quote(self, q: Any) -> None:
        """One quote reached user code (latency mode)."""
        self.delays.append(time.monotonic_ns() - self.stamp_of(q))
        self.count_quote(q)

    def count_quote(self, q: Any) -> None:
        """One quote reached user code (throughput mode)."""
        self.count += 1
        if self.count == 1:
            self.t0, self.c0 = time.perf_counter(), cpu()
            self.gc0 = self.gc.snapshot()
            self.keys = len(q) if isinstance(q, dict) else -1
        elif self.count >= self.n:
            self.report()

    def report(self) -> None:
        elapsed, used = time.perf_counter() - self.t0, cpu() - self.c0
        quotes = self.n - 1  # intervals between the first and the last
        counts, ns = self.gc.snapshot()
        out = dict(quotes=quotes, seconds=elapsed, cpu_seconds=used, qps=quotes / elapsed,
                   cpu_us_per_quote=used / quotes * 1e6, first_keys=self.keys,
                   maxrss_kib=peak_rss_kib(),
                   gc_gen0=counts[0] - self.gc0[0][0], gc_all=sum(counts) - sum(self.gc0[0]),
                   gc_seconds=(sum(ns) - sum(self.gc0[1])) / 1e9)
        if self.mode == "latency":
            d = sorted(self.delays)
            pick = lambda p: d[min(len(d) - 1, int(p * len(d)))] / 1e3  # noqa: E731
            out.update(p50_us=pick(0.50), p99_us=pick(0.99), p999_us=pick(0.999), max_us=d[-1] / 1e3,
                       min_us=d[0] / 1e3)
        if self.finish:
            out.update(self.finish(self))
        say("RESULT " + json.dumps(out))
        os._exit(0)


# ---------------------------------------------------------------- pelora

def run_pelora(c: Collector, *, callback: str = "async", loop_kind: str = "asyncio",
               publish: Callable[[dict], Any] | None = None) -> None:
    from pelora.pelora import Pelora

    if loop_kind == "guest":
        run_guest(c)
        return

    if loop_kind == "uvloop":
        import uvloop
        loop = uvloop.new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if loop_kind == "eager":
        loop.set_task_factory(asyncio.eager_task_factory)
    client = Pelora(loop)
    take = c.quote

    if publish is not None:
        async def on_msg(msg):
            publish(msg)
            take(msg)
    elif callback == "async":
        async def on_msg(msg):
            take(msg)
    else:
        def on_msg(msg):
            take(msg)

    async def on_open(msg):
        await client.subscribe(SYMBOLS)
        say("READY")

    client.start_websocket(message_update_callback=on_msg, open_callback=on_open)
    loop.run_forever()


def run_guest(c: Collector) -> None:
    """A guest client with a plain callback on asyncio.run's loop."""
    from pelora.pelora import Pelora

    take = c.quote

    def on_msg(msg):
        take(msg)

    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        client.start_websocket(message_update_callback=on_msg)
        await client.subscribe(SYMBOLS)
        await client.IS_CONNECTED.wait()
        say("READY")
        await client.wait_closed()

    asyncio.run(main())


def run_pelora_sink(c: Collector, kind: str) -> None:
    """pelora with its callback also publishing each quote to a sink: a local
    Redis (PELORA_BENCH_REDIS) or Parquet files (PELORA_BENCH_PARQUET)."""
    from pelora.sinks import ParquetSink, RedisStreamSink

    sink = (RedisStreamSink(os.environ["PELORA_BENCH_REDIS"], buffer=10 ** 7, maxlen=0)
            if kind == "redis" else ParquetSink(os.environ["PELORA_BENCH_PARQUET"]))
    sink.start()

    def finish(c: Collector) -> dict:
        # Until the sink has written everything: its whole cost is in the CPU.
        t = time.perf_counter()
        sink.close(timeout=60)
        quotes = c.n - 1
        return dict(drain_seconds=time.perf_counter() - t, written=sink.written,
                    dropped=sink.dropped,
                    cpu_us_per_quote_drained=(cpu() - c.c0) / quotes * 1e6,
                    qps_drained=quotes / (time.perf_counter() - c.t0))

    c.finish = finish
    run_pelora(c, publish=sink.publish)


def run_stream(c: Collector, *, sync: bool) -> None:
    import pelora

    from bench import corpus

    take = c.quote
    # At full speed the feed outruns any consumer: room for every quote, so
    # that none is dropped (and the peak RSS holds what waited in the buffer).
    # The stream hands out only the symbols it subscribed, and the feed pushes
    # the corpus's on one connection: all of them on one, without a canary.
    options = dict(maxsize=c.n + 1000, symbols_per_connection=0, canary=None)
    symbols = sorted(set(SYMBOLS) | {f["id"] for f in corpus.mixed_fields()})
    if sync:
        with pelora.stream(symbols, **options) as quotes:
            say("READY")
            for q in quotes:
                take(q)
        return

    async def main():
        async with pelora.stream(symbols, **options) as quotes:
            say("READY")
            async for q in quotes:
                take(q)

    asyncio.run(main())


# ---------------------------------------------------------------- others

def run_yfinance(c: Collector) -> None:
    import yfinance as yf

    take = c.quote
    c.stamp_of = lambda q: int(q["time"])  # MessageToDict writes 64-bit integers as text

    def on_msg(msg):
        take(msg)

    async def main():
        ws = yf.AsyncWebSocket(url=URL, verbose=False)
        await ws.subscribe(SYMBOLS)
        say("READY")
        await ws.listen(on_msg)

    asyncio.run(main())


def run_stack(c: Collector) -> None:
    import base64

    import websockets
    from google.protobuf.json_format import MessageToDict
    from tests.support.oracle import PricingData

    take = c.quote
    c.stamp_of = lambda q: int(q["time"])

    async def on_msg(msg):
        take(msg)

    async def main():
        async with websockets.connect(URL, ssl=ssl.create_default_context(),
                                      max_size=None, compression=None) as ws:
            await ws.send(json.dumps(SUBSCRIBE))
            say("READY")
            async for message in ws:
                data = json.loads(message)
                pb = PricingData()
                pb.ParseFromString(base64.b64decode(data["message"]))
                await on_msg(MessageToDict(pb, preserving_proto_field_name=True))

    asyncio.run(main())


def run_floor(c: Collector) -> None:
    import orjson
    from picows import WSListener, WSMsgType, ws_connect

    take = c.quote
    text = WSMsgType.TEXT
    latency = c.mode == "latency"
    # {"sent":NNN,...: the stamp is all the floor reads of a frame.
    c.stamp_of = lambda payload: int(payload[8:payload.index(b",", 8)])
    quote = {"id": "AAPL", "price": 1.0, "time": 0}  # the same dict every time

    class Count(WSListener):
        def on_ws_connected(self, transport):
            transport.send(text, orjson.dumps(SUBSCRIBE))
            say("READY")

        def on_ws_frame(self, transport, frame):
            if frame.msg_type == text:
                take(frame.get_payload_as_bytes() if latency else quote)

    async def main():
        transport, _ = await ws_connect(Count, URL, ssl_context=ssl.create_default_context())
        await transport.wait_disconnected()

    asyncio.run(main())


RUNNERS: dict[str, Callable[[Collector], None]] = {
    "pelora-async": run_pelora,
    "pelora-plain": lambda c: run_pelora(c, callback="plain"),
    "pelora-guest": lambda c: run_pelora(c, loop_kind="guest"),
    "pelora-eager": lambda c: run_pelora(c, loop_kind="eager"),
    "pelora-uvloop": lambda c: run_pelora(c, loop_kind="uvloop"),
    "stream-async": lambda c: run_stream(c, sync=False),
    "stream-sync": lambda c: run_stream(c, sync=True),
    "yfinance": run_yfinance,
    "stack": run_stack,
    "floor": run_floor,
    "pelora-redis": lambda c: run_pelora_sink(c, "redis"),
    "pelora-parquet": lambda c: run_pelora_sink(c, "parquet"),
}


def main() -> None:
    name, mode, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode not in ("throughput", "latency"):
        sys.exit("e2e_client: mode is throughput or latency")
    RUNNERS[name](Collector(mode, n))


if __name__ == "__main__":
    main()
