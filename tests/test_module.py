"""The pelora.pelora module: its names, its import, and no argument that can crash the process.

How its import fails (a missing library, a second initialisation, an
isolated subinterpreter), and that no argument a caller passes, nor an
object never initialised, can bring the process down."""

import functools
import logging
import subprocess
import sys

import picows
import pytest

import pelora.pelora as mod
from tests.support.processes import finish, run_child


@pytest.mark.parametrize("name, expected", [
    ("ssl", "ssl"), ("time", "time"), ("random", "random"), ("signal", "signal"),
    ("orjson", "orjson"), ("logging", "logging"), ("asyncio", "asyncio"),
])
def test_modules_it_exposes(name, expected):
    assert getattr(mod, name) is sys.modules[expected]


@pytest.mark.parametrize("name, expected", [
    ("wraps", functools.wraps), ("ws_connect", picows.ws_connect), ("WSMsgType", picows.WSMsgType),
    ("WSCloseCode", picows.WSCloseCode), ("WSError", picows.WSError),
    ("WSAutoPingStrategy", picows.WSAutoPingStrategy),
])
def test_names_it_takes_from_libraries(name, expected):
    assert getattr(mod, name) is expected


def test_module_identity():
    assert mod.logger is logging.getLogger("pelora.pelora")
    assert issubclass(mod.PeloraListener, picows.WSListener)
    assert isinstance(mod.Pelora, type) and mod.Pelora.__module__ == "pelora.pelora"
    assert isinstance(mod.__author__, str) and mod.__author__
    assert isinstance(mod.__doc__, str) and mod.__doc__.strip()


@pytest.mark.parametrize("hidden, first_import", [("orjson", "orjson"), ("picows", "picows.picows")])
def test_import_fails_with_the_original_error(hidden, first_import):
    result = run_child(f"""
        import sys
        sys.modules[{hidden!r}] = None
        try:
            import {first_import}
        except ImportError as e:
            expected = (type(e), str(e))
        try:
            import pelora.pelora
        except ImportError as e:
            assert (type(e), str(e)) == expected, (e, expected)
        else:
            raise SystemExit("imported without " + {hidden!r})
        # Once the library is back, the import works.
        del sys.modules[{hidden!r}]
        import asyncio, pelora.pelora
        pelora.pelora.Pelora(asyncio.new_event_loop())
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_second_initialisation_is_refused():
    result = run_child("""
        import asyncio, importlib, sys
        import pelora.pelora as first
        del sys.modules["pelora.pelora"]
        try:
            importlib.import_module("pelora.pelora")
        except ImportError as e:
            assert str(e) == ("Module 'pelora' has already been imported. "
                              "Re-initialisation is not supported."), e
        else:
            raise SystemExit("imported twice")
        first.Pelora(asyncio.new_event_loop())  # the first one still works
        print("ok")
    """)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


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



FUZZ = """
import asyncio, gc, math, random, signal, sys, itertools
import picows
from tests.support import framepath, harness
import pelora.pelora as mod
from pelora.pelora import Pelora, PeloraListener

# The shutdown hands a signal back to the handler found before: make those do
# nothing, for every signal number among the values below.
for signum in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, lambda *a: None)

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
h = harness.Harness(loop)
transport = h.transport
CORO = type(Pelora._dummy_callback(None))

clients = [h.client, Pelora(loop), Pelora.__new__(Pelora)]
listeners = [h.listener, PeloraListener(None, loop), PeloraListener(clients[2], loop)]
# Made by __new__ alone, never initialised: a fresh one for each method.
fresh = [lambda: Pelora.__new__(Pelora), lambda: framepath.QuietPelora.__new__(framepath.QuietPelora),
         lambda: PeloraListener.__new__(PeloraListener)]
frames = [framepath.frame(p, t) for p, t in itertools.product(
    [b"", b"{}", b"\\x03\\xe8", b"\\x03\\xe8\\xff", b"\\x0f\\xa0bye", b'{"message":"CgFB"}'],
    [picows.WSMsgType.TEXT, picows.WSMsgType.CLOSE, picows.WSMsgType.PONG, picows.WSMsgType.BINARY])]


class Odd:
    def __bool__(self): raise RuntimeError("no truth")
    def __index__(self): raise RuntimeError("no index")
    def __float__(self): raise RuntimeError("no float")
    def __iter__(self): raise RuntimeError("no iter")
    def __hash__(self): raise RuntimeError("no hash")


values = [None, 0, -1, 15, 2**70, -2**70, 1.5, math.nan, math.inf, "", "x", "\\udc80", b"", b"\\xff",
          b"{}", bytearray(b"x"), [], ["A"], [["unhashable"]], [1, None], ("A",), {}, {"A"},
          object(), True, Odd(), transport, loop, Pelora, CORO, print, lambda *a, **k: None,
          *frames[:6], *clients, *listeners]
rng = random.Random(1)
tasks = []


def drive(result):
    if isinstance(result, CORO) or asyncio.iscoroutine(result):
        step = rng.randrange(3)
        try:
            if step == 0:
                tasks.append(loop.create_task(result))
            elif step == 1:
                result.send(None)
                result.throw(rng.choice([ValueError, KeyError("k"), GeneratorExit, StopIteration]))
            else:
                result.close()
        except BaseException:
            pass


