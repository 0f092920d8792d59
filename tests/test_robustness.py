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


class Wired(types.SimpleNamespace):
    client: QuietPelora
    listener: PeloraListener
    transport: picows.WSTransport
    underlying: object


@pytest.fixture
def wired(loop):
    """wired(listener_cls, transport_cls): a client whose cycle does nothing,
    a listener of it and a transport, released after the test."""
    made = []

    def make(listener_cls=PeloraListener, transport_cls=picows.WSTransport) -> Wired:
        client = QuietPelora(loop)
        transport, underlying = make_transport(loop, transport_cls)
        made.append(underlying)
        return Wired(client=client, listener=listener_cls(client, loop), transport=transport,
                     underlying=underlying)

    yield make
    drain(loop)
    for underlying in made:
        underlying.release()


# ---------------------------------------------------------------- plain-function callbacks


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


# ---------------------------------------------------------------- one cycle per client


def test_second_start_replaces_the_callbacks_and_keeps_one_cycle(feed, make_session):
    s = make_session()
    later = []

    async def on_quote(q):
        later.append(q)

    async def scenario():
        s.start()
        s.client.start_websocket(message_update_callback=on_quote)
        await s.opened(1, feed)
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        feed.push({"id": "AAPL"}, "AAPL")
        await s.until(lambda: later, "a quote through the new callback")
        # A second cycle would have connected by now, alongside the first.
        await asyncio.sleep(0.3)
        assert feed.accepted == 1 and feed.connections == 1
        assert s.client.IS_CONNECTED.is_set()
        await s.client.subscribe(["MSFT"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL", "MSFT"})
        s.client.close_websocket()

    s.run(scenario)
    assert later == [{"id": "AAPL"}] and s.of("msg") == []
    assert s.of("open") == ["Socket opened."]  # the other callbacks stayed
    warnings = s.log.lines(logging.WARNING)
    assert warnings == ["start_websocket: the connection cycle is already running; "
                        "callbacks replaced, no second cycle started"]
    assert closes(feed) == [(1000, CLOSE_REASON)]


# ---------------------------------------------------------------- cancellation while connected


def test_cancelled_cycle_closes_its_connection(feed, make_session):
    s = make_session()

    async def scenario():
        ticker = _ticker_task_of(s, s.start)
        await s.opened(1, feed)
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        ticker.cancel()
        await asyncio.wait([ticker])
        assert ticker.cancelled()
        # The close went out before the cancellation reached the canceller.
        assert feed.wait_frames("close") and closes(feed) == [(1000, CLOSE_REASON)]
        await feed.wait_for_async(lambda: feed.connections == 0)
        assert feed.push({"id": "AAPL"}, "AAPL") == 0
        await s.until(lambda: s.of("close"), "the close callback")

    s.run(scenario, ends_client=False)
    assert not s.client.IS_CONNECTED.is_set() and s.of("msg") == []
    assert feed.accepted == 1 and not s.log.backoffs()


def test_shutdown_that_times_out_while_connected_drops_the_link(feed, make_session):
    """A peer that never answers the close: the stop gives up after 2 s and
    the shutdown cancels the cycle, which ends the connection; no second close."""
    s = make_session()
    # The link ends after the loop's other tasks were gathered: the close
    # callback's task comes when the loop has stopped, and is left pending.
    s.allowed_loop_errors.add("Task was destroyed but it is pending!")

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True
        await s.client.stop_signal_handler()

    s.run(scenario)
    feed.wait_for(lambda: feed.connections == 0, what="the link dropped")
    assert closes(feed) == [(1000, CLOSE_REASON)]


# ---------------------------------------------------------------- close from another thread


def test_close_websocket_from_another_thread(feed, tls):
    client_made: dict[str, object] = {}
    opened = threading.Event()
    done = threading.Event()

    async def on_open(msg):
        opened.set()

    def run():
        loop = asyncio.new_event_loop()
        client = Pelora(loop)
        client.start_websocket(open_callback=on_open)
        client_made.update(loop=loop, client=client)
        loop.run_forever()  # the client's shutdown stops it
        loop.close()
        done.set()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert opened.wait(10)
    client = client_made["client"]
    assert client.close_websocket() is None
    assert done.wait(15), "the client's loop did not stop"
    thread.join(5)
    assert closes(feed) == [(1000, CLOSE_REASON)]
    feed.wait_for(lambda: feed.connections == 0, what="the link closed")


# ---------------------------------------------------------------- round trips


def test_concurrent_round_trips(feed, make_session):
    s = make_session()
    results = []

    async def scenario():
        s.start()
        await s.opened(1, feed)
        both = asyncio.gather(s.client.check_round_trip_time(2), s.client.check_round_trip_time(2),
                              return_exceptions=True)
        results.extend(await asyncio.wait_for(both, 20))
        # Keepalive and a later measurement still work.
        results.append(await asyncio.wait_for(s.client.check_round_trip_time(1), 20))
        s.client.close_websocket()

    s.run(scenario, timeout=40)
    first, second, third = results
    assert isinstance(first, list) and len(first) == 2
    assert isinstance(second, RuntimeError)
    assert str(second) == "a round-trip measurement is already running"
    assert isinstance(third, list) and len(third) == 1


def test_round_trip_against_a_silent_peer_times_out(feed, make_session):
    s = make_session()
    outcome = []

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True
        try:
            await asyncio.wait_for(s.client.check_round_trip_time(3), 30)
        except TimeoutError as e:
            outcome.append((type(e), str(e)))
        # Keepalive was not held back: the dead link is dropped and replaced.
        await s.until(lambda: feed.accepted >= 2, "a reconnection after the dead link", 20)
        feed.silent = False
        await s.opened(2)
        s.client.close_websocket()

    s.run(scenario, timeout=60)
    [(kind, text)] = outcome
    assert kind is TimeoutError and text == "no round trip within 5 s"


def test_abandoned_round_trip_leaves_the_close_working(feed, make_session):
    s = make_session()

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(s.client.check_round_trip_time(), 1)
        s.client.close_websocket()

    # The silent peer never answers the close; keepalive must end the link
    # for the cycle to end and the shutdown to stop the loop.
    s.run(scenario, timeout=30)
    assert not s.client.IS_CONNECTED.is_set()


# ---------------------------------------------------------------- request size


def test_oversized_request_is_refused_before_anything_changes(feed, make_session):
    s = make_session()
    # {"subscribe":["x..."]} is the symbol's length plus 18 bytes.
    at_limit = ["x" * (REQUEST_LIMIT - 20)]  # {"unsubscribe":[...]}: 20 more

    async def scenario():
        s.start()
        await s.opened(1, feed)
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        for method in (s.client.subscribe, s.client.unsubscribe):
            with pytest.raises(ValueError, match="exceeds the 10485760-byte limit"):
                await method(["y" * REQUEST_LIMIT])
        # Many symbols, the way the fault was met.
        with pytest.raises(ValueError, match="exceeds"):
            await s.client.subscribe([f"S{i:07d}.XX" for i in range(900_000)])
        # A request exactly at the limit reaches the feed; the link stays up.
        await s.client.unsubscribe(at_limit)
        await feed.wait_for_async(lambda: len(feed.requests()) == 2, timeout=20)
        assert feed.accepted == 1 and feed.connections == 1
        # The set did not change: a reconnection resubscribes AAPL alone.
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: len(feed.requests()) == 3)
        s.client.close_websocket()

    s.run(scenario, timeout=60)
    requests = feed.requests()
    assert requests[0] == requests[2] == {"subscribe": ["AAPL"]}
    assert requests[1] == {"unsubscribe": at_limit}


def test_a_set_grown_past_the_limit_is_resent_in_frames_that_fit(feed, make_session):
    # Two requests within the limit make a set whose one request would not be.
    halves = [[f"S{i:07d}.{half}" for i in range(450_000)] for half in "AB"]
    wanted = frozenset(halves[0] + halves[1])

    async def scenario():
        s.start()
        await s.opened(1, feed)
        for symbols in halves:
            await s.client.subscribe(symbols)
        await feed.wait_for_async(lambda: feed.subscriptions() == wanted, timeout=30)
        first = feed.connection_ids()[0]
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: len(feed.connection_ids()) == 1
                                  and feed.connection_ids()[0] != first
                                  and feed.subscriptions() == wanted, timeout=30)
        s.client.close_websocket()

    s = make_session()
    s.run(scenario, timeout=90)
    texts = feed.frames("text")
    resent = [r for r in texts if r.conn_id != texts[0].conn_id]
    assert len(resent) > 1 and all(len(r.payload) <= REQUEST_LIMIT for r in resent)
    assert feed.accepted == 2  # the resubscription kept the second connection


