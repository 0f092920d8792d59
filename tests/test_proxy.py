"""The client behind a proxy named by the environment: a real HTTP CONNECT
proxy and a real SOCKS5 proxy on 127.0.0.1 relay the TLS stream; NO_PROXY
goes direct; a refusing proxy is an ordinary connect error that never shows
its password."""

import asyncio
import base64
import contextlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

from pelora import proxy
from pelora.feed import SyntheticQuotes, make_tls
from tests.support.feedlog import LoggedFeed

SECRET = "s3cr%3At"  # percent-encoded ':' in the URL; the proxy sees "s3cr:t"
PROXY_ENV = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
             "WSS_PROXY", "wss_proxy", "NO_PROXY", "no_proxy")


class Proxy:
    """A relay on its own loop and thread. ``kind`` is "http" (CONNECT, with
    Basic auth when ``auth`` is set; "refuse" answers 407 to everyone) or
    "socks5" (no authentication). ``tunnels`` lists the targets relayed."""

    def __init__(self, kind: str, auth: tuple[str, str] | None = None,
                 divert_to: str | None = None) -> None:
        self.kind, self.auth, self.divert_to = kind, auth, divert_to
        self.tunnels: list[str] = []
        self.bytes_relayed = 0
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def _run(self, ready: threading.Event) -> None:
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()

    def url(self, user: str | None = None, password: str | None = None) -> str:
        creds = f"{user}:{password}@" if user else ""
        return f"{self.kind if self.kind != 'refuse' else 'http'}://{creds}127.0.0.1:{self.port}"

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            target = await (self._socks5(reader, writer) if self.kind == "socks5"
                            else self._connect(reader, writer))
            if target is None:
                return
            host, port = (self.divert_to or target).rsplit(":", 1)
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
            self.tunnels.append(target)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer))
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def _connect(self, reader, writer) -> str | None:
        head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
        method, target, _ = head[0].split(" ")
        headers = dict(line.split(": ", 1) for line in head[1:] if line)
        want = None
        if self.auth:
            want = "Basic " + base64.b64encode(":".join(self.auth).encode()).decode()
        if method != "CONNECT" or self.kind == "refuse" or headers.get("Proxy-Authorization") != want:
            writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                         b"Proxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return None
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        return target

    async def _socks5(self, reader, writer) -> str | None:
        _, n = await reader.readexactly(2)
        await reader.readexactly(n)
        writer.write(b"\x05\x00")  # no authentication
        _, cmd, _, atyp = await reader.readexactly(4)
        if atyp == 1:
            host = ".".join(map(str, await reader.readexactly(4)))
        elif atyp == 3:
            host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
        else:
            return None
        (port,) = struct.unpack(">H", await reader.readexactly(2))
        writer.write(b"\x05\x00\x00\x01" + bytes(4) + b"\x00\x00")
        return f"{host}:{port}" if cmd == 1 else None

    async def _pipe(self, reader, writer) -> None:
        with contextlib.suppress(OSError):
            while data := await reader.read(65536):
                self.bytes_relayed += len(data)
                writer.write(data)
                await writer.drain()
        writer.close()

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def proxy_env(monkeypatch):
    for name in PROXY_ENV:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def make_proxy():
    made = []
    yield lambda *a, **k: made.append(Proxy(*a, **k)) or made[-1]
    for p in made:
        p.close()


def run_cli(*args: str, timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "pelora", *args], capture_output=True,
                          text=True, timeout=timeout)


@pytest.mark.parametrize("kind, variable", [("http", "HTTPS_PROXY"), ("http", "https_proxy"),
                                            ("socks5", "ALL_PROXY")])
def test_quotes_arrive_through_the_proxy(feed, proxy_env, make_proxy, kind, variable):
    proxy = make_proxy(kind, auth=("user", "s3cr:t") if kind == "http" else None)
    url = proxy.url("user", SECRET) if kind == "http" else proxy.url()
    proxy_env.setenv(variable, url)
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=4))
    done = run_cli("--json", "--count", "5", "-v", "BTC-USD")
    assert done.returncode == 0, done.stderr
    assert len([json.loads(line) for line in done.stdout.splitlines()]) == 5
    assert proxy.tunnels == [feed.host_port] and proxy.bytes_relayed > 0
    # -v names the proxy, never its password.
    assert f"127.0.0.1:{proxy.port}" in done.stderr and "s3cr" not in done.stderr


def test_no_proxy_goes_direct(feed, proxy_env, make_proxy):
    proxy = make_proxy("http")
    proxy_env.setenv("HTTPS_PROXY", proxy.url())
    proxy_env.setenv("NO_PROXY", "localhost,127.0.0.1")
    feed.start_stream(rate=50, source=SyntheticQuotes(seed=4))
    done = run_cli("--json", "--count", "3", "BTC-USD")
    assert done.returncode == 0, done.stderr
    assert proxy.tunnels == [] and feed.accepted == 1


def test_tls_stays_end_to_end_a_diverting_proxy_gets_nothing(feed, proxy_env, make_proxy,
                                                             tmp_path):
    # A proxy that sends the tunnel to a server of its own (with a certificate
    # for the right name, from a CA the client does not trust) gets no
    # handshake, and the client no quotes.
    context, _ = make_tls(tmp_path)
    with LoggedFeed(context) as impostor:
        impostor.start_stream(rate=50, source=SyntheticQuotes(seed=4))
        proxy = make_proxy("http", divert_to=impostor.host_port)
        proxy_env.setenv("HTTPS_PROXY", proxy.url())
        done = run_cli("--json", "--duration", "2", "-v", "BTC-USD")
        assert done.stdout == "" and "CERTIFICATE_VERIFY_FAILED" in done.stderr, done.stderr
        assert proxy.tunnels and impostor.handshakes == []


