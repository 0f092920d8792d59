"""The client's C++ coroutines: under asyncio, send/throw/close, cancellation, lifetime, run_in_thread."""

import asyncio
import collections.abc
import gc
import inspect
import threading
import warnings
import weakref

import picows
import pytest

import pelora.pelora as mod
from pelora import wire
from pelora.pelora import Pelora
from tests.support.framepath import QuietPelora, make_transport
from tests.support.harness import Harness

_sample = Pelora._dummy_callback(None)
CORO = type(_sample)
_sample.close()


class Weak(Pelora):
    """A client that takes weak references."""


class ScriptedTransport(picows.WSTransport):
    """measure_roundtrip_time runs `script(transport, rounds)`."""

    def measure_roundtrip_time(self, rounds):
        return self.script(self, rounds)


def connect(client, loop, script):
    transport, _ = make_transport(loop, ScriptedTransport)
    transport.script = script
    mod.PeloraListener(client, loop).on_ws_connected(transport)
    return transport


def test_is_an_asyncio_coroutine():
    coro = Pelora._dummy_callback("x")
    assert CORO.__module__ == "pelora.pelora" and CORO.__name__ == "coroutine"
    assert asyncio.iscoroutine(coro) and isinstance(coro, collections.abc.Coroutine)
    assert inspect.isawaitable(coro) and coro.__await__() is coro
    assert (coro.__name__, coro.__qualname__) == ("_dummy_callback", "Pelora._dummy_callback")
    assert coro.cr_running is False and coro.cr_await is None
    with pytest.raises(TypeError):
        CORO()
    coro.close()


def _double(x):
    return x * 2


twice = Pelora.run_in_thread()(_double)


async def _via_task(c1, c2):
    return [await asyncio.create_task(c1), await asyncio.create_task(c2)]


async def _via_wait_for(c1, c2):
    return [await asyncio.wait_for(c1, 30), await asyncio.wait_for(c2, None)]


async def _via_gather(c1, c2):
    return await asyncio.gather(c1, c2)


async def _via_await(c1, c2):
    return [await c1, await c2]


@pytest.mark.parametrize("runner", [_via_task, _via_wait_for, _via_gather, _via_await])
def test_runs_under_asyncio(loop, runner):
    assert loop.run_until_complete(runner(twice(3), twice("ab"))) == [6, "abab"]


class Hang:
    """A ws_connect that never connects; records how its wait ended."""

    def __init__(self):
        self.ended = []

    async def __call__(self, *args, **kwargs):
        try:
            await asyncio.Event().wait()
        except BaseException as e:
            self.ended.append(type(e))
            raise


def test_cancelled_connection_cycle_cleans_up(loop, monkeypatch):
    monkeypatch.setattr(mod, "ws_connect", hang := Hang())
    client = Pelora(loop)
    client.IS_CONNECTED.set()
    task = loop.create_task(client.start_ticker())
    loop.run_until_complete(asyncio.sleep(0.01))
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        loop.run_until_complete(task)
    assert hang.ended == [asyncio.CancelledError]
    assert not client.IS_CONNECTED.is_set()


def test_finished_and_fresh_coroutines():
    coro = Pelora._dummy_callback(1)
    with pytest.raises(TypeError, match="non-None"):
        coro.send(1)
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value is None
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("after"))
    assert coro.close() is None

    fresh = Pelora._dummy_callback(2)
    with pytest.raises(KeyError):
        fresh.throw(KeyError)  # into a coroutine that never started: it ends
    with pytest.raises(RuntimeError):
        fresh.send(None)
    closed = Pelora._dummy_callback(3)
    assert closed.close() is None
    with pytest.raises(RuntimeError):
        closed.send(None)


AWAITABLES = [
    ("subscribe", lambda c: c.subscribe(["AAPL"])),
    ("unsubscribe", lambda c: c.unsubscribe(["AAPL"])),
    ("check_round_trip_time", lambda c: c.check_round_trip_time()),
    ("wait_closed", lambda c: c.wait_closed()),
    ("start_ticker", lambda c: c.start_ticker()),
    ("stop_signal_handler", lambda c: c.stop_signal_handler()),
    ("_sleep_backoff", lambda c: c._sleep_backoff()),
    ("_async_shutdown", lambda c: c._async_shutdown()),
    ("_dummy_callback", lambda c: c._dummy_callback("msg")),
    ("_dummy_error_callback", lambda c: c._dummy_error_callback(ValueError())),
]


@pytest.mark.parametrize("name, make", AWAITABLES, ids=[n for n, _ in AWAITABLES])
@pytest.mark.parametrize("fate", ["dropped", "closed", "started"])
def test_dropped_before_it_ran_it_warns_as_python_coroutines_do(loop, name, make, fate):
    client = Pelora(loop, guest=True)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        coro = make(client)
        if fate == "closed":
            coro.close()
        elif fate == "started":
            try:
                coro.send(None)
            except BaseException:
                pass
        del coro
        gc.collect()
    qualname = f"Pelora.{name}"
    ours = [(w.category, str(w.message)) for w in caught if f"'{qualname}'" in str(w.message)]
    expected = [(RuntimeWarning, f"coroutine '{qualname}' was never awaited")] if fate == "dropped" else []
    assert ours == expected


