"""How a program that owns the client's loop closes the client: the close
frame, then the end of the connection cycle, within one grace period.

::

    closer = loop.create_task(pelora.closing.close_client(client))

The client's shutdown then stops the loop (and cancels the task). Used by
``pelora.stream()`` for its private loop; any program that runs a client on a
loop of its own can use it the same way.
"""

from __future__ import annotations

import asyncio
from typing import Any

__all__ = ["CLOSE_GRACE", "close_client"]

# Longest the cycle may take to end after the close frame (a peer that never
# answers the handshake or the close); then the client is stopped regardless.
CLOSE_GRACE = 2.0


async def close_client(client: Any) -> None:
    """Closes ``client`` in order: ``close_websocket()`` (one close frame on
    an open connection), then the end of its cycle, after which the client's
    own shutdown cancels the loop's other tasks (this one included) and stops
    the loop. A cycle still running ``CLOSE_GRACE`` seconds later is stopped
    by the same shutdown: no signal is handed on and nothing is logged about
    an interrupt. Run it as a task of the client's loop and keep a reference
    to the task (the loop holds tasks only weakly)."""
    client.close_websocket()
    await _until_closed(client)


async def _until_closed(client: Any) -> None:
    # The cycle's normal end cancels this sleep (the client's shutdown
    # cancels every other task). Past the grace the cycle is stuck, as a
    # rule in a connect whose handshake never answers, and nothing but a
    # cancel ends it: the client's shutdown without its signal path.
    await asyncio.sleep(CLOSE_GRACE)
    await client._async_shutdown()
