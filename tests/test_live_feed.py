"""The local feed's live behaviours, met by real picows clients over TLS: the
symbol cap, the refusals, the snapshot on subscribe, the market per
instrument type, silent connections, no bid or ask."""

import asyncio
import signal
import ssl
import subprocess
import sys
import time
from contextlib import asynccontextmanager
from datetime import datetime
from zoneinfo import ZoneInfo

import orjson
import picows
import pytest
from picows import WSCloseCode, WSFrame, WSListener, WSMsgType, WSTransport

from pelora.feed import FeedServer, LiveSettings
from pelora.feed.live import POST_MARKET, PRE_MARKET, REGULAR_MARKET, last_session_close, \
    session_at
from pelora.pelora import decode_frame
from tests.support.feedlog import poll_until

RATE = 20  # quotes a second per symbol: a served symbol shows up within a second
NEW_YORK = ZoneInfo("America/New_York")


class Client(WSListener):
    """Keeps the quotes it gets per symbol, and the close frame's code."""

    def __init__(self) -> None:
        super().__init__()
        self.quotes: dict[str, list[dict]] = {}
        self.close_code: int | None = None
        self.pongs = 0
        self.changed = asyncio.Event()

    def on_ws_frame(self, transport: WSTransport, frame: WSFrame) -> None:
        if frame.msg_type == WSMsgType.TEXT:
            quote = decode_frame(frame.get_payload_as_bytes())
            self.quotes.setdefault(quote["id"], []).append(quote)
        elif frame.msg_type == WSMsgType.PONG:
            self.pongs += 1
        elif frame.msg_type == WSMsgType.CLOSE:
            self.close_code = frame.get_close_code()
            transport.send_close(self.close_code)
            transport.disconnect()
        self.changed.set()

    async def until(self, condition, timeout: float = 5.0):
        async with asyncio.timeout(timeout):
            while not (value := condition()):
                self.changed.clear()
                await self.changed.wait()
        return value


@asynccontextmanager
async def connected(feed):
    transport, listener = await picows.ws_connect(
        Client, feed.url, ssl_context=ssl.create_default_context(), enable_auto_pong=False)
    try:
        yield transport, listener
    finally:
        transport.disconnect()
        await transport.wait_disconnected()


def send(transport, doc) -> None:
    transport.send(WSMsgType.TEXT, doc if isinstance(doc, bytes) else orjson.dumps(doc))


def run(coro, timeout=30):
    async def bounded():
        async with asyncio.timeout(timeout):
            return await coro
    return asyncio.run(bounded())


@pytest.fixture
def live(tls):
    with FeedServer(tls.context) as feed:
        feed.start_stream(rate=RATE)
        yield feed


def only_connection(feed) -> int:
    return poll_until(lambda: feed.connection_ids(), 5, "a connection")[0]


def wait_subscribed(feed, conn_id, symbols):
    poll_until(lambda: feed.subscriptions(conn_id) == frozenset(symbols), 5, f"{symbols}")


SYMBOLS = [f"S{i:03}" for i in range(101)]


@pytest.mark.parametrize("requests", [
    [SYMBOLS],                                   # one request of 101
    [SYMBOLS[:60], SYMBOLS[40:]],                # cumulative, overlap counted once
    [[s] for s in SYMBOLS],                      # one at a time
], ids=["one-request", "two-overlapping", "one-by-one"])
def test_the_101st_symbol_of_a_connection_is_never_served(live, requests):
    async def main():
        async with connected(live) as (ws, client), connected(live) as (other, beside):
            conn_id = only_connection(live)
            for symbols in requests:
                send(ws, {"subscribe": symbols})
            await asyncio.to_thread(wait_subscribed, live, conn_id, SYMBOLS[:100])
            await client.until(lambda: len(client.quotes) == 100)
            send(other, {"subscribe": [SYMBOLS[100]]})  # the cap is per connection
            await beside.until(lambda: SYMBOLS[100] in beside.quotes)
            await asyncio.sleep(0.5)  # quotes at RATE would have come by now
            assert SYMBOLS[100] not in client.quotes and len(client.quotes) == 100
            assert ws.is_disconnected is False  # silent: no error, no close

    run(main())


def test_an_unsubscribe_frees_a_slot_and_unknown_symbols_take_one(tls):
    settings = LiveSettings(symbols_per_connection=3, unknown=frozenset({"NOPE"}))
    with FeedServer(tls.context, live=settings) as feed:
        feed.start_stream(rate=RATE)

        async def main():
            async with connected(feed) as (ws, client):
                conn_id = only_connection(feed)
                send(ws, {"subscribe": ["NOPE", "AAPL", "MSFT", "IBM"]})
                await asyncio.to_thread(wait_subscribed, feed, conn_id, {"NOPE", "AAPL", "MSFT"})
                await client.until(lambda: {"AAPL", "MSFT"} <= client.quotes.keys())
                send(ws, {"unsubscribe": ["NOPE"]})
                send(ws, {"subscribe": ["IBM"]})  # asked for again: now it has a slot
                await client.until(lambda: "IBM" in client.quotes)
                assert "NOPE" not in client.quotes  # never quoted, not even a snapshot
                assert feed.subscriptions(conn_id) == {"AAPL", "MSFT", "IBM"}

        run(main())


