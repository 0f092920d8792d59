"""Wrong arguments to the Python API are refused at the call, with a one-line
TypeError or ValueError that names the argument, not later in a thread or
a task."""

import asyncio
import math
import threading

import pytest

import pelora
from pelora import bars
from pelora.connections import CLIENT_SETTINGS, Connections
from pelora.pelora import Pelora
from pelora.sinks import BarParquetSink, ParquetSink, RedisStreamSink

REDIS = "redis://127.0.0.1:1/0"  # never reached: each call fails first


async def on_quote(quote):
    pass


async def no_quotes():
    return
    yield


# (the call, given a scratch directory; the exception; what the message begins with)
BAD_CALLS = [
    (lambda d: pelora.stream(5), TypeError, "symbols must be a list of strings, not int"),
    (lambda d: pelora.stream(["AAPL"], maxsize=True), TypeError, "maxsize must be an int"),
    (lambda d: pelora.stream(["AAPL"], maxsize="10"), TypeError, "maxsize must be an int"),
    (lambda d: pelora.stream(["AAPL"], on_error=on_quote), TypeError, "on_error must be a plain function"),
    (lambda d: pelora.stream(["AAPL"], close_timeout="x"), TypeError, "close_timeout must be a number"),
    (lambda d: pelora.stream(["AAPL"], close_timeout=math.nan), ValueError, "close_timeout must be a number >= 0"),
    (lambda d: pelora.stream(["AAPL"], connect_timeout="x"), TypeError, "connect_timeout must be a number >= 0"),
    (lambda d: pelora.stream(["AAPL"], min_backoff=-1), ValueError, "min_backoff must be a number >= 0"),
    (lambda d: Connections(["AAPL"], backoff_jitter=math.nan), ValueError, "backoff_jitter must be a number >= 0"),
    (lambda d: Connections(["AAPL"], connect_stagger=None), TypeError, "connect_stagger must be a number"),
    (lambda d: pelora.Hub(close_timeout=-1), ValueError, "close_timeout must be a number >= 0"),
    (lambda d: pelora.Hub(max_backoff="5"), TypeError, "max_backoff must be a number >= 0"),
    (lambda d: bars.from_quotes(5, "1m"), TypeError, "quotes must be an iterable"),
    (lambda d: bars.from_stream([{}], "1m"), TypeError, "quotes must be an async iterable"),
    (lambda d: bars.from_stream(no_quotes(), "1m", delay="2"), TypeError, "delay must be a number"),
    (lambda d: bars.Bars("1m").afeed(no_quotes(), delay=-1), ValueError, "delay must be a number >= 0"),
    (lambda d: bars.from_recording(5, "1m"), TypeError, "path must be a path"),
    (lambda d: bars.BarBuilder(5, "1m"), TypeError, "symbol must be a str"),
    (lambda d: RedisStreamSink(5), TypeError, "url must be a str"),
    (lambda d: RedisStreamSink("http://x"), ValueError, "url: not a Redis URL"),
    (lambda d: RedisStreamSink(REDIS, None), TypeError, "key must be a str"),
    (lambda d: RedisStreamSink(REDIS, maxlen=1.5), TypeError, "maxlen must be an int"),
    (lambda d: RedisStreamSink(REDIS, maxlen=-1), ValueError, "maxlen must be from 0 to"),
    (lambda d: RedisStreamSink(REDIS, maxlen=2**63), ValueError, "maxlen must be from 0 to"),
    (lambda d: RedisStreamSink(REDIS, buffer="x"), TypeError, "buffer must be an int"),
    (lambda d: RedisStreamSink(REDIS, batch=0), ValueError, "batch must be at least 1"),
    (lambda d: RedisStreamSink(REDIS, timeout="5"), TypeError, "timeout must be a number"),
    (lambda d: RedisStreamSink(REDIS, timeout=0), ValueError, "timeout must be a number > 0"),
    (lambda d: ParquetSink(None), TypeError, "directory must be a path"),
    (lambda d: ParquetSink(d, roll_rows=1.5), TypeError, "roll_rows must be an int"),
    (lambda d: ParquetSink(d, roll_seconds="60"), TypeError, "roll_seconds must be a number"),
    (lambda d: ParquetSink(d, roll_seconds=math.inf), ValueError, "roll_seconds must be a number > 0"),
    (lambda d: ParquetSink(d, buffer=0), ValueError, "buffer must be at least 1"),
    (lambda d: ParquetSink(d, prefix="sub/quotes"), ValueError, "prefix must be the start of a file name"),
    (lambda d: ParquetSink(d, compression="zip"), ValueError, "compression 'zip' is not available"),
    (lambda d: BarParquetSink(d, compression=5), TypeError, "compression must be a str"),
]


@pytest.mark.parametrize(("call", "error", "begins"), BAD_CALLS,
                         ids=[begins.split(" ")[0].rstrip(":") for _, _, begins in BAD_CALLS])
def test_a_bad_argument_is_refused_at_the_call_and_named(tmp_path, call, error, begins):
    threads = threading.active_count()
    with pytest.raises(error) as caught:
        call(tmp_path)
    message = str(caught.value)
    assert message.startswith(begins) and "\n" not in message
    assert threading.active_count() == threads  # nothing was started to fail later
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("setting", CLIENT_SETTINGS)
@pytest.mark.parametrize("value", [-1, -0.5, math.nan, "1", None, 0, 2.5, math.inf, True])
def test_the_client_settings_are_checked_as_the_client_checks_them(setting, value):
    loop = asyncio.new_event_loop()
    try:
        client = Pelora(loop)
        try:
            setattr(client, setting, value)
        except (TypeError, ValueError) as error:
            with pytest.raises(type(error)) as caught:
                Connections(["AAPL"], **{setting: value})
            assert str(caught.value) == str(error)
        else:
            Connections(["AAPL"], **{setting: value})
    finally:
        loop.close()
