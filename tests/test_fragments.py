"""Fragmented text messages: a TEXT frame without FIN, then CONTINUATIONs.

Through the real listener: control frames in between; messages too large,
stray continuations, interrupted messages. From a server of another
WebSocket stack (the websockets library): the same quote as the whole one."""

import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from picows import WSMsgType

from pelora import wire
from pelora.pelora import PeloraListener
from pelora.wire import same_quote
from tests.support.framepath import frame
from tests.support.oracle import oracle_dict, random_message

TEXT, CONT, BINARY = WSMsgType.TEXT, WSMsgType.CONTINUATION, WSMsgType.BINARY
PING, PONG, CLOSE = WSMsgType.PING, WSMsgType.PONG, WSMsgType.CLOSE
MAX_MESSAGE = 10 * 1024 * 1024  # picows's default max_frame_size, which the client keeps

ERR_TOO_BIG = f"fragmented text message larger than {MAX_MESSAGE} bytes"
ERR_STRAY = "continuation frame without a text message to continue"
ERR_INTERRUPTED = "fragmented text message cut short by a new message"

QUOTE = {"id": "AAPL", "price": 187.25, "shortName": "Äpple Inc.", "indices": ["^GSPC", "^DJI"]}
ENV = wire.envelope(wire.encode(QUOTE))
NEXT = {"id": "NEXT", "price": 1.5}
WS_QUOTE = {"id": "AAPL", "price": 187.25, "shortName": "Äpple Inc.", "dayVolume": 51_234_567}


def put(listener, transport, frames) -> None:
    for msg_type, payload, fin in frames:
        listener.on_ws_frame(transport, frame(payload, msg_type, fin))