@pytest.mark.parametrize("refusal", ["407", "connection refused"])
def test_a_refusing_proxy_is_a_connect_error_without_its_password(feed, proxy_env, make_proxy,
                                                                  refusal):
    if refusal == "407":
        url = make_proxy("refuse").url("user", SECRET)
    else:
        url = f"http://user:{SECRET}@127.0.0.1:9"
    proxy_env.setenv("HTTPS_PROXY", url)
    done = run_cli("--json", "--duration", "2.5", "-v", "BTC-USD")
    log = done.stderr
    assert "Error occured on connect ::" in log and "Unexpected error" not in log, log
    assert log.count("Error occured on connect ::") >= 2  # backoff and retry
    assert "Traceback" not in log
    assert "s3cr" not in log and "***" in log
    assert feed.accepted == 0


@pytest.mark.parametrize("env, url, want", [
    ({}, "wss://feed.example:443/", None),
    ({"HTTPS_PROXY": "proxy:3128"}, "wss://feed.example/", "http://proxy:3128"),
    ({"https_proxy": "socks5h://p:1080"}, "wss://feed.example/", "socks5://p:1080"),
    ({"ALL_PROXY": "socks4://p:1080"}, "wss://feed.example/", "socks4://p:1080"),
    ({"HTTP_PROXY": "http://p:1"}, "wss://feed.example/", None),  # not for wss
    ({"HTTPS_PROXY": "http://p:1", "NO_PROXY": "example"}, "wss://feed.example/", None),
    ({"HTTPS_PROXY": "http://p:1", "NO_PROXY": "other.org"}, "wss://feed.example/", "http://p:1"),
    ({"HTTPS_PROXY": "http://p:1", "NO_PROXY": "*"}, "wss://feed.example/", None),
])
def test_proxy_for_follows_the_usual_variables(proxy_env, env, url, want):
    for name, value in env.items():
        proxy_env.setenv(name, value)
    assert proxy.proxy_for(url) == want


def test_unsupported_scheme_and_redaction(proxy_env):
    proxy_env.setenv("HTTPS_PROXY", "ftp://u:pw@p:21")
    with pytest.raises(ValueError, match=r"ftp://u:\*\*\*@p:21") as err:
        proxy.proxy_for("wss://feed.example/")
    assert "pw" not in str(err.value)
    assert proxy.redact("http://u:p%40ss@h:1") == "http://u:***@h:1"
    proxy_env.setenv("HTTPS_PROXY", "http://u:p%40ss@h:1")
    assert proxy.scrub("to http://u:p%40ss@h:1 as p@ss", "wss://feed.example/") == \
        "to http://u:***@h:1 as ***"


# (variable, value, what the error says); each also names the variable.
BAD_PROXIES = [
    ("HTTPS_PROXY", "http://[::1", "not a proxy URL"),
    ("HTTPS_PROXY", "http://127.0.0.1:notaport", "not a proxy URL"),
    ("https_proxy", "http://127.0.0.1:65536", "out of range"),
    ("ALL_PROXY", "http://:8080", "no proxy host"),
    ("HTTPS_PROXY", "ftp://u:pw@p:21", "unsupported proxy scheme"),
    ("HTTPS_PROXY", " ", "blank"),
    ("HTTPS_PROXY", "http://u:pw@[::1", "not a proxy URL"),
]


@pytest.mark.parametrize("variable, value, problem", BAD_PROXIES)
def test_a_malformed_proxy_setting_stops_the_command_line_in_one_line(feed, proxy_env, variable,
                                                                      value, problem):
    proxy_env.setenv(variable, value)
    done = run_cli("--json", "--duration", "5", "BTC-USD")
    assert done.returncode == 2, done.stderr
    [line] = done.stderr.splitlines()
    assert variable in line and problem in line and ":pw@" not in line, line
    assert done.stdout == "" and feed.accepted == 0


@pytest.mark.parametrize("variable, value, problem", BAD_PROXIES)
def test_a_malformed_proxy_setting_raises_when_the_client_starts(feed, proxy_env, variable, value,
                                                                 problem):
    from pelora.pelora import Pelora

    proxy_env.setenv(variable, value)

    async def main():
        client = Pelora(asyncio.get_running_loop(), guest=True)
        with pytest.raises(ValueError, match=variable) as error:
            client.start_websocket(message_update_callback=print)
        assert problem in str(error.value) and ":pw@" not in str(error.value)
        with pytest.raises(ValueError, match=variable):
            await client.start_ticker()
        assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
        client.close_websocket()
        await asyncio.wait_for(client.wait_closed(), 5)

    asyncio.run(main())
    assert feed.accepted == 0


def test_a_malformed_proxy_setting_raises_from_the_stream(feed, proxy_env):
    import pelora

    proxy_env.setenv("HTTPS_PROXY", "http://127.0.0.1:notaport")
    with pytest.raises(ValueError, match="HTTPS_PROXY"):
        with pelora.stream(["BTC-USD"]) as quotes:
            next(iter(quotes))
    assert feed.accepted == 0


def test_a_proxy_that_never_answers_is_named_in_the_last_line(feed, proxy_env):
    with socket.create_server(("127.0.0.1", 0)) as silent:  # accepts, never answers
        port = silent.getsockname()[1]
        proxy_env.setenv("HTTPS_PROXY", f"http://user:{SECRET}@127.0.0.1:{port}")
        done = run_cli("--json", "--duration", "2", "BTC-USD")
    last = done.stderr.splitlines()[-1]
    assert done.returncode == 1, done.stderr
    assert f"through the proxy http://user:***@127.0.0.1:{port}" in last, last
    assert feed.host_port in last and "s3cr" not in done.stderr