def test_the_warning_reads_as_for_a_python_coroutine():
    async def plain():
        pass

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plain()
        Pelora._dummy_callback(None)
        gc.collect()
    texts = [str(w.message).replace(plain.__qualname__, "NAME") for w in caught]
    assert texts == ["coroutine 'NAME' was never awaited",
                     "coroutine 'Pelora._dummy_callback' was never awaited"]


def test_send_drives_the_awaited_object_and_returns_its_result(harness):
    steps = []

    async def script(transport, rounds):
        steps.append(await asyncio.sleep(0, "first"))
        return [rounds]

    connect(harness.client, harness.loop, script)
    coro = harness.client.check_round_trip_time(7)
    assert coro.send(None) is None  # asyncio.sleep(0) yields a bare None
    assert coro.cr_await is not None
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == [7] and steps == ["first"]


def test_stop_iteration_inside_does_not_end_it_quietly(harness):
    def script(transport, rounds):
        raise StopIteration(["looks like a result"])

    connect(harness.client, harness.loop, script)
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as caught:
        harness.loop.run_until_complete(harness.client.check_round_trip_time(1))
    assert type(caught.value.__cause__) is StopIteration


def test_reentrant_send_is_refused(harness):
    seen = []

    async def script(transport, rounds):
        seen.append(outer.cr_running)
        with pytest.raises(ValueError, match="coroutine already executing"):
            outer.send(None)
        with pytest.raises(ValueError, match="coroutine already executing"):
            outer.close()
        return []

    connect(harness.client, harness.loop, script)
    outer = harness.client.check_round_trip_time(1)
    with pytest.raises(StopIteration):
        outer.send(None)
    assert seen == [True]


class CallsBackOnClose:
    """An awaitable whose close() calls back into the coroutine awaiting it, once."""

    def __init__(self):
        self.coro = None
        self.refused = []

    def __await__(self):
        return self

    def __next__(self):
        return None

    def send(self, value):
        return None

    def close(self):
        coro, self.coro = self.coro, None
        for again in (coro.close, lambda: coro.send(None)) if coro else ():
            try:
                again()
            except ValueError as e:
                self.refused.append(str(e))


def test_calls_back_while_the_delegate_closes_are_refused(harness):
    delegate = CallsBackOnClose()
    connect(harness.client, harness.loop, lambda transport, rounds: delegate)
    delegate.coro = coro = harness.client.check_round_trip_time(1)
    assert coro.send(None) is None  # suspended in the delegate
    assert coro.close() is None
    assert delegate.refused == ["coroutine already executing"] * 2
    assert coro.cr_await is None
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_throw_goes_to_the_awaited_object(harness):
    async def script(transport, rounds):
        try:
            await asyncio.sleep(0)
        except KeyError as e:
            return [str(e)]
        return []

    connect(harness.client, harness.loop, script)
    coro = harness.client.check_round_trip_time(1)
    coro.send(None)
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("caught"))
    assert stop.value.value == ["'caught'"]

    uncaught = harness.client.check_round_trip_time(1)
    uncaught.send(None)
    with pytest.raises(ZeroDivisionError):
        uncaught.throw(ZeroDivisionError())
    with pytest.raises(RuntimeError):
        uncaught.send(None)


def test_close_of_a_suspended_coroutine_runs_cleanup(harness):
    ended = []

    async def script(transport, rounds):
        try:
            await asyncio.sleep(0)
        finally:
            ended.append(rounds)
        return []

    connect(harness.client, harness.loop, script)
    coro = harness.client.check_round_trip_time(4)
    coro.send(None)
    assert coro.close() is None and ended == [4]
    with pytest.raises(RuntimeError):
        coro.send(None)

    async def failing_cleanup(transport, rounds):
        try:
            await asyncio.sleep(0)
        finally:
            raise KeyError("cleanup")

    connect(harness.client, harness.loop, failing_cleanup)
    coro = harness.client.check_round_trip_time(1)
    coro.send(None)
    with pytest.raises(KeyError, match="cleanup"):
        coro.close()


def test_close_of_a_suspended_connection_cycle(loop, monkeypatch):
    monkeypatch.setattr(mod, "ws_connect", hang := Hang())
    client = Pelora(loop)

    async def drive():
        coro = client.start_ticker()
        coro.send(None)  # suspended in the connect attempt
        client.IS_CONNECTED.set()
        assert coro.close() is None

    loop.run_until_complete(drive())
    assert hang.ended == [GeneratorExit]
    assert not client.IS_CONNECTED.is_set()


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
    monkeypatch.setattr(mod, "ws_connect", Hang())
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


# Ways a suspended coroutine can be dropped: each returns the client.
def _pending_backoff(loop, monkeypatch):
    client = Weak(loop)
    client.min_backoff = 1000.0
    loop.create_task(client._sleep_backoff())
    return client


def _pending_round_trip(loop, monkeypatch):
    client = Weak(loop)

    async def script(transport, rounds):
        await loop.create_future()

    connect(client, loop, script)
    loop.create_task(client.check_round_trip_time(3))
    return client


