"""Closing and shutdown: at each point of the cycle, either side's closing handshake, cancellation."""

import asyncio
import itertools
import logging
import threading

import picows
import pytest
from websockets.exceptions import ConnectionClosedOK

from pelora.pelora import Pelora
from tests.support.framepath import frame, sent_frames
from tests.support.guests import GENEROUS, until
from tests.support.netclient import ABORTED, CLOSE_REASON, CONNECTED, DISCONNECTED, PREFIX_CONNECT_ERROR

LOGGER = "pelora.pelora"
ERROR, WARNING, INFO = logging.ERROR, logging.WARNING, logging.INFO
CLOSED_BY_USER = "Pelora disconnected with code :: 1000, message :: Connection closed by the user. "
OPCODE_CLOSE = 0x8


def _ticker_task_of(s, start):
    """start() and the task it made (the cycle)."""
    before = asyncio.all_tasks(s.loop)
    start()
    [task] = asyncio.all_tasks(s.loop) - before
    return task


@pytest.mark.parametrize("mode", ["stall", "serve"])
def test_close_during_connection_attempt(feed, make_session, mode):
    feed.set_mode(mode)
    s = make_session(connect_timeout=0.3 if mode == "stall" else 3.0)

    async def scenario():
        await s.client.subscribe(["A"])
        s.start()
        if mode == "stall":
            await feed.wait_for_async(lambda: feed.rejected == 1)
        else:
            await asyncio.sleep(0)  # the cycle's first step: the attempt is on its way
        s.client.close_websocket()

    s.run(scenario)
    lines = s.log.leveled()
    assert not s.log.backoffs() and lines[-1] == (INFO, DISCONNECTED)
    assert not s.of("open") and not s.client.IS_CONNECTED.is_set()
    if mode == "stall":
        # The attempt runs out its time, then the cycle ends.
        assert lines == [(ERROR, PREFIX_CONNECT_ERROR), (INFO, DISCONNECTED)]
        assert feed.rejected == 1
    else:
        # The connection opened after the close request: closed at once, never
        # adopted, nothing resubscribed.
        # The feed's answer to the close may be read before the cycle resumes.
        assert sorted(lines) == sorted([(INFO, CONNECTED), (INFO, CLOSED_BY_USER),
                                        (INFO, DISCONNECTED)])
        assert [(r.kind, r.close_code, r.close_reason) for r in feed.received] == [
            ("close", 1000, CLOSE_REASON)]
        assert s.of("close") == ["Socket closed."]


def test_close_during_backoff(feed, make_session):
    feed.set_mode("down")
    s = make_session(min_backoff=30.0, max_backoff=30.0)  # the test would time out

    async def scenario():
        s.start()
        await s.until(s.log.backoffs, "the backoff")
        s.client.close_websocket()

    s.run(scenario)
    lines = s.log.leveled()
    assert [level for level, _ in lines] == [ERROR, WARNING, INFO, INFO]
    assert lines[2:] == [(INFO, ABORTED), (INFO, DISCONNECTED)]


@pytest.mark.parametrize("times", [1, 2], ids=["once", "twice"])
def test_close_while_connected(feed, make_session, times):
    # picows sends one close frame a connection: a second close_websocket
    # sends nothing more.
    s = make_session()
    others = []

    async def scenario():
        others.append(asyncio.get_running_loop().create_task(asyncio.sleep(3600)))
        s.start()
        await s.opened(1, feed)
        for _ in range(times):
            s.client.close_websocket()

    s.run(scenario)
    assert others[0].cancelled()
    assert [(r.kind, r.close_code, r.close_reason) for r in feed.frames("close")] == [
        ("close", 1000, CLOSE_REASON)]
    assert feed.accepted == 1 and not s.log.backoffs()
    assert s.log.leveled() == [(INFO, CONNECTED), (INFO, CLOSED_BY_USER), (INFO, DISCONNECTED)]
    assert s.events == [("open", "Socket opened."), ("close", "Socket closed.")]
    assert not s.client.IS_CONNECTED.is_set()


def test_close_before_start(feed, make_session):
    s = make_session()
    others = []

    async def scenario():
        others.append(asyncio.get_running_loop().create_task(asyncio.sleep(3600)))
        s.client.close_websocket()
        s.start()

    s.run(scenario)
    assert others[0].cancelled()
    assert s.log.leveled() == [(INFO, DISCONNECTED)]
    assert feed.handshakes == [] and feed.rejected == 0 and feed.accepted == 0


