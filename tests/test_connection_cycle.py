"""The connection cycle: connecting, failing and backing off, drops, dead links, stalled handshakes."""

import asyncio
import logging
import random
import ssl

import picows
import pytest

from pelora.feed import make_tls
from pelora.pelora import Pelora
from tests.support.feedlog import LoggedFeed
from tests.support.netclient import (ABORTED, CLOSE_REASON, CONNECTED, DISCONNECTED,
                                     PREFIX_CONNECT_ERROR)
from tests.support.running import good, pelora_log, wait_new_connection

LOGGER = "pelora.pelora"
ERROR, WARNING, INFO = logging.ERROR, logging.WARNING, logging.INFO
LOST = "Connection lost, reconnecting.."
WARN = "Reconnect failed/unstable ({} in a row) :: backing off {}s"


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


async def _cancel(client):
    task = asyncio.create_task(client._sleep_backoff())
    await asyncio.sleep(0.01)
    task.cancel()
    await task


async def _time_out(client):
    await asyncio.wait_for(client._sleep_backoff(), 0.01)


@pytest.mark.parametrize("how, error", [(_cancel, asyncio.CancelledError), (_time_out, TimeoutError)])
def test_cancelled_backoff_propagates_and_counts(loop, caplog, how, error):
    caplog.set_level(logging.INFO, logger=LOGGER)
    client = Pelora(loop)
    client.min_backoff = 1000.0
    with pytest.raises(error):
        loop.run_until_complete(how(client))
    client.close_websocket()
    loop.run_until_complete(client._sleep_backoff())
    warnings = [text for level, text in _backoff_lines(caplog) if level == WARNING]
    assert [w.split(" :: ")[0] for w in warnings] == [
        "Reconnect failed/unstable (1 in a row)", "Reconnect failed/unstable (2 in a row)"]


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


def test_second_start_replaces_the_callbacks_and_keeps_one_cycle(feed, make_session):
    s = make_session()
    later = []

    async def on_quote(q):
        later.append(q)

    async def scenario():
        s.start()
        s.client.start_websocket(message_update_callback=on_quote)
        await s.opened(1, feed)
        await s.client.subscribe(["AAPL"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL"})
        feed.push({"id": "AAPL"}, "AAPL")
        await s.until(lambda: later, "a quote through the new callback")
        # A second cycle would have connected by now, alongside the first.
        await asyncio.sleep(0.3)
        assert feed.accepted == 1 and feed.connections == 1
        assert s.client.IS_CONNECTED.is_set()
        await s.client.subscribe(["MSFT"])
        await feed.wait_for_async(lambda: feed.subscriptions() == {"AAPL", "MSFT"})
        s.client.close_websocket()

    s.run(scenario)
    assert later == [{"id": "AAPL"}] and s.of("msg") == []
    assert s.of("open") == ["Socket opened."]  # the other callbacks stayed
    warnings = s.log.lines(logging.WARNING)
    assert warnings == ["start_websocket: the connection cycle is already running; "
                        "callbacks replaced, no second cycle started"]
    assert feed.closes() == [(1000, CLOSE_REASON)]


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
