"""Faults of the network layer underneath picows, and what pelora does about
them: aiofastnet (picows's default layer when installed) reports a TLS
handshake that the peer ended with an exception class rather than an
instance, which asyncio's default handler cannot format."""

from __future__ import annotations

import asyncio
import contextlib
import logging
import socket
import ssl
import subprocess
import sys
import threading

import picows
import pytest

from pelora import loop_errors
from tests.support.processes import finish

pytest.importorskip("aiofastnet")

LOGGING_ERROR = "--- Logging error ---"


class ClosesDuringTls(threading.Thread):
    """Takes each connection, reads the ClientHello and closes (a FIN, no
    answer): the handshake ends with an EOF."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.accepted = 0

    def run(self) -> None:
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.sock.accept()
                self.accepted += 1
                with conn:
                    conn.recv(4096)

    def __enter__(self) -> ClosesDuringTls:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.sock.close()


class Nobody(picows.WSListener):
    pass


@pytest.mark.parametrize("handler", [None, loop_errors.exception_handler], ids=["default", "pelora"])
def test_handshake_ended_by_the_peer_under_aiofastnet(handler, tls, capsys):
    """With the default handler every such attempt prints a logging error;
    with pelora's nothing is printed and the attempt still fails as an OSError."""
    asyncio_logger = logging.getLogger("asyncio")
    stream = logging.StreamHandler(sys.stderr)  # formats, like any real handler
    asyncio_logger.addHandler(stream)
    loop = asyncio.new_event_loop()
    if handler is not None:
        loop.set_exception_handler(handler)
    try:
        with ClosesDuringTls() as server:
            for _ in range(3):
                attempt = picows.ws_connect(Nobody, f"wss://127.0.0.1:{server.port}/",
                                            ssl_context=ssl.create_default_context(),
                                            use_aiofastnet=True)
                with pytest.raises(OSError):
                    loop.run_until_complete(asyncio.wait_for(attempt, 10))
            loop.run_until_complete(asyncio.sleep(0.05))
    finally:
        asyncio_logger.removeHandler(stream)
        loop.close()
    err = capsys.readouterr().err
    if handler is None:
        assert err.count(LOGGING_ERROR) == 3, err
    else:
        assert err == ""


def test_cli_reports_a_handshake_ended_by_the_peer_as_a_failed_attempt(tls, monkeypatch):
    with ClosesDuringTls() as server:
        monkeypatch.setenv("PELORA_FEED_HOST", f"127.0.0.1:{server.port}")
        proc = subprocess.Popen([sys.executable, "-m", "pelora", "-v", "--json", "--duration", "2",
                                 "AAPL"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        rc, out, err = finish(proc)
    assert rc == 1, err  # never connected
    assert server.accepted >= 2
    assert LOGGING_ERROR not in err and "Traceback" not in err, err
    assert err.count("Error occured on connect :: ") >= 2, err
    assert err.splitlines()[-1].endswith(": ConnectionResetError"), err
