"""The client and its listener over a real TLS connection to the local feed:
quotes and decode errors, subscriptions, round trips and close frames."""

import asyncio
import base64
import logging
import random
import threading

import orjson
import pytest
from picows import WSMsgType

from pelora import wire
from tests.support.oracle import PricingData, oracle_dict, random_message

NO_MESSAGE = "no string field 'message' in JSON envelope"
BAD_BASE64 = "invalid base64 payload"
BAD_PROTOBUF = "malformed or truncated protobuf data"


def test_pushed_quotes_arrive_as_oracle_dicts(feed, make_session):
    rng = random.Random(20240611)
    messages = [random_message(rng) for _ in range(300)]
    # Larger than the decode buffer and picows's first read buffer.
    messages.append(PricingData(id="BIG", shortName="ÿ" * 40_000, price=1.5))
    s = make_session()

    async def scenario():
        s.start()
        await s.opened(1, feed)
        for m in messages:
            assert feed.push(m.SerializeToString()) == 1
        await s.until(lambda: len(s.of("msg")) == len(messages), "every quote")
        s.client.close_websocket()

    s.run(scenario)
    got = s.of("msg")
    assert not s.of("err")
    for m, quote in zip(messages, got, strict=True):
        assert type(quote) is dict
        assert wire.same_quote(quote, oracle_dict(m)), (m, quote)


def _b64(pb: bytes) -> bytes:
    return b'{"message":"' + base64.b64encode(pb) + b'"}'


HALF = wire.envelope(wire.encode({"id": "FRAG", "price": 2.5}))
HALF_A, HALF_B = HALF[:20], HALF[20:]

# (payload, frame type, fin, error text, the quote it completes, or None
# when the frame must be ignored)
FRAMES = [
    (b"", WSMsgType.TEXT, True, NO_MESSAGE),
    (b'{"type":"pricing"}', WSMsgType.TEXT, True, NO_MESSAGE),
    (b'{"message":null}', WSMsgType.TEXT, True, NO_MESSAGE),
    (b'{"message":42,"message":"CgFB"}', WSMsgType.TEXT, True, NO_MESSAGE),
    (b'{"message":"CgFB', WSMsgType.TEXT, True, NO_MESSAGE),
    (b'{"message":"CgFB QQ=="}', WSMsgType.TEXT, True, BAD_BASE64),
    (b'{"message":"CgFB\\nQQ=="}', WSMsgType.TEXT, True, BAD_BASE64),
    (_b64(b"\x0a\x05AB"), WSMsgType.TEXT, True, BAD_PROTOBUF),      # string runs past the end
    (_b64(b"\x0f"), WSMsgType.TEXT, True, BAD_PROTOBUF),            # wire type 7
    (_b64(b"\x15\x00\x00\xc0"), WSMsgType.TEXT, True, BAD_PROTOBUF),  # float cut short
    (wire.envelope(wire.encode({"id": "BIN"})), WSMsgType.BINARY, True, None),
    (b"", WSMsgType.PONG, True, None),
    (b"are you there", WSMsgType.PING, True, None),  # picows answers it by itself
    # picows hands over fragments one by one; the listener puts them together.
    (HALF_A, WSMsgType.TEXT, False, None),
    (HALF_B, WSMsgType.CONTINUATION, True, {"id": "FRAG", "price": 2.5}),
]


def test_bad_frames_reach_the_error_callback_and_the_stream_goes_on(feed, make_session):
    s = make_session()

    async def scenario():
        s.start()
        await s.opened(1, feed)
        for i, (payload, msg_type, fin, _) in enumerate(FRAMES):
            feed.push_raw(payload, msg_type, fin=fin)
            if fin:
                feed.push({"id": f"OK{i}"})
        await s.until(lambda: len(s.of("msg")) == sum(f[2] + isinstance(f[3], dict) for f in FRAMES),
                      "the good frames")
        s.client.close_websocket()

    s.run(scenario)
    got = [(k, v) for k, v in s.events if k in ("msg", "err")]
    want = []
    for i, (_, _, fin, text) in enumerate(FRAMES):
        if isinstance(text, dict):
            want.append(("msg", text))
        elif text is not None:
            want.append(("err", text))
        if fin:
            want.append(("msg", {"id": f"OK{i}"}))
    assert len(got) == len(want)
    for (kind, value), (want_kind, want_value) in zip(got, want):
        assert kind == want_kind
        if kind == "err":
            assert type(value) is ValueError
            assert str(value) == want_value
        else:
            assert value == want_value
    assert [r.payload for r in feed.frames("pong")] == [b"are you there"]


