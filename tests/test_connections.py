"""Connections against the local feed: symbols spread over capped
connections, stable assignment, bad members refused before anything is sent,
unserved symbols reported, a silent connection replaced alone, a quiet market
left alone, and connections opened one at a time."""

import asyncio
import logging
import math

import pytest

from pelora import Connections, SymbolStatus
from pelora.feed import SyntheticQuotes
from pelora.feed.numbered import NumberedQuotes, sequence
from tests.support.feedlog import LoggedFeed

CANARY = "BTC-USD"
FAST = {"min_backoff": 0.05, "max_backoff": 0.2, "connect_stagger": 0.01}


@pytest.fixture
def feed(tls, monkeypatch):
    with LoggedFeed(tls.context) as server:
        monkeypatch.setenv("PELORA_FEED_HOST", server.host_port)
        yield server


def run(scenario, timeout=60.0):
    async def bounded():
        async with asyncio.timeout(timeout):
            return await scenario()
    return asyncio.run(bounded())


def names(n, prefix="S"):
    return [f"{prefix}{i:03}" for i in range(n)]


class Only:
    """A quote source that serves the symbols of ``served`` and stays silent
    on the rest."""

    def __init__(self, served, source=None):
        self.served = set(served)
        self.source = source or SyntheticQuotes(seed=1)

    def quote(self, symbol, now):
        return self.source.quote(symbol, now) if symbol in self.served else None


def peak_requested(feed, conn_id):
    """The most symbols one connection was subscribed to at any moment,
    from the requests it sent."""
    current, peak = set(), 0
    for request in feed.requests(conn_id):
        current |= set(request.get("subscribe", ()))
        current -= set(request.get("unsubscribe", ()))
        peak = max(peak, len(current))
    return peak


def by_connection(status):
    out = {}
    for symbol, s in status.items():
        out.setdefault(s.connection, set()).add(symbol)
    return out


async def served(feed, symbols):
    """Waits until the feed has taken the subscriptions of ``symbols``: a
    client reports its connection open before the feed's thread may have
    read its requests."""
    await feed.wait_for_async(lambda: feed.subscriptions() >= set(symbols), 5,
                              f"subscriptions to {symbols}")


def feed_connection_of(feed, symbol):
    (conn_id,) = [c for c in feed.connection_ids() if symbol in feed.subscriptions(c)]
    return conn_id


# (symbols, symbols_per_connection, canary, connections expected)
SPREADS = [
    (250, 100, CANARY, 3),
    (10, 4, None, 3),
    (9, 4, CANARY, 3),
    (30, 0, CANARY, 1),
]


@pytest.mark.parametrize(("count", "cap", "canary", "expected"), SPREADS)
def test_every_symbol_streams_and_no_connection_is_asked_for_more_than_its_cap(
        feed, count, cap, canary, expected):
    symbols = names(count)
    got = {}

    async def scenario():
        async with Connections(symbols, symbols_per_connection=cap, canary=canary,
                               on_quote=lambda q: got.setdefault(q["id"], q), **FAST) as conns:
            await conns.wait_connected(20)
            await feed.wait_for_async(lambda: len(got) == count, 20, "a quote of every symbol")
            return conns.status(), conns.stats

    feed.start_stream(rate=5.0)
    status, stats = run(scenario)
    assert set(got) == set(symbols)  # the canary reaches nobody who did not ask for it
    assert stats.connections == expected and feed.accepted == expected
    for conn_id in range(1, expected + 1):
        assert peak_requested(feed, conn_id) <= (cap or math.inf)
        if canary is not None:
            assert canary in feed.subscriptions(conn_id)
    # The feed's connections hold exactly the assignment that status() shows.
    extra = {canary} if canary else set()
    assigned = sorted(map(sorted, by_connection(status).values()))
    served = sorted(sorted(feed.subscriptions(c) - extra) for c in range(1, expected + 1))
    assert assigned == served
    assert all(s.quotes >= 1 and s.last_quote >= s.subscribed for s in status.values())


