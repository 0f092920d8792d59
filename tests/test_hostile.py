"""A real client against a feed that misbehaves: restarts, hostile frames,
handshakes that never finish. Nothing may crash or hang; every failure is
logged or reaches the error callback, and the next good frame arrives."""

from __future__ import annotations

import asyncio
import base64
import logging
import threading
from typing import Any, Callable

import pytest
from picows import WSMsgType
from picows.picows import _make_test_ws_frame

from pelora import wire
from pelora.feed.frames import ws_frame
from pelora.pelora import Pelora, PeloraListener
from tests.support.framepath import make_transport

SYMBOLS = ["AAPL", "MSFT", "TSLA"]
MAX_FRAME = 10 * 1024 * 1024  # picows's default max_frame_size, which the client keeps


class Running:
    """A client on its own loop in its own thread, the way an application
    runs one beside other work. Built on that thread, so it takes no
    signals. ``events`` holds what the callbacks got: (kind, argument) with
    kind "msg", "err", "open" or "close"."""

    def __init__(self, symbols=SYMBOLS, wrap_msg=None, **settings: float) -> None:
        self._wrap_msg = wrap_msg or (lambda record: record)
        self.events: list[tuple[str, Any]] = []
        self._cond = threading.Condition()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(list(symbols), settings),
                                        name="pelora-client", daemon=True)
        self._thread.start()
        assert self._ready.wait(10)

    def _run(self, symbols: list[str], settings: dict[str, float]) -> None:
        loop = self.loop = asyncio.new_event_loop()
        client = self.client = Pelora(loop)
        for name, value in settings.items():
            setattr(client, name, value)
        client.start_websocket(self._wrap_msg(self._recorder("msg")),
                               *(self._recorder(k) for k in ("err", "open", "close")))
        if symbols:
            loop.create_task(client.subscribe(symbols))
        self._ready.set()
        loop.run_forever()  # until the client's shutdown stops it
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()

    def _recorder(self, kind: str):
        async def record(arg: Any) -> None:
            with self._cond:
                self.events.append((kind, arg))
                self._cond.notify_all()
        return record

    def wait(self, condition: Callable[[], Any], timeout: float = 10.0, what: str = "condition"):
        with self._cond:
            if not self._cond.wait_for(condition, timeout):
                raise AssertionError(f"no {what} within {timeout}s; events={self.brief()}")
            return condition()

    def wait_quote(self, quote_id: str) -> list[tuple[str, Any]]:
        """Waits for the quote with this id; returns the events before it and
        forgets them all."""
        def arrived():
            return any(k == "msg" and a.get("id") == quote_id for k, a in self.events)
        self.wait(arrived, what=f"quote {quote_id}")
        with self._cond:
            i = next(i for i, (k, a) in enumerate(self.events) if k == "msg" and a.get("id") == quote_id)
            before, self.events = self.events[:i], self.events[i + 1:]
        return before

    def forget(self) -> None:
        with self._cond:
            self.events.clear()

    def run(self, coro, timeout: float = 10.0) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.client.close_websocket)
            self._thread.join(10)
        assert not self._thread.is_alive(), "the client's loop did not stop after close_websocket"

    def brief(self) -> list:
        return [(k, a if k != "msg" else a.get("id")) for k, a in self.events][-20:]


@pytest.fixture
def running(feed):
    made: list[Running] = []

    def make(**kwargs) -> Running:
        made.append(Running(**kwargs))
        return made[-1]
    yield make
    for r in made:
        r.close()


def resubscribed(feed, conn_id: int, symbols) -> bool:
    """This connection's first request carried the whole set."""
    requests = feed.requests(conn_id)
    return bool(requests) and "subscribe" in requests[0] and sorted(requests[0]["subscribe"]) == sorted(symbols)


def wait_new_connection(feed, after: int, symbols=SYMBOLS, timeout: float = 10.0) -> int:
    """The id of the first connection newer than ``after`` that resubscribed."""
    def found():
        return next((h.conn_id for h in feed.handshakes
                     if h.conn_id > after and resubscribed(feed, h.conn_id, symbols)), None)
    return feed.wait_for(found, timeout, f"a resubscribed connection after #{after}")


def good(feed, quote_id: str, conn_id: int | None = None) -> None:
    assert feed.push({"id": quote_id, "price": 1.5}, conn_id=conn_id) == 1


def pelora_log(caplog, level: int = logging.INFO) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "pelora.pelora" and r.levelno >= level]


# ---------------------------------------------------------------- restarts