def test_apply_with_none_instruments_raises_and_sends_nothing(wired):
    w = wired()
    w.listener.on_ws_connected(w.transport)
    for apply in (w.client._apply_subscribe, w.client._apply_unsubscribe):
        with pytest.raises(TypeError):
            apply(None, b'{"subscribe":null}')
    assert sent_frames(w.underlying) == []


# ---------------------------------------------------------------- the surface


class KeywordListener(PeloraListener):
    """Overrides that hand their arguments to the base by keyword."""

    def on_ws_connected(self, transport):
        super().on_ws_connected(transport=transport)

    def on_ws_frame(self, transport, frame):
        super().on_ws_frame(transport=transport, frame=frame)

    def on_ws_disconnected(self, transport):
        super().on_ws_disconnected(transport=transport)

    def send_user_specific_ping(self, transport):
        super().send_user_specific_ping(transport=transport)


def test_listener_methods_take_keywords(wired):
    w = wired(KeywordListener)
    got = []
    w.client.start_websocket(got.append)
    w.listener.on_ws_connected(w.transport)
    assert w.client.IS_CONNECTED.is_set()
    w.listener.on_ws_frame(w.transport, frame(OK_FRAME))
    assert got == [{"id": "OK", "price": 1.5}]
    w.listener.send_user_specific_ping(w.transport)
    assert sent_frames(w.underlying)[-1] == (0x9, b"")
    w.listener.on_ws_disconnected(w.transport)
    assert not w.client.IS_CONNECTED.is_set()
    with pytest.raises(TypeError, match="extra"):
        w.listener.on_ws_frame(w.transport, frame=frame(OK_FRAME), extra=1)
    with pytest.raises(TypeError, match="multiple values"):
        PeloraListener.on_ws_frame(w.listener, w.transport, transport=w.transport)
    with pytest.raises(TypeError, match="missing required argument 'frame'"):
        PeloraListener.on_ws_frame(w.listener, transport=w.transport)