def _pending_connect(loop, monkeypatch):
    monkeypatch.setattr(mod, "ws_connect", Hang())
    client = Weak(loop)
    client.start_websocket()
    return client


class OpenForever:
    """A ws_connect whose connection opens at once and never ends."""

    def __init__(self):
        self.underlying = []

    async def __call__(self, factory, url, **kwargs):
        transport, underlying = make_transport(asyncio.get_running_loop())
        self.underlying.append(underlying)
        listener = factory()
        listener.on_ws_connected(transport)
        return transport, listener


def _pending_disconnect(loop, monkeypatch):
    # The cycle waits for the end of an open connection.
    monkeypatch.setattr(mod, "ws_connect", OpenForever())
    client = Weak(loop)
    client.start_websocket()
    return client


def _pending_signal_stop(loop, monkeypatch):
    # The signal handler's task waits for a cycle that never ends.
    monkeypatch.setattr(mod, "ws_connect", OpenForever())
    client = Weak(loop)
    client.start_websocket()
    loop.create_task(client.stop_signal_handler(0))
    return client


async def _stubborn():
    while True:
        try:
            await asyncio.sleep(1000)
        except asyncio.CancelledError:
            pass


def _pending_shutdown(loop, monkeypatch):
    # The shutdown waits for a task that will not be cancelled.
    client = Weak(loop)
    loop.create_task(_stubborn())
    loop.create_task(client._async_shutdown())
    loop.call_later(0.01, loop.stop)  # it cancels every other task, so no run_until_complete
    loop.run_forever()
    return client


def _self_referencing(loop, monkeypatch):
    # Not in a task: the awaited object holds the coroutine awaiting it.
    client = Weak(loop)
    holder = []

    async def script(transport, rounds):
        await loop.create_future()

    connect(client, loop, lambda t, r: _holding(holder, script(t, r)))
    coro = client.check_round_trip_time(1)
    holder.append(coro)
    coro.send(None)
    return client


async def _holding(holder, inner):
    return await inner


@pytest.mark.parametrize("suspend", [_pending_backoff, _pending_round_trip, _pending_connect,
                                     _pending_disconnect, _pending_signal_stop, _pending_shutdown,
                                     _self_referencing])
def test_dropped_while_suspended_leaks_nothing(suspend, monkeypatch):
    def one_round():
        loop = asyncio.new_event_loop()
        client = suspend(loop, monkeypatch)
        loop.run_until_complete(asyncio.sleep(0.01))
        ref = weakref.ref(client)
        loop.close()
        return ref

    gc.collect()
    before = sum(type(o) is CORO for o in gc.get_objects())
    refs = [one_round() for _ in range(5)]
    gc.collect()
    assert [r() is None for r in refs] == [True] * 5
    assert sum(type(o) is CORO for o in gc.get_objects()) == before


def test_run_in_thread_makes_a_new_decorator_each_time():
    first, second = Pelora.run_in_thread(), Pelora.run_in_thread()
    assert first is not second and callable(first)


def _blocking(a, b=0, *, c=0):
    """Adds up in a worker thread."""
    return a + b + c, threading.get_ident()


def test_run_in_thread_wrapper(loop):
    wrapper = Pelora.run_in_thread()(_blocking)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
        "_blocking", "_blocking", _blocking.__doc__, __name__)
    assert wrapper.__wrapped__ is _blocking
    assert inspect.signature(wrapper) == inspect.signature(_blocking)
    assert inspect.iscoroutinefunction(wrapper)
    total, ident = loop.run_until_complete(wrapper(1, 2, c=3))
    assert total == 6 and ident != threading.get_ident()
    coro = wrapper(0)
    assert coro.__qualname__ == "_blocking" and asyncio.iscoroutine(coro)
    coro.close()


def test_run_in_thread_reraises_and_needs_awaiting(loop):
    calls, error = [], KeyError("inside")

    @Pelora.run_in_thread()
    def job(x):
        calls.append(x)
        raise error

    with pytest.raises(KeyError) as caught:
        loop.run_until_complete(job(1))
    assert caught.value is error and calls == [1]
    with pytest.warns(RuntimeWarning, match="job' was never awaited"):
        job(2)
        gc.collect()
    job(3).close()
    gc.collect()
    loop.run_until_complete(asyncio.sleep(0.01))
    assert calls == [1]


def test_run_in_thread_as_a_method_decorator(loop):
    class Client(QuietPelora):
        @Pelora.run_in_thread()
        def blocking(self, x):
            return self, x, threading.get_ident()

    client = Client(loop)
    me, x, ident = loop.run_until_complete(client.blocking(5))
    assert me is client and x == 5 and ident != threading.get_ident()
    assert inspect.iscoroutinefunction(client.blocking)


def test_run_in_thread_decorator_takes_func_by_keyword(loop):
    def double(x):
        return 2 * x

    wrapped = Pelora.run_in_thread()(func=double)
    assert wrapped.__name__ == "double"
    assert loop.run_until_complete(wrapped(4)) == 8
    with pytest.raises(TypeError):
        Pelora.run_in_thread()(function=double)