def split(data: bytes, *cuts: int) -> list[bytes]:
    edges = [0, *cuts, len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


def fragments(data: bytes, *cuts: int, first=TEXT) -> list[tuple]:
    parts = split(data, *cuts)
    return [(first if i == 0 else CONT, p, i == len(parts) - 1) for i, p in enumerate(parts)]


def check(events, expected) -> None:
    assert [k for k, _ in events] == [k for k, _ in expected], events
    for (kind, got), (_, want) in zip(events, expected):
        if kind == "msg":
            assert same_quote(got, wire.expected_dict(want)), got
        else:
            assert type(got) is ValueError and str(got) == want, repr(got)


A, B, C = split(ENV, 9, 40)  # the first piece holds no whole member

# The frames; the events they give. Every case ends with a whole NEXT quote,
# which must arrive: the connection goes on.
CASES = [
    pytest.param(fragments(ENV, 9, 40), [("msg", QUOTE)], id="three-fragments"),
    pytest.param(fragments(ENV, 0, len(ENV)), [("msg", QUOTE)], id="empty-first-and-last"),
    pytest.param(fragments(ENV, *range(1, len(ENV))), [("msg", QUOTE)], id="one-byte-each"),
    pytest.param([(TEXT, A, False), (PING, b"p", True), (CONT, B, False), (PONG, b"", True),
                  (CONT, C, True)], [("msg", QUOTE)], id="ping-and-pong-in-between"),
    pytest.param([(CONT, A, False), (CONT, B + C, True)], [("err", ERR_STRAY)], id="stray-continuations"),
    pytest.param([(CONT, ENV, True)], [("err", ERR_STRAY)], id="stray-final-continuation"),
    pytest.param([(TEXT, A, False), (TEXT, wire.envelope(wire.encode(QUOTE)), True)],
                 [("err", ERR_INTERRUPTED), ("msg", QUOTE)], id="whole-text-while-one-is-open"),
    pytest.param([(TEXT, b'{"mess', False), *fragments(ENV, 9)],
                 [("err", ERR_INTERRUPTED), ("msg", QUOTE)], id="new-fragmented-text-while-one-is-open"),
    pytest.param([(TEXT, A, False), (BINARY, b"bin", True), (CONT, B + C, True)],
                 [("err", ERR_INTERRUPTED), ("err", ERR_STRAY)], id="binary-while-text-is-open"),
    pytest.param(fragments(ENV, 9, 40, first=BINARY), [], id="binary-fragments-ignored"),
    pytest.param([(BINARY, A, False), *fragments(ENV, 9)], [("msg", QUOTE)], id="text-while-binary-is-open"),
]


@pytest.mark.parametrize("frames, expected", CASES)
def test_fragmented_frames(harness, frames, expected):
    put(harness.listener, harness.transport, frames)
    put(harness.listener, harness.transport, [(TEXT, wire.envelope(wire.encode(NEXT)), True)])
    check(harness.take(), [*expected, ("msg", NEXT)])


def padded(size: int) -> bytes:
    env = wire.envelope(wire.encode(QUOTE))
    return env + b" " * (size - len(env))


@pytest.mark.parametrize("size, cuts, expected", [
    (MAX_MESSAGE, (9, MAX_MESSAGE // 2, MAX_MESSAGE - 1), [("msg", QUOTE)]),
    (MAX_MESSAGE + 1, (9, MAX_MESSAGE // 2, MAX_MESSAGE), [("err", ERR_TOO_BIG)]),
    # Past the limit in the fourth of five fragments: one error, the rest dropped.
    (MAX_MESSAGE + 20, (9, MAX_MESSAGE // 2, MAX_MESSAGE - 5, MAX_MESSAGE + 10), [("err", ERR_TOO_BIG)]),
], ids=["at-the-limit", "one-past-the-limit", "past-the-limit-then-more"])
def test_message_size_is_bounded(harness, size, cuts, expected):
    put(harness.listener, harness.transport, fragments(padded(size), *cuts))
    put(harness.listener, harness.transport, [(TEXT, wire.envelope(wire.encode(NEXT)), True)])
    check(harness.take(), [*expected, ("msg", NEXT)])


def test_partial_message_ends_with_its_connection(harness):
    put(harness.listener, harness.transport, [(TEXT, A, False)])
    harness.listener.on_ws_disconnected(harness.transport)
    put(harness.listener, harness.transport, [(CONT, B + C, True)])
    check(harness.take(), [("err", ERR_STRAY)])


def test_close_frame_in_the_middle_is_answered(harness):
    put(harness.listener, harness.transport, [(TEXT, A, False), (CLOSE, b"\x03\xe9", True)])
    assert harness.underlying.closed
    assert harness.take() == []


@settings(max_examples=200, deadline=None, database=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(seed=st.integers(0, 2**32 - 1), data=st.data())
def test_any_fragmentation_gives_the_quote_of_the_whole_message(harness, seed, data):
    msg = random_message(random.Random(seed))
    env = wire.envelope(msg.SerializeToString())
    cuts = sorted(data.draw(st.lists(st.integers(0, len(env)), max_size=12), label="cuts"))
    controls = data.draw(st.lists(st.sampled_from([None, PING, PONG]), min_size=len(cuts),
                                  max_size=len(cuts)), label="controls")
    frames = []
    for frag, control in zip(fragments(env, *cuts), [*controls, None]):
        frames.append(frag)
        if control is not None:
            frames.append((control, b"", True))
    listener = PeloraListener(harness.client, harness.loop)  # a new connection per example
    put(listener, harness.transport, frames)
    events = harness.take()
    assert len(events) == 1 and events[0][0] == "msg", events
    assert same_quote(events[0][1], oracle_dict(msg)), events


def test_fragmented_quote_arrives_like_the_whole_one(ws_feed, make_session):
    envelope = wire.envelope(wire.encode(WS_QUOTE))
    cut = envelope.index(b'"message"') + 4  # the first fragment holds no whole member

    async def script(ws):
        await ws.recv()  # the subscription
        await ws.send(envelope, text=True)
        await ws.send([envelope[:cut], envelope[cut:cut + 7], envelope[cut + 7:]], text=True)
        await ws.send(envelope, text=True)
        await ws.send(wire.envelope(wire.encode({"id": "END"})), text=True)

    server = ws_feed(script)
    s = make_session()

    async def scenario():
        s.start()
        await s.client.subscribe(["AAPL"])
        await s.until(lambda: any(q["id"] == "END" for q in s.of("msg")) or server.script_errors,
                      "the last quote")
        s.client.close_websocket()

    s.run(scenario)
    assert not server.script_errors
    assert [k for k, _ in s.events if k in ("msg", "err")] == ["msg"] * 4, s.events
    want = wire.expected_dict(WS_QUOTE)
    assert all(wire.same_quote(q, want) for q in s.of("msg")[:3]), s.of("msg")
