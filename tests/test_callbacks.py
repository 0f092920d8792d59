"""The user's callbacks: plain or coroutine functions, the defaults, failing and re-entrant ones."""

import asyncio
import gc
import logging

import pytest

from pelora import wire
from pelora.pelora import Pelora
from tests.support.framepath import drain, frame
from tests.support.processes import run_child
from tests.support.running import good, wait_new_connection

LOGGER = "pelora.pelora"
OK_FRAME = wire.envelope(wire.encode({"id": "OK", "price": 1.5}))


@pytest.mark.parametrize("name, level, template", [
    ("_dummy_callback", logging.DEBUG, "unhandled callback payload :: %s"),
    ("_dummy_error_callback", logging.ERROR, "unhandled ticker error (no error_callback set) :: %r"),
])
def test_default_callbacks_log(loop, caplog, name, level, template):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    payload = ValueError("x")
    for owner in (Pelora, Pelora(loop)):
        caplog.clear()
        assert loop.run_until_complete(getattr(owner, name)(payload)) is None
        [record] = [r for r in caplog.records if r.name == LOGGER]
        assert (record.levelno, record.msg, record.args) == (level, template, (payload,))


def test_plain_callbacks_make_no_task(loop, wired):
    """A callback that returns None has done its work: no task, no error."""
    w = wired()
    got = []
    w.client.start_websocket(lambda q: got.append(("msg", q)), lambda e: got.append(("err", e)),
                             lambda t: got.append(("open", t)), lambda t: got.append(("close", t)))
    drain(loop)
    w.listener.on_ws_connected(w.transport)
    w.listener.on_ws_frame(w.transport, frame(OK_FRAME))
    w.listener.on_ws_frame(w.transport, frame(b"{}"))
    w.listener.on_ws_disconnected(w.transport)
    # Everything ran inside the listener's calls: nothing is left for the loop.
    assert asyncio.all_tasks(loop) == set()
    assert [kind for kind, _ in got] == ["open", "msg", "err", "close"]
    assert got[0][1] == "Socket opened." and got[3][1] == "Socket closed."
    assert got[1][1] == {"id": "OK", "price": 1.5}
    assert str(got[2][1]) == "no string field 'message' in JSON envelope"


def test_a_plain_value_is_ignored_and_the_defaults_stay_coroutines(loop, wired):
    w = wired()
    w.client.start_websocket(lambda q: 5)
    drain(loop)
    w.listener.on_ws_frame(w.transport, frame(OK_FRAME))  # neither an error nor a task
    assert asyncio.all_tasks(loop) == set()
    # The defaults are coroutine functions as before.
    assert asyncio.iscoroutine(coro := Pelora._dummy_callback(1))
    coro.close()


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


def test_callback_that_raises_when_called_tears_the_connection_down(feed, running, caplog):
    # The error leaves on_ws_frame: picows answers with close 1011, hands the
    # error to wait_disconnected, and the cycle logs it and reconnects.
    caplog.set_level(logging.INFO, logger="pelora.pelora")

    def make_picky(record):
        def picky(quote):
            if quote["id"] == "BOOM":
                raise RuntimeError("refused when called")
            return record(quote)
        return picky

    r = running(min_backoff=0.005, max_backoff=0.02, wrap_msg=make_picky)
    conn = wait_new_connection(feed, 0)
    good(feed, "BOOM", conn)
    after = wait_new_connection(feed, conn)
    good(feed, "GOOD", after)

    assert [k for k, _ in r.wait_quote("GOOD")] == ["open", "close", "open"], r.brief()
    assert [x.close_code for x in feed.frames("close", conn)] == [1011]
    unexpected = [rec for rec in caplog.records if rec.getMessage() == "Unexpected error in connection cycle"]
    assert len(unexpected) == 1 and unexpected[0].exc_info[0] is RuntimeError


# A listener whose loop only it holds, and a callback that calls __init__
# again: the listener's reference to that loop goes while the listener
# still has the loop to hand the callback's task to.
LISTENER_REINIT = """
    import asyncio, gc
    from pelora.pelora import PeloraListener
    from tests.support.framepath import QuietPelora, make_transport

    loop = asyncio.new_event_loop()
    client = QuietPelora(loop)
    listener = PeloraListener(client, asyncio.new_event_loop())
    transport, underlying = make_transport(loop)
    calls = []

    async def nothing(arg):
        pass

    def reinit(arg):
        calls.append(arg)
        listener.__init__(client, loop)
        gc.collect()
        return nothing(arg)

    callbacks = dict(open_callback=None, close_callback=None)
    callbacks[WHICH] = reinit
    client.start_websocket(**callbacks)
    listener.on_ws_connected(transport)
    listener.on_ws_disconnected(transport)
    print("CALLS", calls)
    underlying.release()
"""


@pytest.mark.parametrize("which, text", [("open_callback", "Socket opened."),
                                         ("close_callback", "Socket closed.")])
def test_listener_reinitialised_from_a_callback(which, text):
    result = run_child(LISTENER_REINIT.replace("WHICH", repr(which)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"CALLS [{text!r}]"]


def test_client_reinitialised_from_the_message_callback(harness):
    # The client's loop, callbacks and buffers all change under the frame.
    client, other = harness.client, asyncio.new_event_loop()
    seen = []

    async def nothing(arg):
        pass

    def reinit(quote):
        seen.append(quote["id"])
        type(client).__init__(client, other)
        gc.collect()
        return nothing(quote)

    client.start_websocket(reinit)
    harness.send(wire.envelope(wire.encode({"id": "A" * 10_000})))  # grows the decode buffer
    harness.send(wire.envelope(wire.encode({"id": "B"})))
    assert seen == ["A" * 10_000]  # the second frame went to the new default callback
    other.run_until_complete(asyncio.sleep(0))
    other.close()
