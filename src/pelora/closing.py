"""How a program closes a client: the close frame, then the end of the
connection cycle, within the client's close grace.

::

    closer = loop.create_task(pelora.closing.close_client(client))

The grace (2 s) is the client's own: past it the client drops a connection
whose peer never answered the handshake or the close, so the wait below
always ends. A client of ``guest=False`` then shuts down as it does after
any close (cancels the loop's other tasks, this one included, and stops the
loop); a guest client only ends its own tasks. Used by the connection
layer, and so by ``pelora.stream()``, the hub and the command line.
"""

from __future__ import annotations

from typing import Any

__all__ = ["close_client"]


async def close_client(client: Any) -> None:
    """Closes ``client`` in order: ``close_websocket()`` (one close frame on
    an open connection), then ``await client.wait_closed()``. Nothing is
    logged about an interrupt and no signal is handed on. Run it as a task of
    the client's loop and keep a reference to the task (the loop holds tasks
    only weakly)."""
    client.close_websocket()
    await client.wait_closed()
