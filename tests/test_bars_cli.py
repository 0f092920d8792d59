"""Candles where they leave the library: the async source with its clock,
python -m pelora --bars against the local feed, python -m pelora.recording
--bars, and bar files of the Parquet sink."""

import asyncio

import pytest

from pelora import bars
from pelora.bars import Bars
from tests.test_bars import MIDNIGHT, QUOTES


async def _quotes(items, error=None):
    for item in items:
        await asyncio.sleep(0)
        yield item
    if error is not None:
        raise error


def _counting_tasks(loop):
    made = []

    def factory(loop, coro, **kwargs):
        made.append(coro)
        return asyncio.Task(coro, loop=loop, **kwargs)
    loop.set_task_factory(factory)
    return made


def test_a_clocked_async_source_makes_no_task_per_quote():
    many = QUOTES * 200  # the same minutes again: late after the first pass, but read

    async def main():
        made = _counting_tasks(asyncio.get_running_loop())
        got = [b async for b in Bars("1m").afeed(_quotes(many), clock=lambda: MIDNIGHT - 3600.0)]
        return got, len(made)
    got, tasks = asyncio.run(main())
    assert got == list(bars.from_quotes(many, "1m"))
    assert tasks <= 2  # main, and the one that reads the source


@pytest.mark.parametrize("delay", [None, 1.0], ids=["no-clock", "clock"])
def test_an_async_source_that_fails_raises_its_error_after_its_bars(delay):
    async def main():
        got = []
        with pytest.raises(ConnectionResetError, match="gone"):
            async for bar in Bars("1m").afeed(_quotes(QUOTES[:5], ConnectionResetError("gone")),
                                              delay=delay, clock=lambda: MIDNIGHT - 3600.0):
                got.append(bar)
        return got
    assert asyncio.run(main()) == list(bars.from_quotes(QUOTES[:5], "1m"))[:2]


def test_a_slow_consumer_leaves_the_quotes_unread():
    # The reader stops once it has made a bar the consumer has not taken.
    read = []

    async def source():
        for q in QUOTES:
            read.append(q)
            yield q

    async def main():
        feed = Bars("1m").afeed(source(), clock=lambda: MIDNIGHT - 3600.0)
        first = await anext(feed)
        for _ in range(20):
            await asyncio.sleep(0)
        held = len(read)
        await feed.aclose()
        return first, held
    first, held = asyncio.run(main())
    assert first == bars.from_quotes(QUOTES, "1m").__next__()
    assert held < len(QUOTES)