def test_hundred_restarts_keep_the_subscription_set(feed, running, caplog):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    # Every connection counts as stable, so a drop reconnects at once; a
    # stopped feed makes the attempts fail, with short backoffs.
    r = running(min_backoff=0.005, max_backoff=0.02, min_stable_secs=0.0)
    symbols = list(SYMBOLS)
    conn = wait_new_connection(feed, 0, symbols)
    for i in range(100):
        if i % 2:
            feed.stop()
            feed.start()  # same port: the server's records carry on
        else:
            feed.drop()
        conn = wait_new_connection(feed, conn, symbols)
        if i == 50:
            r.run(r.client.unsubscribe(["MSFT"]))
            symbols.remove("MSFT")
            feed.wait_for(lambda: {"unsubscribe": ["MSFT"]} in feed.requests(conn), what="the unsubscribe")

    good(feed, "AFTER", conn)
    kinds = [k for k, _ in r.wait_quote("AFTER")]
    assert kinds.count("open") == feed.accepted == 101, r.brief()
    assert "err" not in kinds
    assert pelora_log(caplog).count("Connected to Yahoo") == 101
    assert not [m for m in pelora_log(caplog, logging.ERROR) if not m.startswith("Error occured on connect :: ")]


# ---------------------------------------------------------------- hostile frames

def b64(pb: bytes) -> bytes:
    return base64.b64encode(pb)


def at_size(fields: dict, size: int) -> Callable[[], bytes]:
    """A pricing envelope padded with trailing spaces to exactly ``size``
    bytes; built when sent."""
    def build() -> bytes:
        env = wire.envelope(wire.encode(fields))
        assert len(env) <= size
        return env + b" " * (size - len(env))
    return build


BIG = {"id": "B" * 7_000_000, "price": 2.5}  # its base64 envelope is ~9.3 MB, inside one 10 MiB frame
ERR_ENVELOPE = "no string field 'message' in JSON envelope"
ERR_BASE64 = "invalid base64 payload"
ERR_PROTOBUF = "malformed or truncated protobuf data"
BROKEN = {"id": b"AB\xffC"}
BROKEN_UTF8 = b'\xff\xfe{"message":"' + b64(wire.encode(BROKEN)) + b'"}\xc3'


def send(*frames: tuple[bytes | Callable[[], bytes], WSMsgType, bool]):
    def act(feed, conn):
        for payload, msg_type, fin in frames:
            payload = payload() if callable(payload) else payload
            assert feed.push_raw(payload, msg_type, conn_id=conn, fin=fin) == 1
    return act


def text(payload: bytes | Callable[[], bytes]):
    return send((payload, WSMsgType.TEXT, True))


# What the feed does; what the client's callbacks get for it before the next
# good frame: ("err", message), ("msg", quote), None for nothing at all, or
# "reconnect" when the connection must end and a new one come up; the close
# codes of the frames the client sends for it (None: a frame without a code);
# a line the client logs.
FRAMES = [
    pytest.param(text(b"\x00\x01 not json {{"), ("err", ERR_ENVELOPE), None, None, id="garbage-text"),
    pytest.param(text(b""), ("err", ERR_ENVELOPE), None, None, id="empty-text"),
    pytest.param(text(b'{"message":"not base64!"}'), ("err", ERR_BASE64), None, None, id="bad-base64"),
    pytest.param(text(wire.envelope(b"\x0a\x05ab")), ("err", ERR_PROTOBUF), None, None, id="bad-protobuf"),
    # picows does not check text frames for UTF-8; the envelope scan works on
    # bytes and text fields are decoded with replacement.
    pytest.param(text(BROKEN_UTF8), ("msg", BROKEN), None, None, id="invalid-utf8-text"),
    pytest.param(send((wire.envelope(wire.encode({"id": "BIN"})), WSMsgType.BINARY, True)), None, None, None,
                 id="binary"),
    pytest.param(send((b"unasked", WSMsgType.PONG, True)), None, None, None, id="unsolicited-pong"),
    pytest.param(send((wire.envelope(wire.encode({"id": "FRAG"}))[:20], WSMsgType.TEXT, False),
                      (wire.envelope(wire.encode({"id": "FRAG"}))[20:], WSMsgType.CONTINUATION, True)),
                 ("msg", {"id": "FRAG"}), None, None, id="fragmented"),
    pytest.param(text(at_size(BIG, MAX_FRAME)), ("msg", BIG), None, None, id="10MiB-at-the-limit"),
    # picows refuses the frame at its header: close 1009, then the
    # connection ends and the error comes out of wait_disconnected. Only the
    # header and the payload's start are sent: picows still delivers a
    # refused frame whose whole payload arrives within its 10 ms before the
    # disconnect, which would make the outcome a race.
    pytest.param(lambda feed, conn: feed.write_raw(ws_frame(b'{"message":"', length=MAX_FRAME + 1),
                                                   conn_id=conn),
                 "reconnect", [1009],
                 "Error occured on connect :: Received frame with payload size exceeding max allowed size",
                 id="10MiB-plus-one"),
    # picows checks a close reason's UTF-8 before the listener sees the frame.
    pytest.param(lambda feed, conn: feed.close(1000, b"bye \xff\xfe", conn_id=conn), "reconnect", [1007],
                 "Error occured on connect :: Received CLOSE with invalid UTF-8 reason", id="close-reason-invalid-utf8"),
    # The listener logs the close, answers it and disconnects; picows reports
    # a missing code as WSCloseCode.NO_INFO, 0, and the answer has none.
    pytest.param(lambda feed, conn: feed.close(None, conn_id=conn), "reconnect", [None],
                 "Pelora disconnected with code :: 0, message :: None ", id="close-without-code"),
    pytest.param(lambda feed, conn: feed.close(1001, "going away", conn_id=conn), "reconnect", [1001],
                 "Pelora disconnected with code :: 1001, message :: going away ", id="close-1001"),
    pytest.param(lambda feed, conn: feed.close_mid_frame(conn_id=conn), "reconnect", [], None,
                 id="eof-mid-frame"),
]


