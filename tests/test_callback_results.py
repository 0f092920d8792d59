"""What a callback returns, against the local feed: a coroutine becomes a
task, another awaitable is scheduled, any other value is ignored; none of
them may end the connection."""

import asyncio

import pytest

from pelora.pelora import Pelora

GENEROUS = 15.0
QUOTE = {"id": "AAPL", "price": 1.5}


class Awaitable:
    """Not a coroutine and not a Future: only __await__, as
    inspect.isawaitable accepts."""

    def __init__(self, ran: list) -> None:
        self.ran = ran

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        self.ran.append("awaitable")


async def coroutine(ran: list) -> None:
    await asyncio.sleep(0)
    ran.append("coroutine")


RESULTS = {
    "dict": lambda ran: {"seen": 1},
    "int": lambda ran: 7,
    "coroutine": coroutine,
    "awaitable": Awaitable,
}


async def until(condition) -> None:
    async with asyncio.timeout(GENEROUS):
        while not condition():
            await asyncio.sleep(0.01)


async def one_at_a_time(send, seen: list, times: int = 3) -> None:
    for _ in range(times):
        before = len(seen)
        send()
        await until(lambda: len(seen) > before)


@pytest.mark.parametrize("result", RESULTS)
@pytest.mark.parametrize("callback", ["message_update_callback", "error_callback", "open_callback",
                                      "close_callback"])
def test_a_callbacks_result_never_ends_the_connection(feed, callback, result):
    calls, ran, quotes = [], [], []

    def under_test(arg):
        calls.append(arg)
        return RESULTS[result](ran)

    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        client.min_backoff = client.max_backoff = 0.01
        callbacks = {"message_update_callback": quotes.append, callback: under_test}
        client.start_websocket(**callbacks)
        await asyncio.wait_for(client.IS_CONNECTED.wait(), GENEROUS)
        if callback == "error_callback":
            await one_at_a_time(lambda: feed.push_raw(b"{}"), calls)
        elif callback == "close_callback":
            # One drop from the feed's side: one reconnect, and no more.
            feed.drop()
            await until(lambda: calls and feed.accepted == 2 and client.IS_CONNECTED.is_set())
        # Each quote waits for the one before: a connection that a call had
        # ended would lose it, or take it on a new connection.
        await one_at_a_time(lambda: feed.push(QUOTE),
                            calls if callback == "message_update_callback" else quotes)
        if result in ("coroutine", "awaitable"):
            await until(lambda: len(ran) == len(calls))
            assert set(ran) == {result}
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), GENEROUS)
        return len(calls)

    ncalls = asyncio.run(main())
    assert feed.accepted == (2 if callback == "close_callback" else 1)
    if callback == "close_callback":
        assert ncalls == 2  # the drop's, and the user's own close