def _plan(i: int) -> list[tuple[str, list[str]]]:
    own = [f"T{i}.{k}" for k in range(6)]
    return ([("subscribe", [sym, f"T{i}.X"]) for sym in own]
            + [("unsubscribe", [own[k]]) for k in (0, 2, 4)]
            + [("unsubscribe", [f"T{i}.X"])])


def test_subscriptions_from_eight_threads(feed, make_session):
    s = make_session()
    threads_n = 8
    barrier = threading.Barrier(threads_n)
    failures: list[BaseException] = []

    def worker(i: int) -> None:
        async def go():
            barrier.wait(5)
            for op, symbols in _plan(i):
                await getattr(s.client, op)(symbols)
        try:
            asyncio.run(go())
        except BaseException as exc:
            failures.append(exc)

    final = {f"T{i}.{k}" for i in range(threads_n) for k in (1, 3, 5)}
    total = sum(len(_plan(i)) for i in range(threads_n))

    async def scenario():
        s.start()
        await s.opened(1, feed)
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(threads_n)]
        for t in threads:
            t.start()
        await s.until(lambda: not any(t.is_alive() for t in threads), "the threads", 10)
        assert not failures
        await feed.wait_for_async(lambda: len(feed.frames("text")) == total)
        assert feed.subscriptions() == final
        # The client's own set, as the next connection's resubscription shows it.
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: len(feed.frames("text")) == total + 1)
        s.client.close_websocket()

    s.run(scenario)
    frames = [r.payload for r in feed.frames("text", 1)]
    for i in range(threads_n):
        mine = [p for p in frames if f'"T{i}.'.encode() in p]
        assert mine == [orjson.dumps({op: symbols}) for op, symbols in _plan(i)]
    [again] = feed.requests(2)
    assert list(again) == ["subscribe"] and sorted(again["subscribe"]) == sorted(final)


def test_resubscription_on_open(feed, make_session):
    s = make_session()

    async def in_sync():
        # Pings follow the frames sent before them: once they come back, the
        # feed has recorded those frames.
        await s.client.check_round_trip_time(1)

    c1, c2, c3 = 1, 2, 3  # the feed numbers connections from 1

    async def scenario():
        await s.client.subscribe(["A", "B"])  # before any connection
        s.start()
        await s.opened(1, feed)
        await s.client.subscribe(["C"])
        await s.client.subscribe([])
        # A pong of the auto-ping may end a round trip early: wait for the
        # frames themselves where their number is known.
        await feed.wait_for_async(lambda: len(feed.frames("text", c1)) >= 3, timeout=10)
        sent = [r.payload for r in feed.frames("text", c1)]
        assert orjson.loads(sent[0]).keys() == {"subscribe"}
        assert sorted(orjson.loads(sent[0])["subscribe"]) == ["A", "B"]
        assert sent[1:] == [b'{"subscribe":["C"]}', b'{"subscribe":[]}']

        # Requests while disconnected change the set and send nothing.
        feed.set_mode("down")
        feed.drop()
        await s.until(lambda: not s.client.IS_CONNECTED.is_set(), "the disconnection")
        await s.until(s.log.backoffs, "a backoff")
        await s.client.unsubscribe(["A"])
        await s.client.subscribe(["D", "D"])
        feed.set_mode("serve")
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: feed.requests(c2), timeout=10)
        await in_sync()
        [request] = feed.requests(c2)
        assert list(request) == ["subscribe"] and sorted(request["subscribe"]) == ["B", "C", "D"]

        await s.client.unsubscribe(["B", "C", "D"])
        await feed.wait_for_async(lambda: len(feed.frames("text", c2)) >= 2, timeout=10)
        assert feed.frames("text", c2)[-1].payload == b'{"unsubscribe":["B","C","D"]}'
        feed.drop()
        await s.opened(3, feed)
        await in_sync()
        assert feed.requests(c3) == []  # empty set: nothing on open
        s.client.close_websocket()

    s.run(scenario)
    assert [r.conn_id for r in feed.frames("text")] == [1, 1, 1, 2, 2]


