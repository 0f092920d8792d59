"""The connection cycle against the local feed: failures and backoff,
stability, dead links, certificates, reconnection, close and cancellation."""

import asyncio
import logging
import ssl

import picows
import pytest

from pelora.feed import make_tls
from pelora.pelora import Pelora
from tests.support.feedlog import LoggedFeed
from tests.support.netclient import CLOSE_REASON, PREFIX_CONNECT_ERROR

ERROR, WARNING, INFO = logging.ERROR, logging.WARNING, logging.INFO
DISCONNECTED = "Websocket disconnected."
CONNECTED = "Connected to Yahoo"
LOST = "Connection lost, reconnecting.."
ABORTED = "Backoff aborted early -- close requested"
CLOSED_BY_USER = "Pelora disconnected with code :: 1000, message :: Connection closed by the user. "


def _ticker_task_of(s, start):
    """start() and the task it made (the cycle)."""
    before = asyncio.all_tasks(s.loop)
    start()
    [task] = asyncio.all_tasks(s.loop) - before
    return task


async def _picows_error_text(feed) -> str:
    """What picows itself raises when connecting to the feed right now."""
    try:
        await picows.ws_connect(picows.WSListener, feed.url, ssl_context=ssl.create_default_context())
    except OSError as exc:
        return str(exc)
    raise AssertionError("the feed accepted a connection")


# mode, client settings, the text after the prefix (None: any), expected delays
UNREACHABLE = [
    pytest.param("down", dict(min_backoff=0.01, backoff_jitter=0.0, max_backoff=0.03),
                 "picows", ["0.01", "0.02", "0.03"], id="down"),
    pytest.param("refuse", dict(min_backoff=0.01, backoff_jitter=0.0, max_backoff=0.03),
                 None, ["0.01", "0.02", "0.03"], id="refuse"),
    # The whole attempt is bounded by connect_timeout, not the handshake limit.
    pytest.param("stall", dict(connect_timeout=0.1, handshake_timeout=30.0, min_backoff=0.01,
                               backoff_multiplier=3.0, max_backoff=1.0, backoff_jitter=0.0),
                 "", ["0.01", "0.03", "0.09"], id="stall"),
]


@pytest.mark.parametrize("mode, settings, text, delays", UNREACHABLE)
def test_unreachable_feed_is_logged_and_backed_off(feed, make_session, mode, settings, text,
                                                    delays):
    feed.set_mode(mode)
    s = make_session(**settings)
    # aiofastnet also reports a TLS handshake cut short by a reset to the loop.
    if mode == "refuse":
        s.allowed_loop_errors.add("SSL handshake failed")
    expected_text = []

    async def scenario():
        if text == "picows":
            expected_text.append(await _picows_error_text(feed))
        s.start()
        await s.until(lambda: len(s.log.backoffs()) >= 3, "three backoffs")
        s.client.close_websocket()

    s.run(scenario)
    lines = s.log.leveled()
    assert all(level != INFO or line in (ABORTED, DISCONNECTED) for level, line in lines)
    attempts = [(level, line) for level, line in lines if level != INFO][:6]
    assert [level for level, _ in attempts] == [ERROR, WARNING] * 3
    for _, line in attempts[0::2]:
        assert line.startswith(PREFIX_CONNECT_ERROR)
        rest = line[len(PREFIX_CONNECT_ERROR):]
        if text is not None:
            assert rest == (expected_text[0] if text == "picows" else text)
    assert s.log.backoffs()[:3] == [(1, delays[0]), (2, delays[1]), (3, delays[2])]
    assert feed.accepted == 0
    if mode != "down":
        assert feed.rejected >= 3


def test_backoff_delay_lies_in_its_jitter_range(feed, make_session):
    feed.set_mode("down")
    # 0.1, 0.2, then the cap 0.3, each spread by +-30%.
    s = make_session(min_backoff=0.1, max_backoff=0.3, backoff_multiplier=2.0, backoff_jitter=0.3)
    ranges = [(0.07, 0.13), (0.14, 0.26), (0.21, 0.39), (0.21, 0.39)]

    async def scenario():
        s.start()
        await s.until(lambda: len(s.log.backoffs()) >= len(ranges), "the backoffs")
        s.client.close_websocket()

    s.run(scenario)
    for (n, delay), (lo, hi), want_n in zip(s.log.backoffs(), ranges, range(1, 5)):
        assert n == want_n
        assert lo - 0.005 <= float(delay) <= hi + 0.005, delay


