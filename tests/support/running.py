"""A real client on its own loop in its own thread, against the local feed,
and the waits the tests of such a client share."""

from __future__ import annotations

import asyncio
import logging
import threading
from typing import Any, Callable

import pytest

from pelora.pelora import Pelora

SYMBOLS = ["AAPL", "MSFT", "TSLA"]


class Running:
    """A client on its own loop in its own thread, the way an application
    runs one beside other work. Built on that thread, so it takes no
    signals. ``events`` holds what the callbacks got: (kind, argument) with
    kind "msg", "err", "open" or "close"."""

    def __init__(self, symbols=SYMBOLS, wrap_msg=None, **settings: float) -> None:
        self._wrap_msg = wrap_msg or (lambda record: record)
        self.events: list[tuple[str, Any]] = []
        self._cond = threading.Condition()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(list(symbols), settings),
                                        name="pelora-client", daemon=True)
        self._thread.start()
        assert self._ready.wait(10)

    def _run(self, symbols: list[str], settings: dict[str, float]) -> None:
        loop = self.loop = asyncio.new_event_loop()
        client = self.client = Pelora(loop)
        for name, value in settings.items():
            setattr(client, name, value)
        client.start_websocket(self._wrap_msg(self._recorder("msg")),
                               *(self._recorder(k) for k in ("err", "open", "close")))
        if symbols:
            loop.create_task(client.subscribe(symbols))
        self._ready.set()
        loop.run_forever()  # until the client's shutdown stops it
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()

    def _recorder(self, kind: str):
        async def record(arg: Any) -> None:
            with self._cond:
                self.events.append((kind, arg))
                self._cond.notify_all()
        return record

    def wait(self, condition: Callable[[], Any], timeout: float = 10.0, what: str = "condition"):
        with self._cond:
            if not self._cond.wait_for(condition, timeout):
                raise AssertionError(f"no {what} within {timeout}s; events={self.brief()}")
            return condition()

    def wait_quote(self, quote_id: str) -> list[tuple[str, Any]]:
        """Waits for the quote with this id; returns the events before it and
        forgets them all."""
        def arrived():
            return any(k == "msg" and a.get("id") == quote_id for k, a in self.events)
        self.wait(arrived, what=f"quote {quote_id}")
        with self._cond:
            i = next(i for i, (k, a) in enumerate(self.events) if k == "msg" and a.get("id") == quote_id)
            before, self.events = self.events[:i], self.events[i + 1:]
        return before

    def forget(self) -> None:
        with self._cond:
            self.events.clear()

    def run(self, coro, timeout: float = 10.0) -> Any:
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self) -> None:
        if self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.client.close_websocket)
            self._thread.join(10)
        assert not self._thread.is_alive(), "the client's loop did not stop after close_websocket"

    def brief(self) -> list:
        return [(k, a if k != "msg" else a.get("id")) for k, a in self.events][-20:]


@pytest.fixture
def running(feed):
    made: list[Running] = []

    def make(**kwargs) -> Running:
        made.append(Running(**kwargs))
        return made[-1]
    yield make
    for r in made:
        r.close()


def resubscribed(feed, conn_id: int, symbols) -> bool:
    """This connection's first request carried the whole set."""
    requests = feed.requests(conn_id)
    return bool(requests) and "subscribe" in requests[0] and sorted(requests[0]["subscribe"]) == sorted(symbols)


def wait_new_connection(feed, after: int, symbols=SYMBOLS, timeout: float = 10.0) -> int:
    """The id of the first connection newer than ``after`` that resubscribed."""
    def found():
        return next((h.conn_id for h in feed.handshakes
                     if h.conn_id > after and resubscribed(feed, h.conn_id, symbols)), None)
    return feed.wait_for(found, timeout, f"a resubscribed connection after #{after}")


def good(feed, quote_id: str, conn_id: int | None = None) -> None:
    assert feed.push({"id": quote_id, "price": 1.5}, conn_id=conn_id) == 1


def pelora_log(caplog, level: int = logging.INFO) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "pelora.pelora" and r.levelno >= level]
