"""SIGINT and SIGTERM: they close the client, then go on to the handler that was there before."""

import asyncio
import logging
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from pelora import loop_signals
from pelora.pelora import Pelora
from tests.support.guests import GENEROUS, GuestChild

LOGGER = "pelora.pelora"
CHILD = str(Path(__file__).parent / "support" / "child_client.py")
REASON = b"Connection closed by the user."
USER_CLOSE = (1000, REASON)
CLOSING = "pelora.pelora INFO WebSocket closure initiated by user interrupt."
SHUTDOWN = "pelora.pelora INFO Websocket disconnected."
PEER_CLOSED = ("pelora.pelora INFO Pelora disconnected with code :: 1000, "
               "message :: Connection closed by the user. ")
KEYBOARD_INTERRUPT = "KeyboardInterrupt"  # the child died of it: rc -SIGINT and a traceback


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


class Child:
    """child_client.py in its own process; its stdout and stderr lines are
    collected by reader threads so the test can wait for markers."""

    def __init__(self, *args: str) -> None:
        # The environment passes through: PYTHONPATH, and the feed's
        # PELORA_FEED_HOST and SSL_CERT_FILE set by the fixtures.
        self.proc = subprocess.Popen([sys.executable, CHILD, *args], env=dict(os.environ),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out: list[str] = []
        self.err: list[str] = []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(s, into), daemon=True)
                         for s, into in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self._readers:
            r.start()

    def _read(self, stream, into: list[str]) -> None:
        for line in stream:
            with self._cond:
                into.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, lines: list[str], text: str, timeout: float = 15.0) -> None:
        with self._cond:
            if not self._cond.wait_for(lambda: text in lines or self.proc.poll() is not None,
                                       timeout) or text not in lines:
                raise AssertionError(f"no {text!r} from the child; {self.describe()}")

    def kill(self, signum: int) -> None:
        self.proc.send_signal(signum)

    def finish(self, timeout: float = 15.0) -> int:
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the child hung; {self.describe()}")
        for r in self._readers:
            r.join(5)
        return rc

    def describe(self) -> str:
        return f"rc={self.proc.poll()} stdout={self.out} stderr={self.err}"


def in_order(lines: list[str], *wanted: str) -> bool:
    """Each wanted line occurs exactly once, in this order."""
    if any(lines.count(w) != 1 for w in wanted):
        return False
    positions = [lines.index(w) for w in wanted]
    return positions == sorted(positions)


def connected_child(feed, *args: str) -> Child:
    child = Child(*args)
    child.wait_line(child.out, "CONNECTED")
    feed.wait_for(lambda: feed.subscriptions() == {"AAPL", "MSFT"}, what="the child's subscription")
    return child


# mode, signal, extra args, exit status, stdout markers in order, handlers left at exit
CASES = [
    pytest.param("run_forever", "SIGINT", [], KEYBOARD_INTERRUPT,
                 ["SLEEPER CANCELLED", "LOOP STOPPED"], None, id="sigint-default"),
    pytest.param("run_forever", "SIGTERM", [], -signal.SIGTERM,
                 ["SLEEPER CANCELLED", "LOOP STOPPED"], None, id="sigterm-default"),
    pytest.param("run_forever", "SIGINT", ["--catch"], 0,
                 ["SLEEPER CANCELLED", "LOOP STOPPED", "KEYBOARDINTERRUPT", "EXIT"],
                 "SIGINT=default_int_handler SIGTERM=SIG_DFL", id="sigint-caught"),
    # A Python handler is called with (signum, None) and is put back.
    pytest.param("run_forever", "SIGTERM", ["--custom", "SIGTERM"], 0,
                 ["SLEEPER CANCELLED", "LOOP STOPPED", "HANDLER 15 None", "EXIT"],
                 "SIGINT=default_int_handler SIGTERM=on_signal", id="sigterm-custom"),
    pytest.param("run_forever", "SIGINT", ["--custom", "SIGINT"], 0,
                 ["SLEEPER CANCELLED", "LOOP STOPPED", "HANDLER 2 None", "EXIT"],
                 "SIGINT=on_signal SIGTERM=SIG_DFL", id="sigint-custom"),
    # An ignored signal stays ignored: put back, and not delivered again.
    pytest.param("run_forever", "SIGTERM", ["--ignore", "SIGTERM"], 0,
                 ["SLEEPER CANCELLED", "LOOP STOPPED", "EXIT"],
                 "SIGINT=default_int_handler SIGTERM=SIG_IGN", id="sigterm-ignored"),
    pytest.param("run_forever", "SIGINT", ["--ignore", "SIGINT"], 0,
                 ["SLEEPER CANCELLED", "LOOP STOPPED", "EXIT"],
                 "SIGINT=SIG_IGN SIGTERM=SIG_DFL", id="sigint-ignored"),
    pytest.param("asyncio_run", "SIGINT", [], KEYBOARD_INTERRUPT,
                 ["SLEEPER CANCELLED"], None, id="asyncio-run-sigint"),
    pytest.param("asyncio_run", "SIGTERM", [], -signal.SIGTERM,
                 ["SLEEPER CANCELLED"], None, id="asyncio-run-sigterm"),
]