REFUSED = [
    b'{"subscribe":[null]}',
    b'{"subscribe":["AAPL",7]}',
    b'{"unsubscribe":[{"a":1}]}',
    b'{"subscribe":"AAPL"}',
    b'{"subscribe":{"AAPL":1}}',
    b'subscribe AAPL',
    b'{"subscribe":["AAPL"',
    b'{"resubscribe":["AAPL"]}',
    b'{"subscribe":["AAPL"],"extra":1}',
    b'["AAPL"]',
]


@pytest.mark.parametrize("payload", REFUSED)
def test_a_request_the_live_feed_cannot_take_closes_without_a_status(live, payload):
    async def main():
        async with connected(live) as (ws, client):
            send(ws, {"subscribe": ["BTC-USD"]})
            await client.until(lambda: "BTC-USD" in client.quotes)
            send(ws, payload)
            await client.until(lambda: client.close_code is not None)
            await asyncio.wait_for(ws.wait_disconnected(), 5)
            assert client.close_code == WSCloseCode.NO_INFO, client.close_code  # no status

    run(main())


@pytest.mark.parametrize("payload", [b'{}', b'{"subscribe":[]}', b'{"unsubscribe":[]}',
                                     b'{"unsubscribe":["NEVER-SUBSCRIBED"]}'])
def test_harmless_requests_leave_the_connection_open(live, payload):
    async def main():
        async with connected(live) as (ws, client):
            send(ws, payload)
            send(ws, {"subscribe": ["AAPL"]})
            await client.until(lambda: "AAPL" in client.quotes)
            assert client.close_code is None and not ws.is_disconnected

    run(main())


@pytest.mark.parametrize("market, symbol, session", [
    ("open", "AAPL", REGULAR_MARKET),
    ("closed", "AAPL", POST_MARKET),
    ("closed", "SPY", POST_MARKET),
    ("closed", "BTC-USD", REGULAR_MARKET),  # crypto never closes
])
def test_a_snapshot_comes_at_once_dated_at_the_close_when_the_market_is(tls, market, symbol,
                                                                       session):
    with FeedServer(tls.context, live=LiveSettings(market=market)) as feed:
        feed.start_stream(rate=0.01)  # the stream's first quote is 100 s away

        async def main():
            async with connected(feed) as (ws, client):
                sent = time.time()
                send(ws, {"subscribe": [symbol]})
                await client.until(lambda: symbol in client.quotes)
                return sent, client.quotes[symbol]

        sent, quotes = run(main())
    [snapshot] = quotes
    assert snapshot["marketHours"] == session
    if session == REGULAR_MARKET:
        assert abs(snapshot["time"] / 1000 - sent) < 5
    else:
        assert snapshot["time"] == int(last_session_close(sent) * 1000)
        assert sent - snapshot["time"] / 1000 > 0


def test_closing_the_market_quiets_equities_while_crypto_streams_on(live):
    async def main():
        async with connected(live) as (ws, client):
            send(ws, {"subscribe": ["AAPL", "BTC-USD"]})
            await client.until(lambda: len(client.quotes.get("AAPL", ())) >= 3)
            live.market.close()
            await asyncio.sleep(0.2)  # quotes on their way when it closed
            before = {s: len(q) for s, q in client.quotes.items()}
            await client.until(lambda: len(client.quotes["BTC-USD"]) >= before["BTC-USD"] + 10)
            assert len(client.quotes["AAPL"]) == before["AAPL"]
            live.market.open(["equity"])
            await client.until(lambda: len(client.quotes["AAPL"]) > before["AAPL"])
            assert client.quotes["AAPL"][-1]["marketHours"] == REGULAR_MARKET

    run(main())


def test_crypto_cannot_be_closed_and_bad_states_are_refused(live):
    with pytest.raises(ValueError, match="around the clock"):
        live.market.close(["crypto"])
    with pytest.raises(ValueError, match="market state"):
        live.market.set("shut")
    with pytest.raises(ValueError, match="instrument type"):
        live.market.close(["bond"])


def ny(*args) -> float:
    return datetime(*args, tzinfo=NEW_YORK).timestamp()


