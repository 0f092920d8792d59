"""The soak through Connections, short: a real feed process that caps,
refuses, silences and restarts as the live feed does, numbered quotes of
every symbol once a second, and every quote made outside the windows in
which a symbol's connection was down or silent delivered once and intact.
The long form is ``make soak``."""

import math

import pytest

from bench.connections_soak import parser, soak

SYMBOLS = 300
SILENCE_TIMEOUT = 5.0


@pytest.fixture(scope="module")
def summary(tmp_path_factory):
    # 75 s: silences at 12.5 and 37.5 s, a restart at 25 s (refusing for 3 s),
    # bad requests at 10, 30 and 50 s, then a quiet 20 s.
    args = parser().parse_args([
        "--seconds", "75", "--symbols", str(SYMBOLS), "--silence-timeout", str(SILENCE_TIMEOUT),
        "--silence-every", "25", "--restart-every", "50", "--down-for", "3",
        "--bad-every", "20", "--sample-every", "5",
        "--out", str(tmp_path_factory.mktemp("soak"))])
    return soak(args)


def test_nothing_lost_outside_the_windows(summary):
    assert summary["lost_outside_windows"] == 0, summary["lost_outside_examples"]
    assert summary["duplicates"] == 0
    assert summary["received_never_made"] == 0
    assert summary["corrupted"] == 0
    # The windows are where the faults were, and only there.
    assert summary["missed_in_windows"] > 0
    assert summary["windows"]["closed"] is None


def test_every_symbol_served_and_streaming_at_the_end(summary):
    assert summary["status"]["symbols"] == SYMBOLS
    assert summary["status"]["never_quoted"] == []
    assert summary["symbols_stale_count"] == 0, summary["symbols_stale_at_end"]
    assert summary["never_served_again"] == 0
    assert summary["per_symbol"]["received"]["min"] > 0


def test_no_connection_asked_for_more_than_the_feed_serves(summary):
    assert summary["capped_by_feed"] == 0
    per_connection = summary["status"]["per_connection"]
    # 99 symbols and the canary on each.
    assert len(per_connection) == math.ceil(SYMBOLS / 99) == summary["connections"]["connections"]
    assert max(per_connection.values()) == 99


def test_a_silenced_connection_is_replaced_alone(summary):
    assert len(summary["silences"]) == 2
    assert summary["connections"]["silenced"] == 2
    for event in summary["silences"]:
        assert 0 < event["symbols"] <= 99
        # Noticed after silence_timeout at most (from the canary's last
        # quote) and reopened; never left for good.
        assert event["unserved_s"] < SILENCE_TIMEOUT + 10, event


def test_a_restart_takes_every_symbol_down_and_back(summary):
    assert len(summary["restarts"]) == 1
    assert summary["restarts"][0]["symbols"] == SYMBOLS
    assert summary["windows"]["restart"]["min"] >= 3 - 1  # refused for 3 s


def test_a_refused_request_closes_only_its_own_connection(summary):
    bad = summary["bad_requests"]
    assert bad["sent"] == bad["refused_by_feed"] == 3
    assert bad["outcomes"] == {"closed without status": 3}
    # Refusals cut no connection of Connections: only silences and the restart did.
    assert summary["connections"]["opened"] == 2 * len(summary["status"]["per_connection"]) + 2


def test_the_soak_passes(summary):
    assert summary["ok"]
