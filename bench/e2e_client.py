"""One client of the end-to-end run, in a process of its own.

    python -m bench.e2e_client pelora|pelora-eager|pelora-plain|stack|floor|pelora-redis|pelora-parquet N

Connects to wss://$PELORA_FEED_HOST (trusting SSL_CERT_FILE), subscribes to
AAPL, prints READY once the subscription is sent, then counts N quotes
delivered to its callback and prints one line "RESULT {json}": the frames per
second and the CPU seconds of this process between the first and the last
quote. Then it exits at once.

  pelora  the pelora client, an ``async def`` message callback.
  pelora-eager  the same on a loop with asyncio.eager_task_factory.
  pelora-plain  the pelora client, a plain ``def`` message callback: no task
          per quote.
  stack   websockets + json + base64 + protobuf (upb) + MessageToDict, the
          general-purpose Python route; the callback is awaited per quote.
  floor   a picows listener that only counts text frames: TLS, framing and
          one Python call per frame, no decoding.
  pelora-redis, pelora-parquet  pelora whose callback also publishes each
          quote to a sink (bench/sinks.py).
"""

from __future__ import annotations

import asyncio
import json
import os
import resource
import ssl
import sys
import time


HOST = os.environ["PELORA_FEED_HOST"]
URL = f"wss://{HOST}/?version=2"
SUBSCRIBE = {"subscribe": ["AAPL"]}


def say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def cpu() -> float:
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


class Counter:
    def __init__(self, n: int, finish=None) -> None:
        self.n = n
        self.finish = finish  # more of the RESULT, after the last quote
        self.count = 0
        self.t0 = self.c0 = 0.0
        self.keys = 0

    def tick(self, quote) -> None:
        self.count += 1
        if self.count == 1:
            self.t0, self.c0 = time.perf_counter(), cpu()
            self.keys = len(quote) if isinstance(quote, dict) else -1
        elif self.count == self.n:
            elapsed, used = time.perf_counter() - self.t0, cpu() - self.c0
            frames = self.n - 1  # intervals between the first and the last
            say("RESULT " + json.dumps(dict(
                frames=frames, seconds=elapsed, cpu_seconds=used, fps=frames / elapsed,
                cpu_s_per_mframe=used / frames * 1e6, first_keys=self.keys,
                maxrss_kib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss,
                **(self.finish(self) if self.finish else {}))))
            os._exit(0)


def run_pelora(counter: Counter, eager: bool = False, publish=None, plain: bool = False) -> None:
    from pelora.pelora import Pelora

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if eager:
        loop.set_task_factory(asyncio.eager_task_factory)
    client = Pelora(loop)
    tick = counter.tick

    if publish is None:
        async def on_msg(msg):
            tick(msg)
    else:
        async def on_msg(msg):
            publish(msg)
            tick(msg)

    def on_msg_plain(msg):
        tick(msg)

    async def on_open(msg):
        await client.subscribe(SUBSCRIBE["subscribe"])
        say("READY")

    client.start_websocket(message_update_callback=on_msg_plain if plain else on_msg,
                           open_callback=on_open)
    loop.run_forever()


def run_pelora_sink(counter: Counter, kind: str) -> None:
    """pelora with its callback also publishing each quote to a sink: a local
    Redis (PELORA_BENCH_REDIS) or Parquet files (PELORA_BENCH_PARQUET)."""
    from pelora.sinks import ParquetSink, RedisStreamSink

    sink = (RedisStreamSink(os.environ["PELORA_BENCH_REDIS"], buffer=10 ** 7, maxlen=0)
            if kind == "redis" else ParquetSink(os.environ["PELORA_BENCH_PARQUET"]))
    sink.start()

    def finish(c: Counter) -> dict:
        # Until the sink has written everything: its whole cost is in the CPU.
        t = time.perf_counter()
        sink.close(timeout=60)
        frames = c.n - 1
        return dict(drain_seconds=time.perf_counter() - t, written=sink.written,
                    dropped=sink.dropped,
                    cpu_s_per_mframe_drained=(cpu() - c.c0) / frames * 1e6,
                    fps_drained=frames / (time.perf_counter() - c.t0))

    counter.finish = finish
    run_pelora(counter, publish=sink.publish)


def run_stack(counter: Counter) -> None:
    import base64

    import websockets
    from google.protobuf.json_format import MessageToDict
    from tests.support.oracle import PricingData

    tick = counter.tick

    async def on_msg(msg):
        tick(msg)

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


def run_floor(counter: Counter) -> None:
    import orjson
    from picows import WSListener, WSMsgType, ws_connect

    tick = counter.tick
    text = WSMsgType.TEXT

    class Count(WSListener):
        def on_ws_connected(self, transport):
            transport.send(text, orjson.dumps(SUBSCRIBE))
            say("READY")

        def on_ws_frame(self, transport, frame):
            if frame.msg_type == text:
                tick(None)

    async def main():
        transport, _ = await ws_connect(Count, URL, ssl_context=ssl.create_default_context())
        await transport.wait_disconnected()

    asyncio.run(main())


def main() -> None:
    mode, n = sys.argv[1], int(sys.argv[2])
    runners = {"pelora": run_pelora, "pelora-eager": lambda c: run_pelora(c, eager=True),
               "pelora-plain": lambda c: run_pelora(c, plain=True),
               "stack": run_stack, "floor": run_floor,
               "pelora-redis": lambda c: run_pelora_sink(c, "redis"),
               "pelora-parquet": lambda c: run_pelora_sink(c, "parquet")}
    runners[mode](Counter(n))


if __name__ == "__main__":
    main()
