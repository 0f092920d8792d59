"""python -m pelora.web over plain HTTP and its WebSocket, as a child process
against the local feed: streams and requests that name another host or come
from another origin are refused, bad symbols and symbols past the cap are
refused with the reason, an added symbol streams and leaves the feed with
its stream (and a tab that adds symbols faster than it reads loses no
quote), a signal ends the open streams and closes the feed connection in
order, and bad arguments are one line each."""

import asyncio
import json
import signal
import socket
import subprocess
import sys

import httpx
import pytest

import pelora
from pelora import wire
from tests.support.processes import finish
from websockets.exceptions import ConnectionClosed

from tests.support.webpage import PAGE_SYMBOLS, StreamReader, handshake_status, running_page_server

CANARY = "BTC-USD"


def add(server, body, **headers):
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    return httpx.post(f"{server.url}symbols", content=content, timeout=10,
                      headers={"Content-Type": "application/json", **headers})


REFUSED = {
    "host": {"Host": "evil.example:{port}"},               # a rebound name of another site
    "port": {"Host": "127.0.0.1:{other}"},                 # another port of this machine
    "origin": {"Origin": "http://evil.example"},
    "null-origin": {"Origin": "null"},                     # a sandboxed frame, a file
    "https-origin": {"Origin": "https://127.0.0.1:{port}"},
    "other-loopback-origin": {"Host": "127.0.0.1:{port}", "Origin": "http://localhost:{port}"},
}


@pytest.mark.parametrize("kind", ["stream", "add"])
@pytest.mark.parametrize("case", REFUSED)
def test_streams_and_requests_from_elsewhere_are_refused(page_server, feed, kind, case):
    port = page_server.port
    headers = {k: v.format(port=port, other=port + 1) for k, v in REFUSED[case].items()}
    if kind == "stream":
        assert handshake_status(port, headers) == 403
    else:  # refused before the body is looked at: no page id is needed to tell
        response = add(page_server, {"page": "x", "symbols": ["EVIL"]}, **headers)
        assert response.status_code == 403
        assert "not" in response.json()["error"]
    assert feed.subscriptions() <= {CANARY}


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost", "LOCALHOST", "[::1]"])
def test_the_page_answers_its_loopback_names_from_its_own_origin(page_server, host):
    name = f"{host}:{page_server.port}"
    assert handshake_status(page_server.port, {"Host": name,
                                               "Origin": f"http://{name.lower()}"}) == 101
    # Not from a web page at all (no Origin): a program of this machine.
    assert handshake_status(page_server.port, {"Host": name}) == 101
    page = httpx.get(page_server.url, timeout=10)
    assert page.status_code == 200 and "default-src 'self'" in page.headers["content-security-policy"]
    with StreamReader(page_server) as reader:
        hello = reader.until("hello")
    assert hello["symbols"] == list(PAGE_SYMBOLS) and hello["maxSymbols"] == 3


@pytest.mark.parametrize("body,status,message", [
    ({"symbols": ["A B"]}, 400, "symbols[0] has whitespace or a control character: 'A B'"),
    ({"symbols": ["OK", ""]}, 400, "symbols[1] is empty"),
    ({"symbols": ["A\x1b[2J"]}, 400, "symbols[0] has whitespace or a control character"),
    ({"symbols": "AAPL"}, 400, "symbols must be a list of strings, not str"),
    ({"symbols": [7]}, 400, "symbols[0] must be a str, not int"),
    ({"symbols": ["A", "B", "C", "D"]}, 400, "a page may add at most 3 symbol(s)"),
    ({"page": "no-such-page", "symbols": ["A"]}, 404, "no such page"),
    ({"page": ["x"], "symbols": ["A"]}, 400, "the body must be JSON"),
    (b"AAPL", 400, "the body must be JSON"),
], ids=["space", "empty", "escape", "string", "number", "cap", "page", "page-type", "not-json"])
def test_bad_additions_are_refused_with_the_reason(page_server, feed, body, status, message):
    with StreamReader(page_server) as reader:
        page = reader.until("hello")["page"]
        if isinstance(body, dict):
            body = {"page": page, **body}
        refused = add(page_server, body)
    assert refused.status_code == status
    assert message in refused.json()["error"]
    assert feed.subscriptions() <= {*PAGE_SYMBOLS, CANARY}


