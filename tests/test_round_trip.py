"""check_round_trip_time: its count, its result, its errors, overlapping and unanswered runs."""

import asyncio

import picows
import pytest

from tests.support.harness import ListChild


class RecordingTransport(picows.WSTransport):
    """measure_roundtrip_time records its argument and returns `result`."""

    result: object = None

    async def measure_roundtrip_time(self, rounds):
        self.rounds = rounds
        await asyncio.sleep(0)
        return self.result


@pytest.mark.parametrize("count, rounds", [(2.9, 2), (3, 3), (True, True)])
def test_round_trip_count_reaches_the_transport(harness, count, rounds):
    transport, _ = harness.connect(RecordingTransport)
    transport.result = [0.001] * 2
    assert harness.loop.run_until_complete(harness.client.check_round_trip_time(count)) == [0.001] * 2
    assert transport.rounds == rounds and type(transport.rounds) is type(rounds)
    harness.loop.run_until_complete(harness.client.check_round_trip_time())
    assert transport.rounds == 5


def test_round_trip_errors(harness):
    with pytest.raises(TypeError, match="count"):
        harness.client.check_round_trip_time("3")
    coro = harness.client.check_round_trip_time(2)  # no transport yet
    with pytest.raises(AttributeError):
        harness.loop.run_until_complete(coro)
    transport, _ = harness.connect(RecordingTransport)
    transport.result = (0.1,)
    with pytest.raises(TypeError, match="tuple"):
        harness.loop.run_until_complete(harness.client.check_round_trip_time(1))


class ReturningTransport(picows.WSTransport):
    async def measure_roundtrip_time(self, rounds):
        return ListChild([0.001])


def test_round_trip_result_must_be_exactly_a_list(loop, wired):
    w = wired(transport_cls=ReturningTransport)
    w.listener.on_ws_connected(w.transport)
    with pytest.raises(TypeError, match="ListChild"):
        loop.run_until_complete(w.client.check_round_trip_time(1))


def test_concurrent_round_trips(feed, make_session):
    s = make_session()
    results = []

    async def scenario():
        s.start()
        await s.opened(1, feed)
        both = asyncio.gather(s.client.check_round_trip_time(2), s.client.check_round_trip_time(2),
                              return_exceptions=True)
        results.extend(await asyncio.wait_for(both, 20))
        # Keepalive and a later measurement still work.
        results.append(await asyncio.wait_for(s.client.check_round_trip_time(1), 20))
        s.client.close_websocket()

    s.run(scenario, timeout=40)
    first, second, third = results
    assert isinstance(first, list) and len(first) == 2
    assert isinstance(second, RuntimeError)
    assert str(second) == "a round-trip measurement is already running"
    assert isinstance(third, list) and len(third) == 1


def test_round_trip_against_a_silent_peer_times_out(feed, make_session):
    s = make_session()
    outcome = []

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True
        try:
            await asyncio.wait_for(s.client.check_round_trip_time(3), 30)
        except TimeoutError as e:
            outcome.append((type(e), str(e)))
        # Keepalive was not held back: the dead link is dropped and replaced.
        await s.until(lambda: feed.accepted >= 2, "a reconnection after the dead link", 20)
        feed.silent = False
        await s.opened(2)
        s.client.close_websocket()

    s.run(scenario, timeout=60)
    [(kind, text)] = outcome
    assert kind is TimeoutError and text == "no round trip within 5 s"


def test_abandoned_round_trip_leaves_the_close_working(feed, make_session):
    s = make_session()

    async def scenario():
        s.start()
        await s.opened(1, feed)
        feed.silent = True
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(s.client.check_round_trip_time(), 1)
        s.client.close_websocket()

    # The silent peer never answers the close; keepalive must end the link
    # for the cycle to end and the shutdown to stop the loop.
    s.run(scenario, timeout=30)
    assert not s.client.IS_CONNECTED.is_set()
