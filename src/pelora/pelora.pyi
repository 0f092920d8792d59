# Types of the compiled module. docs/api.md says what each name does;
# scripts/typecheck.sh checks this file against the module with stubtest.

import asyncio
import logging
from collections.abc import Callable, Coroutine
from typing import Any, ParamSpec, TypeVar

import picows
from typing_extensions import disjoint_base

from pelora._types import ErrorCallback, MessageCallback, StatusCallback

_P = ParamSpec("_P")
_R = TypeVar("_R")

__author__: str
logger: logging.Logger

# Instances have a fixed layout (no __dict__), so no class can derive from
# both this and another such base.
@disjoint_base
class Pelora:
    """Streaming client of the real-time quote feed, bound to one event loop."""

    IS_CONNECTED: asyncio.Event
    connect_timeout: float
    handshake_timeout: float
    min_backoff: float
    max_backoff: float
    backoff_multiplier: float
    backoff_jitter: float
    min_stable_secs: float

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None: ...
    def start_websocket(
        self,
        message_update_callback: MessageCallback | None = None,
        error_callback: ErrorCallback | None = None,
        open_callback: StatusCallback | None = None,
        close_callback: StatusCallback | None = None,
    ) -> None: ...
    def close_websocket(self) -> None: ...
    async def subscribe(self, instruments: list[str]) -> None: ...
    async def unsubscribe(self, instruments: list[str]) -> None: ...
    async def check_round_trip_time(self, count: int = 5) -> list[float]: ...
    async def start_ticker(self, reconnect: bool = False) -> None: ...
    async def stop_signal_handler(self, signum: int = 0) -> None: ...
    @staticmethod
    def run_in_thread() -> Callable[[Callable[_P, _R]], Callable[_P, Coroutine[Any, Any, _R]]]: ...

    # Steps the client calls through the instance, so a subclass may replace them.
    @staticmethod
    async def _dummy_callback(msg: object) -> None: ...
    @staticmethod
    async def _dummy_error_callback(err: object) -> None: ...
    def _on_signal(self, signum: int) -> None: ...
    def _send_payload(self, payload: bytes | None) -> None: ...
    def _apply_subscribe(self, instruments: list[str] | None, p: bytes | None) -> None: ...
    def _apply_unsubscribe(self, instruments: list[str] | None, p: bytes | None) -> None: ...
    async def _sleep_backoff(self) -> None: ...
    def _schedule_async_shutdown(self) -> None: ...
    async def _async_shutdown(self) -> None: ...

@disjoint_base
class PeloraListener(picows.WSListener):
    """Reports one connection to its client."""

    def __init__(self, parent: Pelora | None, loop: asyncio.AbstractEventLoop) -> None: ...
    # Positional-only in the extension, where WSListener also takes keywords;
    # picows passes them by position.
    def send_user_specific_ping(self, transport: picows.WSTransport, /) -> None: ...  # type: ignore[override]
    def on_ws_connected(self, transport: picows.WSTransport, /) -> None: ...  # type: ignore[override]
    def on_ws_frame(self, transport: picows.WSTransport, frame: picows.WSFrame, /) -> None: ...  # type: ignore[override]
    def on_ws_disconnected(self, transport: picows.WSTransport, /) -> None: ...  # type: ignore[override]