def test_round_trip_time_while_connected(feed, make_session):
    s = make_session()
    results = []

    async def scenario():
        s.start()
        await s.opened(1, feed)
        results.append(await s.client.check_round_trip_time())
        results.append(await s.client.check_round_trip_time(2))
        s.client.close_websocket()

    s.run(scenario)
    assert [len(r) for r in results] == [5, 2]
    assert all(type(r) is list and all(type(t) is float and t > 0 for t in r) for r in results)
    # picows measures with the listener's own pings: empty ones.
    pings = feed.frames("ping")
    assert len(pings) >= 7 and {p.payload for p in pings} == {b""}


# (code sent, reason sent, the code and message the client logs)
CLOSES = [
    (1000, b"", "1000, message :: Connection closed by the user."),
    (1000, b"done", "1000, message :: done"),
    (1001, b"going away", "1001, message :: going away"),
    (4000, "déjà vu".encode(), "4000, message :: déjà vu"),
    (1001, b"", "1001, message :: None"),   # picows gives no reason as None
    (None, b"", "0, message :: None"),      # no code: picows reads NO_INFO, 0
]


@pytest.mark.parametrize("code, reason, logged", CLOSES)
def test_server_close_frame(feed, make_session, code, reason, logged):
    s = make_session()
    line = f"Pelora disconnected with code :: {logged} "

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.close(code, reason)
        await s.logged(line)
        await s.until(lambda: s.of("close"), "the close callback")
        s.client.close_websocket()

    s.run(scenario)
    assert (logging.INFO, line) in s.log.leveled()
    assert s.events[:2] == [("open", "Socket opened."), ("close", "Socket closed.")]
    # The client answered before the connection ended: the code echoed, no
    # reason; no code at all when the server's frame had none.
    (answer,) = feed.frames("close", conn_id=1)
    assert answer.payload == (b"" if code is None else code.to_bytes(2, "big"))


SYMBOL_TEXT = "must be a symbol without whitespace or control characters, not"
REFUSED_MEMBERS = [
    ("None", None, TypeError, r"^instruments\[1\] must be a str, not NoneType$"),
    ("number", 5, TypeError, r"^instruments\[1\] must be a str, not int$"),
    ("list", ["A"], TypeError, r"^instruments\[1\] must be a str, not list$"),
    ("empty", "", ValueError, r"^instruments\[1\] must be a symbol, not an empty string$"),
    ("space", "A B", ValueError, rf"^instruments\[1\] {SYMBOL_TEXT} 'A B'$"),
    ("newline", "A\n", ValueError, rf"^instruments\[1\] {SYMBOL_TEXT} 'A\\n'$"),
    ("NUL", "\x00", ValueError, rf"^instruments\[1\] {SYMBOL_TEXT} '\\x00'$"),
    ("no-break space", "\u00a0A", ValueError, rf"^instruments\[1\] {SYMBOL_TEXT} '\\xa0A'$"),
    ("C1 control", "A\x85", ValueError, rf"^instruments\[1\] {SYMBOL_TEXT} 'A\\x85'$"),
]


@pytest.mark.parametrize("method", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize("member, error, message", [c[1:] for c in REFUSED_MEMBERS],
                         ids=[c[0] for c in REFUSED_MEMBERS])
def test_members_the_feed_would_refuse_are_refused_at_the_call(feed, make_session, method, member, error,
                                                               message):
    s = make_session()

    async def scenario():
        await s.client.subscribe(["KEEP"])
        s.start()
        await s.opened(1, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(1) == {"KEEP"})
        with pytest.raises(error, match=message):
            await getattr(s.client, method)(["KEEP", member])
        # The pings follow any frame sent before them: once they are back,
        # the feed has seen all there was.
        await s.client.check_round_trip_time(1)
        assert feed.requests(1) == [{"subscribe": ["KEEP"]}] and s.client.IS_CONNECTED.is_set()
        # The client's set is unchanged: the next connection gets it whole.
        feed.drop()
        await s.opened(2, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(2) == {"KEEP"})
        s.client.close_websocket()

    s.run(scenario)
    assert feed.requests(2) == [{"subscribe": ["KEEP"]}]
    assert not feed.frames("close", 1)