def test_an_added_symbol_streams_and_leaves_the_feed_with_its_stream(page_server, feed):
    with StreamReader(page_server) as reader:
        page = reader.until("hello")["page"]
        reader.until("quote", lambda m: m["quote"]["id"] == "AAPL")
        added = add(page_server, {"page": page, "symbols": ["zzz"]})
        assert added.status_code == 200 and added.json() == {"symbols": [*PAGE_SYMBOLS, "ZZZ"]}
        feed.wait_for(lambda: "ZZZ" in feed.subscriptions(), 10)
        # Shown as the command line shows it: by the shortest decimal of its 32-bit float.
        feed.push(wire.encode({"id": "ZZZ", "price": 542.0270385742188}), "ZZZ")
        assert reader.until("quote", lambda m: m["quote"] == {"id": "ZZZ", "price": 542.02704})
        reader.until("quote", lambda m: m["quote"]["id"] == "AAPL")  # the first symbols go on
        # The cap counts every symbol the page has added; one it has already costs nothing.
        assert add(page_server, {"page": page, "symbols": ["Y1", "Y2", "ZZZ"]}).status_code == 200
        over = add(page_server, {"page": page, "symbols": ["Y3"]})
        assert over.status_code == 400 and "has added 3" in over.json()["error"]
    # The stream has ended: its consumer has left the hub, and its symbols the feed.
    feed.wait_for(lambda: feed.subscriptions() <= {CANARY}, 10, "the page's symbols unsubscribed")
    assert feed.accepted == 1


@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["ctrl-c", "sigterm"])
def test_a_signal_ends_the_open_streams_and_closes_the_feed_in_order(feed, signum, status):
    with running_page_server(feed, "AAPL") as server, StreamReader(server) as reader:
        reader.until("quote", lambda m: m["quote"]["id"] == "AAPL")
        server.proc.send_signal(signum)
        with pytest.raises(ConnectionClosed) as closed:
            reader.until("never")
        assert closed.value.rcvd.code == 1001  # going away
        rc, _, err = server.stop(signum)
    assert rc == status, err
    assert "Traceback" not in err, err
    assert feed.closes() and feed.connections == 0


def run_page_command(*args, env=None):
    done = subprocess.run([sys.executable, "-m", "pelora.web", *args], capture_output=True,
                          text=True, timeout=60, env=env)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("args,named", [
    (["--port", "70000", "A"], "--port"),
    (["--max-symbols", "-1", "A"], "--max-symbols"),
    (["A", "B C"], "SYMBOL[1]"),
    (["--host", "no-such-host.invalid", "A"], "--host"),
    (["--host", "a..b", "A"], "--host"),
])
def test_bad_arguments_are_one_line_and_status_2(args, named):
    rc, out, err = run_page_command(*args)
    assert (rc, out) == (2, "")
    assert len(err.splitlines()) == 1 and named in err, err


def test_a_port_in_use_is_one_line_and_status_1():
    with socket.create_server(("127.0.0.1", 0)) as taken:
        port = taken.getsockname()[1]
        rc, out, err = run_page_command("--port", str(port), "AAPL")
    assert (rc, out) == (1, "")
    assert err == f"python -m pelora.web: cannot listen on 127.0.0.1:{port}: Address already in use\n"


def test_symbols_added_faster_than_the_tab_reads_lose_no_quote(feed):
    from pelora.web.app import PageStream

    async def main():
        async with pelora.Hub(canary=None, connect_stagger=0.01) as hub:
            page = PageStream(hub, ["AAPL"])
            await feed.wait_for_async(lambda: "AAPL" in feed.subscriptions(), 10)
            feed.push(wire.encode({"id": "AAPL", "price": 1.5}), "AAPL")
            first = page.readers[0]
            await feed.wait_for_async(lambda: first.stats.received == 1, 10)
            page.add(["X"])
            page.add(["Y", "X"])  # the one made by the first add is replaced unread
            messages = page.messages()
            got = json.loads(await anext(messages))
            page.close()
            rest = [m async for m in messages]
            return page.symbols, got, rest

    symbols, got, rest = asyncio.run(asyncio.wait_for(main(), 30))
    assert symbols == ["AAPL", "X", "Y"]
    assert got == {"type": "quote", "quote": {"id": "AAPL", "price": 1.5}}
    assert all(json.loads(m)["type"] == "status" for m in rest)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_a_non_finite_price_reaches_the_page_as_standard_json(value):
    # A browser's JSON.parse refuses a whole message for one NaN token.
    from pelora.web.app import quote_message

    def refuse(token):
        raise ValueError(f"not standard JSON: {token}")

    text = quote_message({"id": "AAPL", "price": value, "dayVolume": 7, "change": 1.5})
    message = json.loads(text, parse_constant=refuse)
    assert message == {"type": "quote",
                       "quote": {"id": "AAPL", "price": None, "dayVolume": 7, "change": 1.5}}