@pytest.mark.parametrize("now, session, last_close", [
    (ny(2026, 3, 9, 10, 0), REGULAR_MARKET, ny(2026, 3, 6, 16, 0)),   # Monday morning
    (ny(2026, 3, 9, 8, 0), PRE_MARKET, ny(2026, 3, 6, 16, 0)),        # before the open
    (ny(2026, 3, 9, 16, 0), POST_MARKET, ny(2026, 3, 9, 16, 0)),      # at the close
    (ny(2026, 3, 10, 20, 0), POST_MARKET, ny(2026, 3, 10, 16, 0)),    # Tuesday evening
    (ny(2026, 3, 8, 12, 0), POST_MARKET, ny(2026, 3, 6, 16, 0)),      # Sunday
])
def test_the_clock_follows_the_new_york_session(now, session, last_close):
    assert session_at(now) == session
    assert last_session_close(now) == last_close


def test_no_bid_or_ask_is_ever_sent(live):
    async def main():
        async with connected(live) as (ws, client):
            send(ws, {"subscribe": ["AAPL", "AAPL260320C00150000"]})
            await client.until(lambda: all(len(client.quotes.get(s, ())) >= 5
                                           for s in ("AAPL", "AAPL260320C00150000")))
            return [q for quotes in client.quotes.values() for q in quotes]

    quotes = run(main())
    assert not any(k in q for q in quotes for k in ("bid", "ask", "bidSize", "askSize"))


@pytest.mark.parametrize("how", ["chosen", "random-now", "random-every"])
def test_a_silenced_connection_gets_no_quotes_but_answers_pings(live, how):
    async def main():
        async with connected(live) as (ws, client):
            send(ws, {"subscribe": ["BTC-USD"]})
            await client.until(lambda: "BTC-USD" in client.quotes)
            conn_id = only_connection(live)
            if how == "chosen":
                assert live.set_silent(conn_id, True)
            elif how == "random-now":
                assert live.silence_random_connection() == conn_id
            else:
                live.start_random_silence(0.2)
                await asyncio.to_thread(poll_until, lambda: all(
                    c.silent for c in live.open_connections()), 5, "the connection silent")
            await asyncio.sleep(0.2)  # quotes on their way before
            count = len(client.quotes["BTC-USD"])
            for _ in range(3):
                ws.send_ping(b"there?")
            await client.until(lambda: client.pongs == 3)
            await asyncio.sleep(0.5)
            assert len(client.quotes["BTC-USD"]) == count and not ws.is_disconnected

    run(main())


def test_the_command_line_caps_and_switches_a_running_feed(tls, tmp_path):
    env_file = tmp_path / "feed.env"
    feed = subprocess.Popen(
        [sys.executable, "-m", "pelora.feed", "--port", "0", "--tls-dir", str(tmp_path),
         "--env-file", str(env_file), "--symbols-per-connection", "2", "--rate", "20"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        poll_until(lambda: env_file.exists() or feed.poll() is not None, 30, "the feed")
        exports = dict(line.removeprefix("export ").split("=", 1)
                       for line in env_file.read_text().splitlines())
        context = ssl.create_default_context(cafile=exports["SSL_CERT_FILE"])
        url = f"wss://{exports['PELORA_FEED_HOST']}/?version=2"

        async def main():
            transport, client = await picows.ws_connect(Client, url, ssl_context=context)
            send(transport, {"subscribe": ["AAPL", "MSFT", "IBM"]})
            await client.until(lambda: {"AAPL", "MSFT"} <= client.quotes.keys())
            first = feed.stdout.readline()
            while feed.stdout.readline() != "Ctrl-C stops.\n":
                pass
            feed.send_signal(signal.SIGUSR1)  # the market closes
            assert feed.stdout.readline() == "market closed\n"
            await asyncio.sleep(0.2)  # quotes on their way when it closed
            count = len(client.quotes["AAPL"])
            await asyncio.sleep(0.5)
            assert len(client.quotes["AAPL"]) == count and "IBM" not in client.quotes
            transport.disconnect()
            return first

        first_line = run(main())
        assert first_line.startswith("pelora feed on")
        assert "at most 2 symbols per connection, market open" in first_line
        feed.send_signal(signal.SIGINT)
        assert feed.wait(10) == 130
    finally:
        if feed.poll() is None:
            feed.kill()
            feed.wait()


@pytest.mark.parametrize("args, message", [
    (["--symbols-per-connection", "-1"], "must be zero or more"),
    (["--symbols-per-connection", "lots"], "not a whole number"),
    (["--market", "shut"], "invalid choice"),
    (["--silence-every", "0"], "must be positive"),
])
def test_the_command_line_refuses_bad_live_settings(args, message):
    done = subprocess.run([sys.executable, "-m", "pelora.feed", *args],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 2 and message in done.stderr
