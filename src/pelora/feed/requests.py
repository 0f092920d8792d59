"""What a client's text frames ask the feed to do.

The server hands each text frame to a RequestHandler, which turns it into
subscription changes, or refuses it (closing the connection, as the live feed
does with a request it cannot take). The default handler takes anything and
ignores what it does not understand.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, Protocol, cast

import orjson

if TYPE_CHECKING:
    from .server import FeedConnection

Action = Literal["subscribe", "unsubscribe"]
Change = tuple[Action, Sequence[str]]


class RequestHandler(Protocol):
    """Turns one text frame of a connection into the changes to apply, in
    order. It may instead call ``conn.refuse()`` and return nothing. Called on
    the feed's loop; ``forget`` is called once when the connection has ended."""

    def changes(self, conn: FeedConnection, payload: bytes) -> list[Change]: ...

    def forget(self, conn: FeedConnection) -> None: ...


class LenientRequests:
    """Any JSON object with ``subscribe`` and/or ``unsubscribe`` lists of
    strings; every other text frame, and every member that is not a string,
    is ignored."""

    def changes(self, conn: FeedConnection, payload: bytes) -> list[Change]:
        try:
            doc = orjson.loads(payload)
        except orjson.JSONDecodeError:
            return []
        if not isinstance(doc, dict):
            return []
        request = cast("dict[str, object]", doc)
        out: list[Change] = []
        for action in ("subscribe", "unsubscribe"):
            symbols = request.get(action)
            if isinstance(symbols, list):
                members = cast("list[object]", symbols)
                out.append((action, [s for s in members if isinstance(s, str)]))
        return out

    def forget(self, conn: FeedConnection) -> None:
        pass
