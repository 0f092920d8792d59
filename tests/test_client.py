"""The client and listener objects: construction, settings, surface, argument checks, subclassing."""

import asyncio
import inspect
import logging
import math
import types
import weakref

import picows
import pytest

import pelora.pelora as mod
from pelora import wire
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import frame, sent_frames
from tests.support.harness import ListChild

LOGGER = "pelora.pelora"
OK_FRAME = wire.envelope(wire.encode({"id": "OK", "price": 1.5}))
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
    _, underlying = harness.connect()
    client._apply_subscribe(["C"], b"as given")
    assert [p for _, p in sent_frames(underlying)] == [b'{"subscribe":["A"]}', b"as given"]


def test_apply_with_none_instruments_raises_and_sends_nothing(wired):
    w = wired()
    w.listener.on_ws_connected(w.transport)
    for apply in (w.client._apply_subscribe, w.client._apply_unsubscribe):
        with pytest.raises(TypeError):
            apply(None, b'{"subscribe":null}')
    assert sent_frames(w.underlying) == []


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


class Recording(Pelora):
    """Overrides that the cycle and the subscription steps must call."""

    def __init__(self, loop):
        super().__init__(loop)
        self.backoffs = 0
        self.payloads = []

    async def _sleep_backoff(self):
        self.backoffs += 1
        await asyncio.sleep(0.01)

    def _send_payload(self, payload):
        self.payloads.append(payload)
        super()._send_payload(payload)


def test_python_subclass_overrides_are_used(feed, make_session):
    s = make_session(Recording)
    c = s.client

    async def scenario():
        feed.set_mode("down")
        await c.subscribe(["A"])          # not connected: dropped by the base
        s.start()
        await s.until(lambda: c.backoffs >= 2, "two overridden backoffs")
        feed.set_mode("serve")
        await s.opened(1, feed)
        await c.subscribe(["B"])
        await feed.wait_for_async(lambda: len(feed.requests()) == 2)
        c.close_websocket()

    s.run(scenario)
    assert s.log.backoffs() == []  # the client's own backoff never ran
    assert c.payloads == [b'{"subscribe":["A"]}', b'{"subscribe":["A"]}', b'{"subscribe":["B"]}']
    assert feed.requests() == [{"subscribe": ["A"]}, {"subscribe": ["B"]}]