def test_assignment_stays_put_as_symbols_come_and_go(feed):
    first = names(10)

    async def scenario():
        async with Connections(first, symbols_per_connection=5, **FAST) as conns:
            await conns.wait_connected(10)
            await served(feed, first)
            before = conns.status()
            # connection 0: canary + S000..S003, 1: canary + S004..S007, 2: canary + S008, S009
            conn0 = feed_connection_of(feed, "S000")
            await conns.unsubscribe(["S001", "S002", "S005"])
            await feed.wait_for_async(
                lambda: not feed.subscriptions() & {"S001", "S002", "S005"}, 5, "unsubscribed")
            await conns.subscribe(["N1", "N2", "N3", "N4", "N5", "S000", "N1"])
            after = conns.status()
            await feed.wait_for_async(
                lambda: {"N1", "N2", "N3", "N4", "N5"} <= feed.subscriptions(), 5, "subscribed")
            return before, after, conn0

    before, after, conn0 = run(scenario)
    for symbol in set(first) - {"S001", "S002", "S005"}:
        assert after[symbol] == before[symbol]
    # New symbols fill the freed slots in connection order, then free room.
    assert [after[s].connection for s in ("N1", "N2", "N3", "N4", "N5")] == [0, 0, 1, 2, 2]
    assert feed.accepted == 3
    assert {"unsubscribe": ["S001", "S002"]} in feed.requests(conn0)
    unsubscribes = [r for c in (1, 2, 3) for r in feed.requests(c) if "unsubscribe" in r]
    assert sorted(sorted(r["unsubscribe"]) for r in unsubscribes) == [["S001", "S002"], ["S005"]]
    for conn_id in (1, 2, 3):
        assert peak_requested(feed, conn_id) <= 5


def test_the_canary_reaches_its_subscriber_from_one_connection_only(feed):
    got = []

    async def scenario():
        async with Connections(["A", "B", "C", CANARY], symbols_per_connection=2,
                               on_quote=got.append, **FAST) as conns:
            await conns.wait_connected(10)
            await feed.wait_for_async(lambda: sum(q["id"] == CANARY for q in got) >= 10, 10,
                                      "canary quotes")
            return conns.status()

    # Every connection carries the canary; one numbered sequence goes to all of them.
    feed.start_stream(rate=20.0, source=NumberedQuotes())
    status = run(scenario)
    assert feed.accepted == 3 and status[CANARY].connection == 0
    seen = [sequence(q) for q in got if q["id"] == CANARY]
    assert len(seen) == len(set(seen)) == status[CANARY].quotes


# (members, exception, message)
BAD_MEMBERS = [
    ([None], TypeError, r"symbols\[0\] must be a str, not NoneType"),
    (["AAPL", 5], TypeError, r"symbols\[1\] must be a str, not int"),
    (["AAPL", b"MSFT"], TypeError, r"symbols\[1\] must be a str, not bytes"),
    (["AAPL", ""], ValueError, r"symbols\[1\] is empty"),
    (["A B"], ValueError, r"symbols\[0\] has whitespace"),
    (["AAPL", "MSFT\n"], ValueError, r"symbols\[1\] has whitespace"),
    (["\tAAPL"], ValueError, r"symbols\[0\] has whitespace"),
    (["AA\x00PL"], ValueError, r"symbols\[0\] has whitespace or a control character: 'AA\\x00PL'"),
    (["AA\x7fPL"], ValueError, r"symbols\[0\]"),
    (["AAPL\u2028"], ValueError, r"symbols\[0\]"),
    (["AA\u200bPL"], ValueError, r"symbols\[0\]"),
    ("AAPL", TypeError, r"symbols must be a list of strings, not str"),
    (("AAPL",), TypeError, r"symbols must be a list of strings, not tuple"),
    ({"AAPL"}, TypeError, r"symbols must be a list of strings, not set"),
]


@pytest.mark.parametrize("method", ["subscribe", "unsubscribe"])
@pytest.mark.parametrize(("members", "error", "message"), BAD_MEMBERS)
def test_bad_members_are_refused_and_nothing_reaches_the_feed(feed, method, members, error,
                                                               message):
    async def scenario():
        async with Connections(["AAPL", "MSFT"], **FAST) as conns:
            await conns.wait_connected(10)
            await feed.wait_for_async(lambda: feed.requests(), 5, "the first subscribe")
            sent, before = feed.requests(), conns.status()
            with pytest.raises(error, match=message):
                await getattr(conns, method)(members)
            await asyncio.sleep(0.1)
            assert feed.requests() == sent
            assert conns.status() == before

    run(scenario)
    with pytest.raises(error, match=message):
        Connections(members)


