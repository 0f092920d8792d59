"""No growth under load: frames through the real listener and transport,
clients and listeners made and dropped by the thousand, clients that really
connect. Python allocations (tracemalloc), live objects by type (gc), the
reference counts of shared objects and the C heap (glibc's mallinfo2,
which sees the decode buffers) stop growing: the same round of work repeats
until every figure is flat, where a leak grows every round."""

from __future__ import annotations

import asyncio
import collections
import gc
import logging
import os
import random
import sys
import threading
from typing import Any, Callable

import pytest
from picows import WSMsgType

from pelora import wire
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import QuietPelora, drain, frame, make_transport
from tests.support.heap import figures, live_types, settle, slack_for, tracing
from tests.support.oracle import random_message
from tests.support.running import Running, good, wait_new_connection

@pytest.fixture
def quiet_log():
    """Emitted records pile up in the test runner's capture and would read as
    growth; above CRITICAL the client still makes every logging call."""
    logger = logging.getLogger("pelora.pelora")
    level = logger.level
    logger.setLevel(logging.CRITICAL + 1)
    yield
    logger.setLevel(level)


def in_thread(fn: Callable[[], Any]) -> Any:
    out: dict[str, Any] = {}

    def run() -> None:
        try:
            out["value"] = fn()
        except BaseException as exc:  # handed to the test's thread
            out["error"] = exc
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(300)
    assert not t.is_alive(), "the worker thread did not finish"
    if "error" in out:
        raise out["error"]
    return out["value"]


def frame_mix() -> tuple[list, collections.Counter]:
    """One cycle of frames of every kind, and what each cycle must produce."""
    rng = random.Random(7)
    valid = [wire.envelope(random_message(rng).SerializeToString()) for _ in range(150)]
    valid.append(wire.envelope(wire.encode({"id": "G" * 60_000})))  # grows the decode buffer once
    malformed = [b"", b"\x00garbage", b'{"message":1}', b'{"message":"bad base64!"}',
                 wire.envelope(b"\x0a\x05ab")]
    ignored = [(valid[0], WSMsgType.BINARY), (b"", WSMsgType.PONG),
               (b"\x03\xe8", WSMsgType.CLOSE), (b"\x03\xe9going away", WSMsgType.CLOSE)]
    raising = [(b"\x03\xe8bad \xff", WSMsgType.CLOSE)]  # invalid UTF-8 reason
    # Groups of frames that stay together through the shuffle: one frame
    # each, or a message in three fragments.
    fragmented = [[frame(p[:9], WSMsgType.TEXT, False), frame(p[9:30], WSMsgType.CONTINUATION, False),
                   frame(p[30:], WSMsgType.CONTINUATION, True)] for p in valid[:10]]
    groups = ([[frame(p)] for p in valid] + [[frame(p)] for p in malformed] * 5
              + [[frame(p, t)] for p, t in ignored] * 5 + [[frame(p, t)] for p, t in raising] * 5
              + [[frame(b"x", WSMsgType.CONTINUATION)]] * 5 + fragmented)  # stray continuations: errors
    rng.shuffle(groups)
    frames = [f for group in groups for f in group]
    return frames, collections.Counter(msg=len(valid) + len(fragmented), err=5 * len(malformed) + 5,
                                       raised=5 * len(raising))


def test_frames_leave_nothing_behind(tls, quiet_log):
    loop = asyncio.new_event_loop()
    counts: collections.Counter = collections.Counter()
    keys: set[str] = set()

    async def on_msg(quote):
        counts["msg"] += 1
        keys.update(quote)

    async def on_err(err):
        counts["err"] += 1

    client = QuietPelora(loop)
    client.start_websocket(on_msg, on_err)
    listener = PeloraListener(client, loop)
    transport, underlying = make_transport(loop)
    frames, per_cycle = frame_mix()

    def push(n: int) -> None:
        for i in range(n):
            try:
                listener.on_ws_frame(transport, frames[i % len(frames)])
            except UnicodeDecodeError:
                counts["raised"] += 1
            if i % 1000 == 999:
                drain(loop)
        drain(loop)

    try:
        push(10 * len(frames))  # warm-up: buffers grown, caches filled
        assert counts == {k: 10 * v for k, v in per_cycle.items()}
        shared = [on_msg, on_err, loop, client, listener, transport,
                  *sorted(k for k in keys if not sys._is_immortal(k))]
        # The key strings are interned; whether they are immortal (and so
        # left out) depends on what else the process interned first.
        assert len(shared) >= 6
        counts.clear()

        cycles = 100  # a round: 100 times the mix, 23,600 frames
        with tracing() as traced:
            rounds = settle(lambda: push(cycles * len(frames)),
                            figures(traced=traced, types=None, refs_of=shared), slack_for(cycles))

        assert counts == {k: len(rounds) * cycles * v for k, v in per_cycle.items()}
    finally:
        underlying.release()
        loop.close()