@pytest.mark.parametrize("mode, sig, extra, status, markers, handlers", CASES)
def test_signal_closes_then_reaches_the_earlier_handler(feed, mode, sig, extra, status, markers,
                                                        handlers):
    child = connected_child(feed, mode, *extra)
    child.kill(getattr(signal, sig))
    rc = child.finish()

    assert feed.closes() == [(1000, REASON)], child.describe()
    # The cycle ended on the close handshake and started the shutdown itself.
    assert in_order(child.err, CLOSING, PEER_CLOSED, SHUTDOWN), child.describe()
    assert [m for m in child.out if m in markers] == markers, child.describe()
    if status == KEYBOARD_INTERRUPT:
        assert rc == -signal.SIGINT and "KeyboardInterrupt" in child.err, child.describe()
    else:
        assert rc == status, child.describe()
    if handlers is not None:
        assert f"HANDLERS {handlers}" in child.out, child.describe()


def test_second_client_on_one_loop_passes_the_signal_on(feed):
    # The second client found the first one's loop handler in place; Ctrl-C
    # closes both and still ends in KeyboardInterrupt, and keeps working after.
    child = Child("run_forever", "--two-clients", "--catch")
    feed.wait_for(lambda: feed.connections == 2 and all(
        feed.subscriptions(c) == {"AAPL", "MSFT"} for c in feed.connection_ids()),
        what="both clients' subscriptions")
    child.kill(signal.SIGINT)
    rc = child.finish()

    assert rc == 0, child.describe()
    assert child.out[-3:] == ["KEYBOARDINTERRUPT",
                              "HANDLERS SIGINT=default_int_handler SIGTERM=SIG_DFL", "EXIT"], \
        child.describe()
    assert feed.closes() == [(1000, REASON)] * 2, child.describe()
    feed.wait_for(lambda: feed.connections == 0, what="both links closed")


def test_earlier_loop_left_open_does_not_swallow_sigterm(feed):
    # An earlier run of the recipe left its loop open: the handler the client
    # finds is that loop's placeholder, which would do nothing.
    child = connected_child(feed, "run_forever", "--twice")
    assert child.out[0] == "FIRST DONE", child.describe()
    child.kill(signal.SIGTERM)
    rc = child.finish()

    assert rc == -signal.SIGTERM, child.describe()
    assert feed.closes() == [(1000, REASON)] * 2, child.describe()


def test_application_loop_handler_gets_the_signal_and_keeps_it(feed):
    child = connected_child(feed, "run_forever", "--app-handler", "SIGTERM")
    child.kill(signal.SIGTERM)
    child.wait_line(child.out, "APP STOP 1")
    child.kill(signal.SIGTERM)  # the application's registration is back on the loop
    rc = child.finish()

    assert rc == 0, child.describe()
    assert [m for m in child.out if m.startswith(("APP STOP", "LOOP STOPPED", "EXIT"))] == [
        "LOOP STOPPED", "APP STOP 1", "APP STOP 2", "EXIT"], child.describe()
    assert feed.closes() == [(1000, REASON)], child.describe()
    assert in_order(child.err, CLOSING, PEER_CLOSED, SHUTDOWN), child.describe()


def test_second_sigint_sends_no_second_close(feed):
    # A silent feed never answers the close, so the first stop is still
    # waiting for the cycle when the second SIGINT arrives.
    child = connected_child(feed, "run_forever")
    feed.silent = True
    child.kill(signal.SIGINT)
    child.wait_line(child.err, CLOSING)
    child.kill(signal.SIGINT)
    rc = child.finish()

    feed.wait_frames("close")
    assert feed.closes() == [(1000, REASON)], child.describe()
    # The stop gave up waiting for the cycle and started the shutdown itself.
    assert in_order(child.err, CLOSING, SHUTDOWN), child.describe()
    assert PEER_CLOSED not in child.err
    assert rc == -signal.SIGINT and "KeyboardInterrupt" in child.err, child.describe()