# (settings, exception, message)
BAD_SETTINGS = [
    ({"symbols_per_connection": 1}, ValueError, r"symbols_per_connection must be 2\.\.100 with a canary"),
    ({"symbols_per_connection": 101}, ValueError, "symbols_per_connection"),
    ({"symbols_per_connection": -1}, ValueError, "symbols_per_connection"),
    ({"symbols_per_connection": 101, "canary": None}, ValueError,
     r"symbols_per_connection must be 1\.\.100 without a canary"),
    ({"symbols_per_connection": 0.5}, ValueError, "symbols_per_connection"),
    ({"symbols_per_connection": True}, ValueError, "symbols_per_connection"),
    ({"silence_timeout": 0}, ValueError, "silence_timeout must be a number > 0"),
    ({"silence_timeout": -1.0}, ValueError, "silence_timeout"),
    ({"silence_timeout": float("nan")}, ValueError, "silence_timeout"),
    ({"silence_timeout": "60"}, TypeError, "silence_timeout must be a number of seconds, not str"),
    ({"unserved_after": 0.0}, ValueError, "unserved_after must be a number > 0"),
    ({"unserved_after": float("inf")}, ValueError, "unserved_after"),
    ({"connect_stagger": -0.1}, ValueError, "connect_stagger"),
    ({"canary": ""}, ValueError, "canary is empty"),
    ({"canary": "BTC USD"}, ValueError, "canary has whitespace"),
    ({"canary": 7}, TypeError, "canary must be a str, not int"),
    ({"on_quote": 7}, TypeError, "on_quote must be callable"),
    ({"on_quote": asyncio.sleep}, TypeError, "on_quote must be a plain function"),
    ({"reconnect_delay": 1.0}, TypeError, "unknown option.*reconnect_delay"),
]


@pytest.mark.parametrize(("settings", "error", "message"), BAD_SETTINGS)
def test_bad_settings_are_refused_at_the_call(settings, error, message):
    with pytest.raises(error, match=message):
        Connections(["AAPL"], **settings)


@pytest.mark.parametrize(("settings"), [
    {"symbols_per_connection": 2},
    {"symbols_per_connection": 1, "canary": None},
    {"symbols_per_connection": 0},
    {"symbols_per_connection": 100, "silence_timeout": 0.01, "unserved_after": 1e-3},
])
def test_settings_at_their_bounds_are_taken(settings):
    Connections(["AAPL"], **settings)


def test_unserved_symbols_are_reported_once_in_one_line(feed, caplog):
    served = ["AAA", "BBB", CANARY]
    unserved = ["NOPE1", "NOPE'2"]

    async def scenario():
        async with Connections(["AAA", *unserved, "BBB"], unserved_after=0.3, **FAST) as conns:
            await conns.wait_connected(10)
            await asyncio.sleep(1.2)
            first = conns.status()
            await conns.subscribe(["NOPE3", "NOPE1", "GONE"])
            await conns.unsubscribe(["GONE"])  # not subscribed any more: nothing to report
            await asyncio.sleep(1.2)
            return first

    feed.start_stream(rate=10.0, source=Only(served))
    with caplog.at_level(logging.WARNING, logger="pelora.connections"):
        status = run(scenario)
    lines = [r.getMessage() for r in caplog.records if r.name == "pelora.connections"]
    assert lines == [
        "no quote 0.3 s after subscribing (invalid, or not served): 'NOPE1', \"NOPE'2\"",
        "no quote 0.3 s after subscribing (invalid, or not served): 'NOPE3'",
    ]
    for symbol in unserved:
        assert status[symbol].quotes == 0 and status[symbol].last_quote is None
    assert status["AAA"].quotes > 0 and isinstance(status["AAA"], SymbolStatus)


def test_a_silent_connection_is_replaced_alone(feed, caplog):
    silence_timeout = 1.0

    async def scenario():
        async with Connections(names(12), symbols_per_connection=5,
                               silence_timeout=silence_timeout, **FAST) as conns:
            await conns.wait_connected(10)
            await served(feed, names(12))
            before = conns.status()
            stuck = feed_connection_of(feed, "S004")  # connection 1
            others = [c for c in feed.connection_ids() if c != stuck]
            await asyncio.sleep(0.5)
            assert feed.set_silent(stuck, True)
            muted_at = asyncio.get_running_loop().time()
            await feed.wait_for_async(lambda: feed.accepted == 4, silence_timeout + 4,
                                      "a new connection")
            replaced_after = asyncio.get_running_loop().time() - muted_at
            await conns.wait_connected(5)
            others_left = [(c in feed.connection_ids(), feed.frames("close", c)) for c in others]
            counts = {s: conns.status()[s].quotes for s in ("S004", "S007")}
            await feed.wait_for_async(
                lambda: all(conns.status()[s].quotes > n for s, n in counts.items()), 5,
                "quotes on the new connection")
            return before, conns.status(), conns.stats, stuck, others_left, replaced_after

    feed.start_stream(rate=10.0)
    with caplog.at_level(logging.WARNING, logger="pelora.connections"):
        before, after, stats, stuck, others_left, replaced_after = run(scenario)
    assert replaced_after >= silence_timeout * 0.9
    assert stats.silenced == 1 and stats.connections == 3
    new = max(feed.opened_at)
    assert feed.subscriptions(new) == feed.subscriptions(stuck) == {CANARY, *names(8)[4:]}
    assert {s: st.connection for s, st in after.items()} == \
        {s: st.connection for s, st in before.items()}
    # The stuck connection was closed by the client; the others were left alone.
    assert [r.close_code for r in feed.frames("close", stuck)] == [1000]
    assert others_left == [(True, [])] * 2
    lines = [r.getMessage() for r in caplog.records if r.name == "pelora.connections"]
    assert len(lines) == 1 and lines[0].startswith(f"connection 1: canary {CANARY} silent for ")