def test_stable_and_unstable_drops(feed, make_session):
    s = make_session(min_stable_secs=60.0)

    async def scenario():
        feed.set_mode("down")
        s.start()
        await s.until(lambda: len(s.log.backoffs()) >= 2, "two failed attempts")
        feed.set_mode("serve")
        await s.opened(1, feed)
        feed.drop()                      # short-lived: a third failure in a row
        await s.opened(2, feed)
        s.client.min_stable_secs = 0.2   # read afresh at the check
        await asyncio.sleep(0.3)
        feed.drop()                      # stable: reset and reconnect at once
        await s.opened(3, feed)
        s.client.min_stable_secs = 60.0
        feed.drop()
        await s.opened(4, feed)
        s.client.close_websocket()

    s.run(scenario)
    assert [n for n, _ in s.log.backoffs()] == [1, 2, 3, 1]
    lines = [line for level, line in s.log.leveled()]
    assert (INFO, LOST) in s.log.leveled() and lines.count(LOST) == 1
    # The stable drop is followed directly by the next connection.
    assert lines[lines.index(LOST) + 1] == CONNECTED
    assert feed.accepted == 4


def test_silent_server_is_dropped_by_auto_ping(feed, make_session):
    s = make_session(min_stable_secs=60.0)

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True  # no pongs, nothing sent
        await s.until(lambda: s.of("close"), "the link to be given up", timeout=10)
        feed.silent = False
        await s.opened(2, feed)
        s.client.close_websocket()

    s.run(scenario, timeout=30)
    pings = feed.frames("ping", 1)
    assert pings and {p.payload for p in pings} == {b""}
    assert "sending ping" in s.log.lines(logging.DEBUG)
    # picows gives up after the 2-second reply limit, with a close frame of its own.
    [close] = feed.frames("close", 1)
    assert close.close_code == 1001 and b"within 2 second(s)" in close.close_reason
    assert s.log.backoffs()[0][0] == 1
    assert feed.accepted == 2


@pytest.mark.parametrize("hosts, trusted, why", [
    (("127.0.0.1", "localhost"), False, "unable to get local issuer certificate"),
    (("wrong.example",), True, "mismatch"),
], ids=["untrusted-ca", "wrong-host"])
def test_bad_certificate_never_connects(tls, monkeypatch, make_session, hosts, trusted, why):
    context, _ = make_tls(tls.directory, hosts, trusted=trusted)
    with LoggedFeed(context) as server:
        monkeypatch.setenv("PELORA_FEED_HOST", server.host_port)
        s = make_session()

        async def scenario():
            s.start()
            await s.until(lambda: len(s.log.backoffs()) >= 2, "two backoffs")
            s.client.close_websocket()

        s.run(scenario)
        assert server.accepted == 0 and server.handshakes == []
    errors = s.log.lines(ERROR)
    assert len(errors) >= 2
    for line in errors:
        assert line.startswith(PREFIX_CONNECT_ERROR + "[SSL")
        assert "CERTIFICATE_VERIFY_FAILED" in line and why in line
    assert CONNECTED not in s.log.lines() and not s.of("open")


def test_subscriptions_survive_every_kind_of_reconnection(feed, make_session):
    s = make_session()
    want = {}

    async def scenario():
        await s.client.subscribe(["BEFORE"])
        s.start()
        await s.opened(1, feed)
        await s.client.subscribe(["DURING"])
        await feed.wait_for_async(lambda: feed.subscriptions(1) == {"BEFORE", "DURING"})
        feed.set_mode("down")
        feed.drop()
        await s.until(s.log.backoffs, "a failed reconnection")
        await s.client.subscribe(["BETWEEN"])
        feed.set_mode("serve")
        await s.opened(2, feed)
        await s.client.subscribe(["AFTER"])
        everything = {"BEFORE", "DURING", "BETWEEN", "AFTER"}
        want.update({1: {"BEFORE", "DURING"}, 2: everything, 3: everything, 4: everything})
        await feed.wait_for_async(lambda: feed.subscriptions(2) == everything)
        feed.close(1001, b"restarting")  # the server's close frame
        await s.opened(3, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(3) == everything)
        s.client.min_stable_secs = 0.0    # a stable connection: immediate reconnect
        feed.drop()
        await s.opened(4, feed)
        await feed.wait_for_async(lambda: feed.subscriptions(4) == everything)
        s.client.close_websocket()

    s.run(scenario)
    assert {cid: set(feed.subscriptions(cid)) for cid in want} == want
    # Each new connection got the whole set in one request.
    for cid in (2, 3, 4):
        first = feed.requests(cid)[0]
        assert list(first) == ["subscribe"] and len(first["subscribe"]) >= 3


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


def test_close_while_connected(feed, make_session):
    s = make_session()
    others = []

    async def scenario():
        others.append(asyncio.get_running_loop().create_task(asyncio.sleep(3600)))
        s.start()
        await s.opened(1, feed)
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
