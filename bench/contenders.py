"""The decoders the benchmark puts side by side, each as a batch runner over
the same messages: ``run(n)`` handles ``n`` messages and returns the time of
each measure it reports, in ns."""

from __future__ import annotations

import asyncio
import base64
import collections
import json
import sys
from collections.abc import Callable
from time import perf_counter_ns
from typing import Any

import orjson
from google.protobuf import json_format
from google.protobuf.internal import api_implementation

from pelora import formatting, wire
from tests.support.oracle import PricingData

from . import harness

from . import _floor

# What each measure is, in the order of the tables.
LABELS: dict[str, str] = {
    "pelora_dict": "pelora: frame -> dict handed to the callback",
    "pelora_short": "pelora, short_floats=True: frame -> dict handed to the callback",
    "pelora_task": "pelora: frame -> task created (async callback)",
    "pelora_run": "pelora: frame -> task -> callback ran",
    "pelora_eager_task": "pelora, eager task factory: frame -> task done",
    "pelora_eager_run": "pelora, eager task factory: frame -> callback ran",
    "pelora_dispatch": "pelora: frame dispatch only (binary frame, ignored)",
    "stack_dict": "json + base64 + protobuf (upb) + MessageToDict",
    "stack_pb": "json + base64 + protobuf (upb), message only",
    "floor_build": "C floor: dict from ready-made keys and values",
    "floor_fresh": "C floor: dict with each value made anew",
    "orjson": "orjson.loads of the same dict as JSON",
}
REFERENCE = "pelora_dict"
SUB_BATCH = 1000  # frames between loop runs: about one 256 KiB read


def upb_backend() -> str:
    return api_implementation.Type()


class Messages:
    """One corpus in every form a contender starts from."""

    def __init__(self, fields: list[dict[str, Any]]) -> None:
        self.fields = fields
        self.payloads = [wire.envelope(wire.encode(f)) for f in fields]
        self.expected = [wire.expected_dict(f) for f in fields]
        self.mean_bytes = sum(map(len, self.payloads)) / len(self.payloads)
        self.mean_fields = sum(map(len, self.expected)) / len(self.expected)


class Contender:
    ids: tuple[str, ...] = ()
    granule = 1  # batch sizes are multiples of this

    def __init__(self, msgs: Messages) -> None:
        self.msgs = msgs
        self._batches: dict[int, list[Any]] = {}

    def items(self) -> list[Any]:
        raise NotImplementedError

    def batch(self, n: int) -> list[Any]:
        b = self._batches.get(n)
        if b is None:
            one = self.items()
            b = self._batches[n] = [one[i % len(one)] for i in range(n)]
        return b

    def run(self, n: int) -> dict[str, int]:
        raise NotImplementedError

    def check(self) -> None:
        pass

    def close(self) -> None:
        pass


class _Unary(Contender):
    """f(item) per message from a plain Python loop."""

    fn: Callable[[Any], Any]

    def run(self, n: int) -> dict[str, int]:
        items, f = self.batch(n), self.fn
        t0 = perf_counter_ns()
        for x in items:
            f(x)
        return {self.ids[0]: perf_counter_ns() - t0}


def _stack_dict(payload: bytes, loads=json.loads, b64=base64.b64decode, cls=PricingData,
                to_dict=json_format.MessageToDict) -> dict[str, Any]:
    msg = cls()
    msg.ParseFromString(b64(loads(payload)["message"]))
    return to_dict(msg, preserving_proto_field_name=True)


def _stack_pb(payload: bytes, loads=json.loads, b64=base64.b64decode, cls=PricingData):
    msg = cls()
    msg.ParseFromString(b64(loads(payload)["message"]))
    return msg


class StackDict(_Unary):
    ids = ("stack_dict",)
    fn = staticmethod(_stack_dict)

    def items(self):
        return self.msgs.payloads

    def check(self) -> None:
        for payload, want in zip(self.msgs.payloads, self.msgs.expected):
            got = _stack_dict(payload)
            assert list(got) == list(want), (list(got), list(want))


class StackPb(_Unary):
    ids = ("stack_pb",)
    fn = staticmethod(_stack_pb)

    def items(self):
        return self.msgs.payloads


def _pairs(expected: dict[str, Any]) -> tuple[tuple[str, Any], ...]:
    return tuple((sys.intern(k), v) for k, v in expected.items())


class FloorBuild(_Unary):
    ids = ("floor_build",)
    fn = staticmethod(_floor.build)

    def items(self):
        return [_pairs(e) for e in self.msgs.expected]

    def check(self) -> None:
        for pairs, want in zip(self.items(), self.msgs.expected):
            assert wire.same_quote(self.fn(pairs), want)


class FloorFresh(FloorBuild):
    ids = ("floor_fresh",)
    fn = staticmethod(_floor.build_fresh)


class Orjson(_Unary):
    ids = ("orjson",)
    fn = staticmethod(orjson.loads)

    def items(self):
        return [orjson.dumps(e) for e in self.msgs.expected]

    def check(self) -> None:
        for text, want in zip(self.items(), self.msgs.expected):
            assert wire.same_quote(orjson.loads(text), want)