BIG = frame(wire.envelope(wire.encode({"id": "G" * 48_000, "price": 1.0})))  # 64 KiB of base64
BAD = frame(b'{"message":"bad base64!"}')


async def on_any(arg):
    pass


def churn(loop, transport, underlying, rounds: int) -> None:
    """Clients and listeners through a whole connection each, then dropped.
    Every other client keeps the default callbacks (the module's own
    coroutines); the rest get user callbacks."""
    for i in range(rounds):
        if i % 2:
            client = QuietPelora(loop)
            client.start_websocket(on_any, on_any, on_any, on_any)
        else:
            client = Pelora(loop)
        client._apply_subscribe(["AAPL", "MSFT"], None)  # not connected: only the set
        listener = PeloraListener(client, loop)
        listener.on_ws_connected(transport)  # resubscribes through the transport
        listener.on_ws_frame(transport, BIG)
        listener.on_ws_frame(transport, BAD)
        listener.on_ws_disconnected(transport)
        drain(loop)
        underlying.written.clear()


def churn_until_settled() -> None:
    loop = asyncio.new_event_loop()
    transport, underlying = make_transport(loop)
    try:
        churn(loop, transport, underlying, 50)  # warm-up
        clients = 1000  # a round
        with tracing() as traced:
            settle(lambda: churn(loop, transport, underlying, clients),
                   figures(traced=traced, heap=True, types=None, refs_of=[loop, transport, on_any]),
                   slack_for(clients))
    finally:
        underlying.release()
        loop.close()


@pytest.mark.parametrize("where", ["main-thread", "worker-thread"])
def test_thousand_clients_and_listeners_leave_nothing_behind(tls, quiet_log, where):
    # On the main thread each client installs its signal handlers on the loop
    # (the newest replaces the one before); on a worker thread it cannot.
    churn_until_settled() if where == "main-thread" else in_thread(churn_until_settled)


def test_connected_clients_leave_nothing_behind(feed, quiet_log):
    # The whole cycle, for real: connect, subscribe, take a quote, close,
    # loop stopped. The feed keeps its own records, so only the client's
    # types are counted.
    coro = Pelora._dummy_callback(None)
    coro.close()
    ours = (Pelora, PeloraListener, type(coro), Running)
    del coro

    def rounds(n: int) -> None:
        for i in range(n):
            last = max((h.conn_id for h in feed.handshakes), default=0)
            r = Running()
            conn = wait_new_connection(feed, last)
            good(feed, f"Q{i}", conn)
            r.wait_quote(f"Q{i}")
            r.close()

    rounds(2)
    settle(lambda: rounds(10), figures(types=ours), lambda name: 0)


def _open_fds() -> int:
    return len(os.listdir("/proc/self/fd"))


def _abandon_connected(close_loop: bool) -> None:
    """On a thread of its own (no signal handlers): a client connects, its
    loop stops while the cycle waits for the connection to end, and every
    reference goes with the thread; the loop is closed first if asked."""
    loop = asyncio.new_event_loop()
    client = Pelora(loop)

    class StopWhenConnected(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            if record.getMessage() == "Connected to Yahoo":
                loop.call_soon(loop.stop)  # the cycle suspends before the loop stops

    logger = logging.getLogger("pelora.pelora")
    handler = StopWhenConnected()
    logger.addHandler(handler)
    try:
        client.start_websocket()
        loop.run_forever()
    finally:
        logger.removeHandler(handler)
    if close_loop:
        loop.close()


# Abandoned loops' transports and tasks complain as they are finalized.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("close_loop", [False, True], ids=["loop-stopped", "loop-closed"])
def test_clients_abandoned_while_connected_are_collected(feed, close_loop):
    logger = logging.getLogger("pelora.pelora")
    level = logger.level
    logger.setLevel(logging.INFO)  # the handler waits for an INFO line
    fds, clients = _open_fds(), live_types().get(Pelora, 0)
    gc.disable()  # all ten are open at once before anything is collected
    try:
        for _ in range(10):
            t = threading.Thread(target=_abandon_connected, args=(close_loop,))
            t.start()
            t.join(30)
            assert not t.is_alive()
        feed.wait_for(lambda: feed.connections == 10, 10, "ten open connections")
        gc.enable()

        def released() -> bool:
            gc.collect()
            return feed.connections == 0 and _open_fds() <= fds
        feed.wait_for(released, 20, "the abandoned clients' connections to end")
        assert live_types().get(Pelora, 0) == clients
    finally:
        gc.enable()
        logger.setLevel(level)
