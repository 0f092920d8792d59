"""Lifecycle faults of ordinary programs: plain-function callbacks, a second
start, cancellation while connected, a close from another thread, round trips
that never end, oversized requests, and the small points of the listener's and
the client's surface. The signal cases run in child processes
(test_signals.py)."""

import asyncio
import logging
import subprocess
import sys
import threading
import types

import picows
import pytest

import pelora.pelora as mod
from pelora import wire
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import QuietPelora, drain, frame, make_transport, sent_frames
from tests.support.netclient import CLOSE_REASON
from tests.support.processes import finish

LOGGER = "pelora.pelora"
OK_FRAME = wire.envelope(wire.encode({"id": "OK", "price": 1.5}))
# The largest request payload the client sends: what picows accepts in one
# frame by default (max_frame_size), and so what the local feed accepts.
REQUEST_LIMIT = 10 * 1024 * 1024


def closes(feed) -> list[tuple[int | None, bytes | None]]:
    return [(r.close_code, r.close_reason) for r in feed.frames("close")]


def _ticker_task_of(s, start):
    before = asyncio.all_tasks(s.loop)
    start()
    [task] = asyncio.all_tasks(s.loop) - before
    return task


# ---------------------------------------------------------------- plain-function callbacks


def test_plain_callbacks_make_no_task(loop):
    """A callback that returns None has done its work: no task, no error."""
    client = QuietPelora(loop)
    got = []
    client.start_websocket(lambda q: got.append(("msg", q)), lambda e: got.append(("err", e)),
                           lambda t: got.append(("open", t)), lambda t: got.append(("close", t)))
    transport, underlying = make_transport(loop)
    listener = PeloraListener(client, loop)
    drain(loop)
    try:
        listener.on_ws_connected(transport)
        listener.on_ws_frame(transport, frame(OK_FRAME))
        listener.on_ws_frame(transport, frame(b"{}"))
        listener.on_ws_disconnected(transport)
        # Everything ran inside the listener's calls: nothing is left for the loop.
        assert asyncio.all_tasks(loop) == set()
        assert [kind for kind, _ in got] == ["open", "msg", "err", "close"]
        assert got[0][1] == "Socket opened." and got[3][1] == "Socket closed."
        assert got[1][1] == {"id": "OK", "price": 1.5}
        assert str(got[2][1]) == "no string field 'message' in JSON envelope"
    finally:
        underlying.release()


def test_other_results_still_go_to_create_task(loop):
    client = QuietPelora(loop)
    client.start_websocket(lambda q: 5)
    transport, underlying = make_transport(loop)
    listener = PeloraListener(client, loop)
    try:
        with pytest.raises(TypeError):
            listener.on_ws_frame(transport, frame(OK_FRAME))
        # The defaults are coroutine functions as before.
        assert asyncio.iscoroutine(coro := Pelora._dummy_callback(1))
        coro.close()
    finally:
        drain(loop)
        underlying.release()


def test_plain_callbacks_against_the_feed(feed, make_session):
    s = make_session()
    seen: dict[str, list] = {"msg": [], "err": [], "open": [], "close": []}

    def recorder(kind):
        return lambda value: seen[kind].append(value)

    async def scenario():
        s.client.start_websocket(recorder("msg"), recorder("err"), recorder("open"),
                                 recorder("close"))
        await s.until(lambda: seen["open"], "the open callback")
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        for i in range(50):
            feed.push({"id": "AAPL", "price": float(i)}, "AAPL")
        feed.push_raw(b'{"type":"pricing"}')
        await s.until(lambda: len(seen["msg"]) == 50 and seen["err"], "50 quotes and an error")
        s.client.close_websocket()

    s.run(scenario)
    assert [q["price"] for q in seen["msg"]] == [float(i) for i in range(50)]
    assert [str(e) for e in seen["err"]] == ["no string field 'message' in JSON envelope"]
    assert seen["open"] == ["Socket opened."] and seen["close"] == ["Socket closed."]
    assert feed.accepted == 1 and not s.log.backoffs()
    assert s.log.lines(logging.ERROR) == []