def test_run_in_thread_decorator_takes_func_by_keyword(loop):
    def double(x):
        return 2 * x

    wrapped = Pelora.run_in_thread()(func=double)
    assert wrapped.__name__ == "double"
    assert loop.run_until_complete(wrapped(4)) == 8
    with pytest.raises(TypeError):
        Pelora.run_in_thread()(function=double)


class ListChild(list):
    pass


class ReturningTransport(picows.WSTransport):
    async def measure_roundtrip_time(self, rounds):
        return ListChild([0.001])


def test_round_trip_result_must_be_exactly_a_list(loop, wired):
    w = wired(transport_cls=ReturningTransport)
    w.listener.on_ws_connected(w.transport)
    with pytest.raises(TypeError, match="ListChild"):
        loop.run_until_complete(w.client.check_round_trip_time(1))


@pytest.mark.parametrize("members, msg_type", [
    (("TEXT",), picows.WSMsgType.TEXT),
    (("TEXT", "PONG"), picows.WSMsgType.PONG),
])
def test_frame_types_are_looked_up_only_when_reached(wired, monkeypatch, members, msg_type):
    w = wired()
    got = []
    w.client.start_websocket(got.append)
    monkeypatch.setattr(mod, "WSMsgType",
                        types.SimpleNamespace(**{m: getattr(picows.WSMsgType, m) for m in members}))
    is_text = msg_type == picows.WSMsgType.TEXT
    w.listener.on_ws_frame(w.transport, frame(OK_FRAME if is_text else b"", msg_type))
    assert got == ([{"id": "OK", "price": 1.5}] if is_text else [])
    # A type further down the list needs the member it is tested against.
    with pytest.raises(AttributeError):
        w.listener.on_ws_frame(w.transport, frame(b"", picows.WSMsgType.CLOSE))


def test_uninitialised_listener_logs_nothing_before_refusing(wired, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    w = wired(lambda client, loop: PeloraListener.__new__(PeloraListener))
    with pytest.raises(RuntimeError, match="__init__"):
        w.listener.send_user_specific_ping(w.transport)
    assert [r for r in caplog.records if r.name == LOGGER] == []
    assert sent_frames(w.underlying) == []


class HugeCodeFrame(picows.WSFrame):
    """A close frame whose code does not fit a C long."""

    msg_type = picows.WSMsgType.CLOSE

    def get_close_code(self):
        return 2 ** 70

    def get_close_message(self):
        return None


def test_close_code_beyond_a_c_long(wired, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    w = wired()
    w.transport.send_close()  # this frame answers ours: nothing is echoed
    w.listener.on_ws_frame(w.transport, HugeCodeFrame())
    assert caplog.messages == [f"Pelora disconnected with code :: {2 ** 70}, message :: None "]


SUBINTERPRETER = """
import pelora.pelora
from concurrent import interpreters
try:
    interpreters.create().exec("import pelora.pelora")
except interpreters.ExecutionFailed as e:
    print(e.excinfo.type.__name__, e.excinfo.msg)
else:
    print("loaded")
"""


def test_isolated_subinterpreter_gets_the_module_refusal():
    proc = subprocess.Popen([sys.executable, "-c", SUBINTERPRETER], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert out.strip() == ("ImportError Interpreter change detected - this module can only be "
                           "loaded into one interpreter per process."), (out, err)
