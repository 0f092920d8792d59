"""The Pelora client object: construction, settings, lifetime, signals,
default callbacks, the method surface, backoff, subscriptions and argument
checks."""

import asyncio
import gc
import inspect
import logging
import math
import random
import signal
import threading
import weakref

import orjson
import picows
import pytest

from pelora import wire
import pelora.pelora as mod
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import frame, make_transport, sent_frames
from tests.support.harness import Harness

LOGGER = "pelora.pelora"
SETTINGS = {"connect_timeout": 8.0, "handshake_timeout": 4.0, "min_backoff": 0.25,
            "max_backoff": 5.0, "backoff_multiplier": 2.0, "backoff_jitter": 0.3,
            "min_stable_secs": 10.0}


@pytest.mark.parametrize("args, kwargs", [((), {}), (("L", 1), {}), ((), {"lp": "L"}),
                                          (("L",), {"loop": "L"})])
def test_constructor_takes_exactly_the_loop(loop, args, kwargs):
    args = tuple(loop if a == "L" else a for a in args)
    kwargs = {k: loop for k in kwargs}
    with pytest.raises(TypeError):
        Pelora(*args, **kwargs)


def test_is_connected_is_a_replaceable_event(loop):
    client = Pelora(loop=loop)
    assert isinstance(client.IS_CONNECTED, asyncio.Event) and not client.IS_CONNECTED.is_set()
    marker = object()
    client.IS_CONNECTED = marker
    assert client.IS_CONNECTED is marker
    del client.IS_CONNECTED
    assert client.IS_CONNECTED is None


@pytest.mark.parametrize("name, default", SETTINGS.items())
def test_settings(loop, name, default):
    client = Pelora(loop)
    assert getattr(client, name) == default and type(getattr(client, name)) is float
    setattr(client, name, 3)
    assert getattr(client, name) == 3.0 and type(getattr(client, name)) is float
    with pytest.raises(TypeError):
        setattr(client, name, "7")
    with pytest.raises(NotImplementedError, match="__del__"):
        delattr(client, name)
    assert getattr(client, name) == 3.0
    assert all(getattr(client, other) == value for other, value in SETTINGS.items() if other != name)


def test_no_instance_dict_or_weakrefs_but_subclassable(loop):
    client = Pelora(loop)
    with pytest.raises(AttributeError):
        client.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(client)

    class Sub(Pelora):
        pass

    sub = Sub(loop)
    sub.extra = 1
    assert weakref.ref(sub)() is sub and sub.min_backoff == 0.25 and sub.extra == 1


class Weak(Pelora):
    """A client that takes weak references."""


async def _hang(*args, **kwargs):
    await asyncio.Event().wait()


def _used_through_frames(loop, monkeypatch):
    h = Harness(loop)
    client = h.client
    # The callbacks close over the client: a cycle through the loop's tasks.
    client.start_websocket(lambda m: _keep(client, h, m), lambda e: _keep(client, h, e))
    h.send(wire.envelope(wire.encode({"id": "AAPL"})))
    h.send(b"{}")
    h.listener.on_ws_connected(h.transport)
    h.listener.on_ws_disconnected(h.transport)
    h.close()
    return client


async def _keep(client, h, item):
    h.events.append((client, item))


def _ticker_cancelled(loop, monkeypatch):
    monkeypatch.setattr(mod, "ws_connect", _hang)
    client = Weak(loop)
    client.start_websocket()
    loop.run_until_complete(asyncio.sleep(0.01))
    tasks = asyncio.all_tasks(loop)
    for t in tasks:
        t.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    return client


@pytest.mark.parametrize("use", [_used_through_frames, _ticker_cancelled])
def test_dropped_client_is_collected(use, monkeypatch):
    loop = asyncio.new_event_loop()
    client = use(loop, monkeypatch)
    ref = weakref.ref(client)
    loop.close()
    del client, loop
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_signals_reach_the_client_on_the_main_thread(loop, caplog, signum):
    caplog.set_level(logging.INFO, logger=LOGGER)
    Pelora(loop)  # the loop keeps it: its handlers are bound to it

    async def deliver():
        signal.raise_signal(signum)
        for _ in range(100):
            if caplog.records:
                break
            await asyncio.sleep(0.01)

    loop.run_until_complete(deliver())
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "WebSocket closure initiated by user interrupt."]
    # Stop the shutdown that would follow.
    tasks = asyncio.all_tasks(loop)
    for t in tasks:
        t.cancel()
    loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))