def call(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
    except BaseException:
        return
    drive(result)
    if callable(result) and rng.random() < 0.3:
        call(result, *rng.sample(values, rng.randrange(2)))


def settle():
    # Let the tasks started so far run a little, then end them.
    try:
        loop.run_until_complete(asyncio.sleep(0.005))
        for t in tasks:
            t.cancel()
        loop.run_until_complete(asyncio.gather(*tasks, return_exceptions=True))
    except BaseException:
        pass
    tasks.clear()


for make in [lambda o=o: o for o in clients + listeners] + fresh:
    for name in dir(type(make())):
        if name.startswith("__") and name not in ("__init__", "__new__"):
            continue
        obj = make()
        try:
            attr = getattr(obj, name)
        except BaseException:
            continue
        print(type(obj).__name__, name, flush=True)
        if not callable(attr):
            for v in values:
                try:
                    setattr(obj, name, v)
                except BaseException:
                    pass
            continue
        call(attr)
        for v in values:
            call(attr, v)
        for _ in range(ROUNDS):
            call(attr, *rng.sample(values, rng.randrange(2, 5)))
            call(getattr(type(obj), name), *rng.sample(values, rng.randrange(1, 4)))
            call(attr, **{p: rng.choice(values) for p in rng.sample(
                ["instruments", "p", "payload", "signum", "count", "msg", "err", "reconnect",
                 "message_update_callback", "error_callback", "loop", "parent", "nope"], 2)})
        settle()
    obj = make()
    for f in frames:
        if isinstance(obj, PeloraListener):
            call(obj.on_ws_frame, transport, f)
    gc.collect()
coro = clients[0].check_round_trip_time()
for op in ("send", "throw", "close", "__next__"):
    for v in values:
        call(getattr(coro, op), v)
settle()
print("survived")
"""


def test_odd_arguments_never_crash_the_process():
    result = run_child(FUZZ.replace("ROUNDS", "8"), timeout=300)
    last = result.stdout.strip().splitlines()[-1:]
    assert result.returncode == 0 and last == ["survived"], (last, _crash(result.stderr))


def _crash(stderr: str) -> str:
    start = stderr.find("Fatal Python error")
    return stderr[start:start + 2500] if start >= 0 else stderr[-2500:]


# Objects made by __new__ alone: each call may fail, none may crash.
UNINITIALISED = [
    ("listener.send_user_specific_ping", "bare_listener().send_user_specific_ping(transport)"),
    ("listener.on_ws_connected", "bare_listener().on_ws_connected(transport)"),
    ("listener.on_ws_frame text", "bare_listener().on_ws_frame(transport, framepath.frame(QUOTE))"),
    ("listener.on_ws_frame close", "bare_listener().on_ws_frame(transport, framepath.frame("
                                   "b'\\x03\\xe8', picows.WSMsgType.CLOSE))"),
    ("listener.on_ws_disconnected", "bare_listener().on_ws_disconnected(transport)"),
    ("client behind a listener", "PeloraListener(bare_client(), loop).on_ws_frame(transport, framepath.frame(QUOTE))"),
    ("client connected", "PeloraListener(bare_client(), loop).on_ws_connected(transport)"),
    ("client.start_websocket", "bare_client().start_websocket()"),
    ("client.close_websocket", "bare_client().close_websocket()"),
    ("client._send_payload", "bare_client()._send_payload(b'x')"),
    ("client._apply_subscribe", "bare_client()._apply_subscribe(['A'], b'x')"),
    ("client._on_signal", "bare_client()._on_signal(2)"),
    ("client._schedule_async_shutdown", "bare_client()._schedule_async_shutdown()"),
    ("client.IS_CONNECTED", "bare_client().IS_CONNECTED"),
    ("client settings", "bare_client().min_backoff"),
    ("client._sleep_backoff", "loop.run_until_complete(bare_client()._sleep_backoff())"),
    ("client._async_shutdown", "loop.run_until_complete(bare_client()._async_shutdown())"),
    ("client.stop_signal_handler", "loop.run_until_complete(bare_client().stop_signal_handler(2))"),
    ("client.check_round_trip_time", "loop.run_until_complete(bare_client().check_round_trip_time())"),
    ("client.start_ticker", "loop.run_until_complete(bare_client().start_ticker())"),
    ("client.subscribe", "loop.run_until_complete(bare_client().subscribe(['A']))"),
]


def test_objects_never_initialised_do_not_crash():
    result = run_child(f"""
        import asyncio, signal, picows
        from tests.support import framepath
        from pelora import wire
        from pelora.pelora import Pelora, PeloraListener
        for signum in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signum, lambda *a: None)
        loop = asyncio.new_event_loop()
        transport, _ = framepath.make_transport(loop)
        QUOTE = wire.envelope(wire.encode({{"id": "A"}}))
        bare_client = lambda: Pelora.__new__(Pelora)
        bare_listener = lambda: PeloraListener.__new__(PeloraListener)
        for name, code in {UNINITIALISED!r}:
            print(name, flush=True)
            try:
                eval(code)
            except Exception:
                pass
        print("survived")
    """)
    last = result.stdout.strip().splitlines()[-1:]
    assert result.returncode == 0 and last == ["survived"], (last, _crash(result.stderr))