class _Pelora(Contender):
    def errors(self) -> list[Any]:
        return self._errors

    def _on_err(self, err) -> None:
        self._errors.append(err)


class PeloraDict(_Pelora):
    """The callback is a C function that keeps the last dict and create_task
    one that drops its argument: the path from frame to the callback's
    argument, with the cost of two C calls."""

    ids = ("pelora_dict",)
    msg_type = "TEXT"
    short_floats = False

    def __init__(self, msgs: Messages, symbols: list[str] | None = None) -> None:
        super().__init__(msgs)
        import picows
        self._errors: list[Any] = []
        self.last: collections.deque = collections.deque(maxlen=1)
        self.mtype = getattr(picows.WSMsgType, self.msg_type)
        self.path = harness.MessagePath(self.last.append, self._errors.append, symbols=symbols,
                                        stub_loop=collections.deque(maxlen=0).append,
                                        short_floats=self.short_floats)

    def items(self):
        return [harness.frame(p, self.mtype) for p in self.msgs.payloads]

    def run(self, n: int) -> dict[str, int]:
        frames, f, tr = self.batch(n), self.path.listener.on_ws_frame, self.path.transport
        t0 = perf_counter_ns()
        for fr in frames:
            f(tr, fr)
        return {self.ids[0]: perf_counter_ns() - t0}

    def check(self) -> None:
        f, tr = self.path.listener.on_ws_frame, self.path.transport
        for fr, want in zip(self.items(), self.msgs.expected):
            f(tr, fr)
            assert wire.same_quote(self.last[0], want), (self.last[0], want)
        assert not self._errors, self._errors[:3]

    def close(self) -> None:
        assert not self._errors, self._errors[:3]
        self.path.close()


class PeloraShort(PeloraDict):
    """The same with short_floats=True: each 32-bit field by its shortest
    decimal."""

    ids = ("pelora_short",)
    short_floats = True

    def check(self) -> None:
        f, tr = self.path.listener.on_ws_frame, self.path.transport
        for fr, want in zip(self.items(), self.msgs.expected):
            f(tr, fr)
            shown = formatting.display_quote(want)  # the Python shortening, field by field
            assert wire.same_quote(self.last[0], shown), (self.last[0], shown)
        assert not self._errors, self._errors[:3]


class PeloraDispatch(PeloraDict):
    ids = ("pelora_dispatch",)
    msg_type = "BINARY"

    def check(self) -> None:
        f, tr = self.path.listener.on_ws_frame, self.path.transport
        self.last.clear()
        for fr in self.items():
            f(tr, fr)
        assert not self.last and not self._errors


class PeloraTask(_Pelora):
    """What a frame costs with an ``async def`` callback and the real loop:
    on_ws_frame creates the coroutine and its task; after every SUB_BATCH
    frames (about one read from the socket) the loop runs the tasks. The
    frames are fed from a coroutine, so the loop is running, as under picows."""

    ids = ("pelora_task", "pelora_run")
    granule = SUB_BATCH
    eager = False

    def __init__(self, msgs: Messages, symbols: list[str] | None = None) -> None:
        super().__init__(msgs)
        self._errors = []

        async def on_msg(msg):
            pass

        async def on_err(err):
            self._errors.append(err)

        self.path = harness.MessagePath(on_msg, on_err, symbols=symbols)
        if self.eager:
            self.path.loop.set_task_factory(asyncio.eager_task_factory)

    def items(self):
        return [harness.frame(p) for p in self.msgs.payloads]

    def chunks(self, n: int) -> list[list[Any]]:
        frames = self.batch(n)
        return [frames[i:i + SUB_BATCH] for i in range(0, n, SUB_BATCH)]

    def run(self, n: int) -> dict[str, int]:
        f, tr, loop = self.path.listener.on_ws_frame, self.path.transport, self.path.loop

        async def feed(chunks):
            frames_ns = run_ns = 0
            for chunk in chunks:
                t0 = perf_counter_ns()
                for fr in chunk:
                    f(tr, fr)
                t1 = perf_counter_ns()
                await asyncio.sleep(0)  # the tasks made above run first
                t2 = perf_counter_ns()
                frames_ns += t1 - t0
                run_ns += t2 - t0
            return frames_ns, run_ns

        frames_ns, run_ns = loop.run_until_complete(feed(self.chunks(n)))
        return {self.ids[0]: frames_ns, self.ids[1]: run_ns}

    def close(self) -> None:
        assert not asyncio.all_tasks(self.path.loop)
        assert not self._errors, self._errors[:3]
        self.path.close()


class PeloraEager(PeloraTask):
    """The same on a loop whose task factory is asyncio.eager_task_factory: a
    callback that does not wait runs to its end inside create_task."""

    ids = ("pelora_eager_task", "pelora_eager_run")
    eager = True


ALL: dict[str, type[Contender]] = {
    "pelora_dict": PeloraDict, "pelora_short": PeloraShort, "pelora_task": PeloraTask, "pelora_eager": PeloraEager,
    "pelora_dispatch": PeloraDispatch,
    "stack_dict": StackDict, "stack_pb": StackPb, "floor_build": FloorBuild,
    "floor_fresh": FloorFresh, "orjson": Orjson,
}