def test_construction_off_the_main_thread_logs_and_succeeds(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    made = []

    def build():
        loop = asyncio.new_event_loop()
        made.append(Pelora(loop))
        loop.close()

    worker = threading.Thread(target=build)
    worker.start()
    worker.join()
    assert len(made) == 1
    records = [(r.levelno, r.msg, r.args) for r in caplog.records if r.name == LOGGER]
    template = "signal handler for %s not supported on this loop/thread"
    assert records == [(logging.DEBUG, template, ("SIGINT",)), (logging.DEBUG, template, ("SIGTERM",))]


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


@pytest.mark.parametrize("name, text, annotations", [
    ("_dummy_callback", "(msg: object)", {"msg": object}),
    ("_dummy_error_callback", "(err: object)", {"err": object}),
    ("stop_signal_handler", "(signum=0) -> None", {"return": None}),
    ("check_round_trip_time", "(count: int = 5) -> list", {"count": int, "return": list}),
    ("subscribe", "(instruments: list) -> None", {"instruments": list, "return": None}),
    ("unsubscribe", "(instruments: list) -> None", {"instruments": list, "return": None}),
    ("start_websocket", "(message_update_callback=None, error_callback=None, open_callback=None, "
                        "close_callback=None)", {}),
    ("start_ticker", "(reconnect=False)", {}),
    ("close_websocket", "()", {}),
])
def test_signatures(loop, name, text, annotations):
    assert str(inspect.signature(getattr(Pelora(loop), name))) == text
    assert getattr(Pelora, name).__annotations__ == annotations


@pytest.mark.parametrize("name, is_coroutine", [
    ("start_ticker", True), ("stop_signal_handler", True), ("check_round_trip_time", True),
    ("subscribe", True), ("unsubscribe", True), ("_dummy_callback", True),
    ("_dummy_error_callback", True), ("_sleep_backoff", True), ("_async_shutdown", True),
    ("start_websocket", False), ("close_websocket", False), ("run_in_thread", False),
    ("_on_signal", False), ("_send_payload", False), ("_apply_subscribe", False),
])
def test_coroutine_functions(loop, name, is_coroutine):
    assert inspect.iscoroutinefunction(getattr(Pelora, name)) is is_coroutine
    assert inspect.iscoroutinefunction(getattr(Pelora(loop), name)) is is_coroutine


class RecordingTransport(picows.WSTransport):
    """measure_roundtrip_time records its argument and returns `result`."""

    result: object = None

    async def measure_roundtrip_time(self, rounds):
        self.rounds = rounds
        await asyncio.sleep(0)
        return self.result


def _connected(h, cls=RecordingTransport):
    transport, underlying = make_transport(h.loop, cls)
    h.listener.on_ws_connected(transport)
    return transport, underlying


@pytest.mark.parametrize("count, rounds", [(2.9, 2), (3, 3), (True, True)])
def test_round_trip_count_reaches_the_transport(harness, count, rounds):
    transport, _ = _connected(harness)
    transport.result = [0.001] * 2
    assert harness.loop.run_until_complete(harness.client.check_round_trip_time(count)) == [0.001] * 2
    assert transport.rounds == rounds and type(transport.rounds) is type(rounds)
    harness.loop.run_until_complete(harness.client.check_round_trip_time())
    assert transport.rounds == 5


def test_round_trip_errors(harness):
    with pytest.raises(TypeError, match="count"):
        harness.client.check_round_trip_time("3")
    coro = harness.client.check_round_trip_time(2)  # no transport yet
    with pytest.raises(AttributeError):
        harness.loop.run_until_complete(coro)
    transport, _ = _connected(harness)
    transport.result = (0.1,)
    with pytest.raises(TypeError, match="tuple"):
        harness.loop.run_until_complete(harness.client.check_round_trip_time(1))


WARN = "Reconnect failed/unstable ({} in a row) :: backing off {}s"
ABORTED = "Backoff aborted early -- close requested"


def _backoff_lines(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_backoff_of_zero_returns_at_once(loop, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = Pelora(loop)
    client.backoff_jitter = 0
    client.min_backoff = 0
    loop.run_until_complete(client._sleep_backoff())
    loop.run_until_complete(client._sleep_backoff())
    assert _backoff_lines(caplog) == [(logging.WARNING, WARN.format(1, "0.00")),
                                      (logging.WARNING, WARN.format(2, "0.00"))]


def test_backoff_grows_caps_and_stops_on_close(loop, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = Pelora(loop)
    client.backoff_jitter = 0
    client.close_websocket()  # every wait ends at once
    for _ in range(40):
        loop.run_until_complete(client._sleep_backoff())
    lines = _backoff_lines(caplog)
    delays = ["0.25", "0.50", "1.00", "2.00", "4.00"] + ["5.00"] * 35
    expected = []
    for n, delay in enumerate(delays, 1):
        expected += [(logging.WARNING, WARN.format(n, delay)), (logging.INFO, ABORTED)]
    assert lines == expected


@pytest.mark.parametrize("min_backoff, jitter", [(1.0, 0.3), (3.0, 0.5), (0.5, 4.0)])
def test_backoff_jitter(loop, caplog, min_backoff, jitter):
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = Pelora(loop)
    client.min_backoff, client.backoff_jitter = min_backoff, jitter
    client.close_websocket()
    want = []
    for seed in range(12):
        random.seed(seed)
        delay = max(0.0, min_backoff + random.uniform(-min_backoff * jitter, min_backoff * jitter))
        want.append(f"{delay:.2f}")
        random.seed(seed)
        client.backoff_multiplier = 1.0
        loop.run_until_complete(client._sleep_backoff())
    warnings = [text for level, text in _backoff_lines(caplog) if level == logging.WARNING]
    assert warnings == [WARN.format(n, d) for n, d in enumerate(want, 1)]
    assert "-" not in "".join(want)


def test_subscriptions_reach_the_feed_and_survive_reconnects(harness):
    client, loop = harness.client, harness.loop
    _, first = _connected(harness, picows.WSTransport)
    loop.run_until_complete(client.subscribe(["AAPL", "MSFT"]))
    loop.run_until_complete(client.subscribe(["BTC-USD"]))
    loop.run_until_complete(client.unsubscribe(["MSFT", "NOPE"]))
    harness.drain()
    sent = [orjson.loads(p) for op, p in sent_frames(first)]
    assert sent == [{"subscribe": ["AAPL", "MSFT"]}, {"subscribe": ["BTC-USD"]},
                    {"unsubscribe": ["MSFT", "NOPE"]}]
    # A new connection gets the whole set in one request.
    _, second = _connected(harness, picows.WSTransport)
    harness.drain()
    [(op, payload)] = sent_frames(second)
    assert op == picows.WSMsgType.TEXT and sorted(orjson.loads(payload)["subscribe"]) == ["AAPL", "BTC-USD"]


def test_requests_wait_out_a_write_pause_folded_per_symbol(harness):
    client, loop = harness.client, harness.loop
    _, underlying = _connected(harness, picows.WSTransport)
    stale = PeloraListener(client, loop)  # not the current connection's: ignored
    stale.pause_writing()
    loop.run_until_complete(client.subscribe(["A"]))
    harness.listener.pause_writing()
    for method, symbols in [("subscribe", ["B", "C"]), ("unsubscribe", ["C", "A"]),
                            ("subscribe", ["A"]), ("unsubscribe", ["D"])]:
        loop.run_until_complete(getattr(client, method)(symbols))
    stale.resume_writing()
    harness.drain()
    assert [orjson.loads(p) for _, p in sent_frames(underlying)] == [{"subscribe": ["A"]}]
    harness.listener.resume_writing()
    harness.drain()
    sent = [orjson.loads(p) for _, p in sent_frames(underlying)][1:]
    assert [sorted(r.get("unsubscribe", r.get("subscribe"))) for r in sent] == [["C", "D"], ["A", "B"]]
    assert [list(r) for r in sent] == [["unsubscribe"], ["subscribe"]]
    harness.listener.resume_writing()  # nothing more waits
    harness.drain()
    assert len(sent_frames(underlying)) == 3


class ListChild(list):
    pass


BAD_LISTS = [("tuple", ("A",)), ("set", {"A"}), ("str", "A"), ("None", None), ("list subclass", ListChild(["A"]))]


@pytest.mark.parametrize("method", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize("value", [v for _, v in BAD_LISTS], ids=[n for n, _ in BAD_LISTS])
def test_subscribe_refuses_anything_but_a_list(harness, method, value):
    coro = getattr(harness.client, method)(value)
    with pytest.raises(TypeError, match="instruments must be a list"):
        harness.loop.run_until_complete(coro)


def _set(name, value):
    def do(client):
        setattr(client, name, value)
    return do


BAD_ARGUMENTS = [
    ("loop None", lambda c: Pelora(None), TypeError,
     r"^loop must be an asyncio event loop \(asyncio.AbstractEventLoop\), not NoneType$"),
    ("loop by keyword", lambda c: Pelora(loop="loop"), TypeError, r"^loop must be an asyncio event loop .* not str$"),
    *[(f"{cb} not callable", lambda c, cb=cb: c.start_websocket(**{cb: 5}), TypeError,
       rf"^{cb} must be callable or None, not int$")
      for cb in ("message_update_callback", "error_callback", "open_callback", "close_callback")],
    *[(f"{name} {label}", _set(name, value), error, rf"^{name} must be a number >= 0, not {shown}$")
      for name in SETTINGS
      for label, value, error, shown in [("str", "7", TypeError, "str"), ("None", None, TypeError, "NoneType"),
                                         ("NaN", math.nan, ValueError, "nan"), ("negative", -1, ValueError, "-1"),
                                         ("negative float", -0.5, ValueError, r"-0\.5")]],
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in BAD_ARGUMENTS], ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_naming_the_argument(loop, call, error, message):
    client = Pelora(loop, guest=True)
    with pytest.raises(error, match=message):
        call(client)
    # The refused call changed nothing: the settings keep their defaults and
    # no connection cycle started.
    assert {name: getattr(client, name) for name in SETTINGS} == SETTINGS
    assert not asyncio.all_tasks(loop)


@pytest.mark.parametrize("name", SETTINGS)
@pytest.mark.parametrize("value", [0, 0.0, math.inf, True, 1e-9])
def test_settings_take_zero_and_infinity(loop, name, value):
    client = Pelora(loop, guest=True)
    setattr(client, name, value)
    assert getattr(client, name) == float(value)


def _argument_cases(h):
    client, listener, transport = h.client, h.listener, h.transport
    text = frame(b"{}")
    cases = []
    for name in ("_apply_subscribe", "_apply_unsubscribe"):
        method = getattr(client, name)
        for bad in [("A",), {"A"}, "A", ListChild()]:
            cases.append((f"{name} instruments {type(bad).__name__}", lambda m=method, b=bad: m(b, None),
                          "instruments"))
        for bad in ["x", bytearray(b"x"), memoryview(b"x"), 1]:
            cases.append((f"{name} p {type(bad).__name__}", lambda m=method, b=bad: m([], b), "p"))
    for bad in ["x", bytearray(b"x"), 1, []]:
        cases.append((f"_send_payload {type(bad).__name__}", lambda b=bad: client._send_payload(b), "payload"))
    for bad in ["2", 2.0, None]:
        cases.append((f"_on_signal {type(bad).__name__}", lambda b=bad: client._on_signal(b), "signum"))
    cases += [
        ("check_round_trip_time str", lambda: client.check_round_trip_time("3"), "count"),
        ("listener parent", lambda: PeloraListener(object(), h.loop), "parent"),
        ("listener missing loop", lambda: PeloraListener(client), "loop"),
        ("on_ws_connected", lambda: listener.on_ws_connected(object()), "transport"),
        ("on_ws_disconnected", lambda: listener.on_ws_disconnected(None), "transport"),
        ("send_user_specific_ping", lambda: listener.send_user_specific_ping(text), "transport"),
        ("on_ws_frame transport", lambda: listener.on_ws_frame(object(), text), "transport"),
        ("on_ws_frame frame", lambda: listener.on_ws_frame(transport, b"{}"), "frame"),
        ("on_ws_frame arity", lambda: listener.on_ws_frame(transport), "2 arguments"),
        ("method on a foreign self", lambda: Pelora.close_websocket(object()), "Pelora"),
        ("too many arguments", lambda: client._send_payload(b"", b""), "positional"),
        ("unknown keyword", lambda: client.check_round_trip_time(rounds=2), "rounds"),
        ("missing argument", lambda: client._apply_subscribe([]), "p"),
        ("duplicate argument", lambda: client._apply_subscribe([], instruments=[]), "instruments"),
    ]
    return cases


def test_argument_checks(harness):
    failures = []
    for name, call, word in _argument_cases(harness):
        try:
            call()
        except TypeError as e:
            if word not in str(e):
                failures.append((name, str(e)))
        else:
            failures.append((name, "no TypeError"))
    assert failures == []
    # The client still works after all that.
    harness.send(wire.envelope(wire.encode({"id": "OK"})))
    assert harness.take() == [("msg", {"id": "OK"})]


def test_none_is_accepted_where_allowed(harness):
    client = harness.client
    client._send_payload(None)  # not connected: nothing to send it on
    client._apply_subscribe(["A", "B"], None)
    client._apply_unsubscribe(["B"], None)
    for apply in (client._apply_subscribe, client._apply_unsubscribe):
        with pytest.raises(TypeError):  # passes the type check, fails in the set update
            apply(None, None)
    _, underlying = _connected(harness, picows.WSTransport)
    client._apply_subscribe(["C"], b"as given")
    assert [p for _, p in sent_frames(underlying)] == [b'{"subscribe":["A"]}', b"as given"]