def test_signal_without_a_cycle_shuts_down_after_the_wait(feed):
    child = Child("run_forever", "--no-start")
    child.wait_line(child.out, "READY")
    child.kill(signal.SIGTERM)
    rc = child.finish()

    # Only the stop's own timeout can start the shutdown here: no cycle ever
    # ran to finish.
    assert in_order(child.err, CLOSING, SHUTDOWN), child.describe()
    assert child.out == ["READY", "SLEEPER CANCELLED", "LOOP STOPPED"], child.describe()
    assert rc == -signal.SIGTERM
    assert feed.accepted == 0 and feed.received == []


def test_loop_in_another_thread_takes_no_signals_and_closes_on_request(feed, caplog):
    caplog.set_level(logging.DEBUG, logger="pelora.pelora")
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    made: dict[str, object] = {}
    ready = threading.Event()

    def run() -> None:
        loop = asyncio.new_event_loop()
        client = Pelora(loop)
        client.start_websocket()
        loop.create_task(client.subscribe(["AAPL"]))
        made.update(loop=loop, client=client)
        ready.set()
        loop.run_forever()  # the client's shutdown stops it
        loop.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert ready.wait(10)
    feed.wait_for(lambda: feed.subscriptions() == {"AAPL"}, what="the subscription")
    made["loop"].call_soon_threadsafe(made["client"].close_websocket)
    thread.join(10)

    assert not thread.is_alive(), "the loop did not stop"
    feed.wait_frames("close")
    assert feed.closes() == [(1000, REASON)]
    debug = [r.getMessage() for r in caplog.records
             if r.name == "pelora.pelora" and r.levelno == logging.DEBUG and "signal" in r.getMessage()]
    assert debug == [f"signal handler for {name} not supported on this loop/thread"
                     for name in ("SIGINT", "SIGTERM")]
    assert {s: signal.getsignal(s) for s in before} == before


# signal, child options, exit status, markers after QUOTE, whether the close frame goes out
SIGNAL_CASES = [
    # Ctrl-C under asyncio.run cancels the main task; its finally closes the
    # client, then asyncio.run raises KeyboardInterrupt, as without pelora.
    pytest.param(signal.SIGINT, [], -signal.SIGINT, ["MAIN CANCELLED", "CLOSED", "HOST TASK ALIVE"],
                 True, id="sigint"),
    # SIGTERM at its default disposition ends the process at once.
    pytest.param(signal.SIGTERM, [], -signal.SIGTERM, [], False, id="sigterm-default"),
    # A host that handles SIGTERM itself gets its orderly close.
    pytest.param(signal.SIGTERM, ["--sigterm-cancels"], 0,
                 ["MAIN CANCELLED", "CLOSED", "HOST TASK ALIVE"], True, id="sigterm-host-handler"),
]


@pytest.mark.parametrize("signum, options, status, markers, close_frame", SIGNAL_CASES)
def test_signals_stay_the_hosts(feed, signum, options, status, markers, close_frame):
    feed.start_stream(rate=50)
    child = GuestChild("until-cancelled", *options)
    child.wait_line("QUOTE")
    child.proc.send_signal(signum)
    rc, out, err = child.finish()
    assert rc == status, (out, err)
    assert out[out.index("QUOTE") + 1:] == markers, (out, err)
    if signum == signal.SIGINT:
        assert err.rstrip().endswith("KeyboardInterrupt"), err
    else:
        assert "Traceback" not in err, err
    # Whichever way it ended, the server sees the connection end.
    feed.wait_for(lambda: feed.connections == 0, timeout=GENEROUS, what="the connection's end")
    assert feed.closes() == ([USER_CLOSE] if close_frame else [])


def _ours(signum: int, frame: object) -> None:
    pass


def _add(loop):
    loop.add_signal_handler(signal.SIGUSR1, _ours, signal.SIGUSR1, None)


def _add_then_remove(loop):
    _add(loop)
    loop.remove_signal_handler(signal.SIGUSR1)


class _LoopOfAnotherKind(asyncio.AbstractEventLoop):
    """Stands for a loop that keeps its signal handlers out of sight (uvloop)."""

    def close(self):
        pass


@pytest.mark.parametrize("make_loop, setup, expected", [
    (asyncio.new_event_loop, _add, _ours),
    (asyncio.new_event_loop, lambda loop: None, None),
    (asyncio.new_event_loop, _add_then_remove, None),
    (_LoopOfAnotherKind, lambda loop: None, loop_signals.NOT_SHOWN),
], ids=["registered", "none", "removed", "not-shown"])
def test_the_loops_registered_signal_callback_is_read(make_loop, setup, expected):
    loop = make_loop()
    try:
        setup(loop)
        assert loop_signals.registered_callback(loop, signal.SIGUSR1) is expected
    finally:
        loop.close()  # removes what is left