def test_a_quiet_market_causes_no_reconnection(feed, caplog):
    async def scenario():
        async with Connections(names(8), symbols_per_connection=3, silence_timeout=0.3,
                               unserved_after=60.0, **FAST) as conns:
            await conns.wait_connected(10)
            await asyncio.sleep(2.0)  # several silence timeouts with every equity quiet
            return conns.stats, list(feed.connection_ids())

    feed.start_stream(rate=10.0, source=Only([CANARY]))
    with caplog.at_level(logging.WARNING, logger="pelora.connections"):
        stats, open_ids = run(scenario)
    assert stats.silenced == 0 and stats.opened == 4
    assert feed.accepted == 4 and len(open_ids) == 4
    assert [r for r in caplog.records if r.name == "pelora.connections"] == []


# How the feed comes back after dropping every connection: refusing for a
# while (the clients back off first), or at once after connections that had
# been stable (the clients reconnect without a backoff).
RESTARTS = {
    "refusing-for-a-while": {},
    "back-at-once": {"min_stable_secs": 0.05},
}


@pytest.mark.parametrize("restart", RESTARTS)
def test_connections_open_one_at_a_time_and_each_resubscribes_its_own_symbols(feed, restart):
    stagger = 0.15

    async def scenario():
        async with Connections(names(10), symbols_per_connection=3,
                               **{**FAST, "connect_stagger": stagger, **RESTARTS[restart]}) as conns:
            await conns.wait_connected(10)
            # The feed's thread may note an open just after the client has seen it.
            await feed.wait_for_async(lambda: feed.accepted == 5, 5, "five connections")
            await served(feed, names(10))
            first = sorted(feed.opened_at.values())
            if restart == "refusing-for-a-while":
                feed.set_mode("refuse")
            feed.drop()
            await asyncio.sleep(0.5)
            feed.set_mode("serve")
            await feed.wait_for_async(lambda: feed.accepted == 10, 10, "every reconnection")
            await conns.wait_connected(5)
            return first, sorted(feed.opened_at.values())[5:]

    first, again = run(scenario)
    # Each client resubscribed its own symbols, and only those.
    assert sorted(map(sorted, map(feed.subscriptions, range(1, 6)))) == \
        sorted(map(sorted, map(feed.subscriptions, range(6, 11))))
    for opened in (first, again):
        assert len(opened) == 5
        gaps = [b - a for a, b in zip(opened, opened[1:])]
        assert min(gaps) >= stagger / 2, gaps


def test_an_on_quote_that_raises_is_logged_and_the_connection_stays(feed, caplog):
    def broken(quote):
        raise RuntimeError("bug in the handler")

    async def scenario():
        async with Connections(["AAA"], on_quote=broken, **FAST) as conns:
            await conns.wait_connected(10)
            await feed.wait_for_async(lambda: conns.stats.quotes >= 5, 10, "several quotes")
            return conns.stats

    feed.start_stream(rate=20.0)
    with caplog.at_level(logging.ERROR, logger="pelora.connections"):
        stats = run(scenario)
    assert feed.accepted == stats.opened == 1
    raised = [r for r in caplog.records if r.getMessage() == "on_quote raised"]
    assert len(raised) >= 5 and raised[0].exc_info[1].args == ("bug in the handler",)


def test_wait_connected_names_the_connections_still_down(feed):
    feed.set_mode("refuse")

    async def scenario():
        async with Connections(names(3), symbols_per_connection=2, **FAST) as conns:
            with pytest.raises(TimeoutError, match=r"connections \[0, 1, 2\] not open after 0.3 s"):
                await conns.wait_connected(0.3)
            feed.set_mode("serve")
            await conns.wait_connected(10)

    run(scenario)
    assert feed.accepted == 3