@pytest.mark.parametrize("act, expect, close_codes, logged", FRAMES)
def test_hostile_frame_then_the_next_good_one(feed, running, caplog, act, expect, close_codes, logged):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    r = running(min_backoff=0.005, max_backoff=0.02)
    conn = wait_new_connection(feed, 0)
    r.wait(lambda: ("open", "Socket opened.") in r.events, what="the open callback")
    r.forget()
    act(feed, conn)

    if expect == "reconnect":
        after = wait_new_connection(feed, conn)
        good(feed, "GOOD", after)
        before = r.wait_quote("GOOD")
        assert [k for k, _ in before] == ["close", "open"], before
        if close_codes:  # the old connection's record may trail the new one's
            feed.wait_frames("close", len(close_codes), conn_id=conn, timeout=10)
        client_closes = [x.close_code for x in feed.frames("close", conn)]
        assert client_closes == close_codes, client_closes
    else:
        good(feed, "GOOD", conn)
        before = r.wait_quote("GOOD")
        assert [k for k, _ in before] == ([expect[0]] if expect else []), r.brief()
        if expect and expect[0] == "err":
            assert type(before[0][1]) is ValueError and str(before[0][1]) == expect[1]
        elif expect:
            assert wire.same_quote(before[0][1], wire.expected_dict(expect[1]))
        assert feed.accepted == 1 and feed.connections == 1
    if logged:
        assert any(m.startswith(logged) for m in pelora_log(caplog)), pelora_log(caplog)
    assert not [m for m in pelora_log(caplog, logging.ERROR) if m.startswith("Unexpected")]


def test_invalid_close_reason_raises_out_of_the_listener():
    # What picows shields the listener from above: fed such a frame directly,
    # the strict decode raises before the log line and the disconnect.
    loop = asyncio.new_event_loop()
    listener = PeloraListener(Pelora(loop), loop)
    transport, underlying = make_transport(loop)
    try:
        with pytest.raises(UnicodeDecodeError):
            listener.on_ws_frame(transport, _make_test_ws_frame(WSMsgType.CLOSE, b"\x03\xe8bye \xff", True, False))
        assert not underlying.closed
    finally:
        underlying.release()
        loop.close()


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


# ---------------------------------------------------------------- handshakes that never finish

# plan, settings, the failure line each planned attempt logs
STALLS = [
    # Nothing in picows times the TLS handshake: connect_timeout ends it, and
    # a timeout's text is empty.
    pytest.param(["tcp", "tcp"], dict(connect_timeout=0.3, handshake_timeout=30.0),
                 "Error occured on connect :: ", id="tls-never-finishes"),
    pytest.param(["tls", "tls"], dict(connect_timeout=30.0, handshake_timeout=0.3),
                 "Error occured on connect :: websocket handshake timeout", id="upgrade-never-answered"),
]


@pytest.mark.parametrize("plan, settings, failure", STALLS)
def test_stalled_handshakes_are_bounded_then_recovered(feed, gate, running, caplog, plan, settings, failure):
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    g = gate(plan)
    r = running(min_backoff=0.005, max_backoff=0.02, **settings)
    conn = wait_new_connection(feed, 0)
    good(feed, "GOOD", conn)

    assert [k for k, _ in r.wait_quote("GOOD")] == ["open"]
    assert g.seen == plan + ["pass"]
    assert pelora_log(caplog, logging.ERROR) == [failure] * len(plan)


def test_peer_hanging_up_mid_upgrade_counts_as_a_connection(feed, gate, running, caplog):
    # picows ends ws_connect without an error when the peer closes before
    # answering the upgrade: the cycle takes that for an open connection,
    # though the listener never saw one (no callbacks), and backs off.
    caplog.set_level(logging.INFO, logger="pelora.pelora")
    gate(["hangup"])
    r = running(min_backoff=0.005, max_backoff=0.02)
    conn = wait_new_connection(feed, 0)
    good(feed, "GOOD", conn)

    assert [k for k, _ in r.wait_quote("GOOD")] == ["open"]
    log = pelora_log(caplog)
    assert log[0] == "Connected to Yahoo" and log[1].startswith("Reconnect failed/unstable (1 in a row)"), log
    assert log.count("Connected to Yahoo") == 2
    assert pelora_log(caplog, logging.ERROR) == []
