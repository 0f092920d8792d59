"""A local feed that can make one connection go silent while it still
answers pings (what a stuck connection of the live feed looks like), and
that notes when each connection opened."""

from __future__ import annotations

import time
from typing import Any

from pelora.feed import FeedServer


class MutingFeed(FeedServer):
    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.muted: set[int] = set()
        self.opened_at: dict[int, float] = {}  # conn id -> time.monotonic()

    def mute(self, conn_id: int) -> None:
        """Sends nothing more on this connection; pings are still answered."""
        with self._cond:
            self.muted.add(conn_id)

    def _targets(self, symbol: Any, conn_id: Any) -> list[Any]:
        return [c for c in super()._targets(symbol, conn_id) if c.id not in self.muted]

    def _opened(self, conn: Any) -> None:
        self.opened_at[conn.id] = time.monotonic()
        super()._opened(conn)
