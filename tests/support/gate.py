"""Gate: a TCP front for the local feed that stalls, answers or hangs up on
chosen connections; the gate fixture points new clients at one."""

from __future__ import annotations

import asyncio
import threading

import pytest


class Gate:
    """A TCP front for the feed. Each new connection takes the next entry of
    ``plan``, then "pass" once the plan runs out:
      pass   pipe the bytes both ways to the feed (TLS stays end to end);
      tcp    accept and read, never answer (the TLS handshake hangs);
      tls    finish TLS with the feed's certificate, read the upgrade
             request, never answer it (the WebSocket handshake hangs);
      hangup finish TLS, read the upgrade request, close;
      answer finish TLS, read the upgrade request, write ``answer``, close.
    """

    def __init__(self, feed, tls_context, plan: list[str], answer: bytes = b"") -> None:
        self.feed, self.tls_context, self.plan, self.answer = feed, tls_context, list(plan), answer
        self.seen: list[str] = []
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self.loop.run_forever, name="gate", daemon=True)
        self._thread.start()
        self.server = self._call(asyncio.start_server(self._serve, "127.0.0.1", 0))
        self.host_port = "127.0.0.1:%d" % self.server.sockets[0].getsockname()[1]

    def _call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        kind = self.plan.pop(0) if self.plan else "pass"
        self.seen.append(kind)
        try:
            if kind == "pass":
                up_reader, up_writer = await asyncio.open_connection(self.feed.host, self.feed.port)
                await asyncio.gather(_pipe(reader, up_writer), _pipe(up_reader, writer))
                return
            if kind in ("tls", "hangup", "answer"):
                await writer.start_tls(self.tls_context)
                await reader.readuntil(b"\r\n\r\n")
                if kind == "answer":
                    writer.write(self.answer)
                    await writer.drain()
                if kind in ("hangup", "answer"):
                    return
            while await reader.read(65536):
                pass
        except (OSError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    def close(self) -> None:
        async def shut():
            self.server.close()
            for t in asyncio.all_tasks():
                if t is not asyncio.current_task():
                    t.cancel()
        self._call(shut())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        self.loop.close()


async def _pipe(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except OSError:
        pass
    finally:
        writer.close()


@pytest.fixture
def gate(feed, tls, monkeypatch):
    """Makes a Gate and points new clients at it. Request it before
    ``running`` so that the clients close first."""
    made: list[Gate] = []

    def make(plan: list[str], answer: bytes = b"") -> Gate:
        made.append(Gate(feed, tls.context, plan, answer))
        monkeypatch.setenv("PELORA_FEED_HOST", made[-1].host_port)
        return made[-1]
    yield make
    for g in made:
        g.close()