def test_cancelling_the_cycle_while_connected(feed, make_session):
    s = make_session()

    async def scenario():
        ticker = _ticker_task_of(s, s.start)
        await s.opened(1, feed)
        ticker.cancel()
        await asyncio.wait([ticker])
        assert ticker.cancelled()
        assert not s.client.IS_CONNECTED.is_set()
        with pytest.raises(AttributeError):
            await s.client.check_round_trip_time()
        # The cycle closed the link on its way out; when the link ends, only the
        # close callback runs (no reconnection, no shutdown).
        feed.drop()
        await s.until(lambda: s.of("close"), "the close callback")
        assert not s.client.IS_CONNECTED.is_set()

    s.run(scenario, ends_client=False)
    assert DISCONNECTED not in s.log.lines()
    assert not s.log.backoffs() and feed.accepted == 1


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
        assert feed.wait_frames("close") and feed.closes() == [(1000, CLOSE_REASON)]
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
    assert feed.closes() == [(1000, CLOSE_REASON)]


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
    assert feed.closes() == [(1000, CLOSE_REASON)]
    feed.wait_for(lambda: feed.connections == 0, what="the link closed")


def close_frame(payload: bytes):
    return frame(payload, picows.WSMsgType.CLOSE)


# The server's close payload; the payload of the client's answer.
ANSWERS = [
    pytest.param(b"\x03\xe9going away", b"\x03\xe9", id="1001-with-reason"),
    pytest.param(b"\x03\xe8", b"\x03\xe8", id="1000-without-reason"),
    pytest.param(b"\x0f\xa0d\xc3\xa9j\xc3\xa0", b"\x0f\xa0", id="4000-utf8-reason"),
    pytest.param(b"", b"", id="no-code"),  # 1005 must not go on the wire: no code either
]


@pytest.mark.parametrize("payload, answer", ANSWERS)
def test_server_close_is_answered_then_disconnected(harness, caplog, payload, answer):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    harness.listener.on_ws_frame(harness.transport, close_frame(payload))
    assert sent_frames(harness.underlying) == [(OPCODE_CLOSE, answer)]
    assert harness.underlying.closed
    assert [r.getMessage() for r in caplog.records if r.name == "pelora.pelora"][0].startswith(
        "Pelora disconnected with code :: ")


def test_reply_to_the_clients_own_close_sends_nothing_more(harness):
    harness.client.close_websocket()  # no transport adopted: nothing sent yet
    harness.listener.on_ws_connected(harness.transport)  # closed while connecting: one close frame
    harness.listener.on_ws_frame(harness.transport, close_frame(b"\x03\xe8"))
    assert sent_frames(harness.underlying) == [(OPCODE_CLOSE, b"\x03\xe8Connection closed by the user.")]
    assert harness.underlying.closed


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


def test_server_close_ends_in_a_clean_closing_handshake(ws_feed, make_session):
    connections = itertools.count()

    async def script(ws):
        if next(connections) == 0:  # the first connection only: the next one stays up
            await ws.close(1001, "going away")

    server = ws_feed(script)
    s = make_session()

    async def scenario():
        s.start()
        await s.until(lambda: len(s.of("open")) >= 2, "the reconnection")
        s.client.close_websocket()

    s.run(scenario)
    server.wait_for(lambda: len(server.ended) == 2, what="both connections to end")
    first, second = server.ended
    assert type(first) is ConnectionClosedOK, repr(first)
    assert (first.sent.code, first.sent.reason) == (1001, "going away")
    assert (first.rcvd.code, first.rcvd.reason) == (1001, "")
    # The client's own close: its frame, then the server's echo of it.
    assert type(second) is ConnectionClosedOK, repr(second)
    assert (second.rcvd.code, second.rcvd.reason) == (1000, "Connection closed by the user.")
    assert (logging.INFO, "Pelora disconnected with code :: 1001, message :: going away ") in s.log.leveled()


@pytest.mark.parametrize("peer", ["never-answers-the-handshake", "never-answers-the-close",
                                  "answers", "never-started"])
def test_wait_closed_returns_within_the_grace(feed, peer):
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        if peer != "never-started":
            if peer == "never-answers-the-handshake":
                feed.set_mode("stall")
            client.start_websocket(message_update_callback=lambda quote: None)
            if peer == "never-answers-the-handshake":
                await until(lambda: feed.rejected)
            else:
                await asyncio.wait_for(client.IS_CONNECTED.wait(), GENEROUS)
            feed.silent = peer == "never-answers-the-close"
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), GENEROUS)
        assert not client.IS_CONNECTED.is_set()
        # Nothing of the client's is left on the loop.
        await until(lambda: asyncio.all_tasks() == {asyncio.current_task()})

    asyncio.run(main())
    if peer != "never-answers-the-handshake":
        # The dropped connection ends on the server's side too.
        feed.wait_for(lambda: feed.connections == 0, timeout=GENEROUS, what="the connection's end")


def test_wait_closed_waits_for_the_close():
    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        waiter = asyncio.create_task(client.wait_closed())
        await asyncio.sleep(0.05)
        assert not waiter.done()
        client.close_websocket()
        await asyncio.wait_for(waiter, GENEROUS)

    asyncio.run(main())
