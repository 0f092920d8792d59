"""The TCP socket a client's connection runs over, made here rather than by
picows so that the client holds it: picows leaves the socket it made open
when its wait for the server's answer to the WebSocket upgrade is cancelled,
and only the socket's holder can end such a connection at once."""

from __future__ import annotations

import asyncio
import socket

__all__ = ["open_socket"]


async def open_socket(host: str, port: int) -> socket.socket:
    """A non-blocking TCP socket connected to ``host``:``port``, trying each
    address the name resolves to in turn, as ``loop.create_connection``
    does, with its errors. A socket that does not connect, or whose connect
    is cancelled, is closed here; the caller owns the one returned."""
    loop = asyncio.get_running_loop()
    try:  # an address needs no lookup, nor a trip through the executor
        infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_NUMERICHOST)
    except socket.gaierror:
        infos = await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    if not infos:
        raise OSError(f"getaddrinfo({host!r}) returned empty list")
    errors: list[OSError] = []
    for family, kind, proto, _, address in infos:
        sock = socket.socket(family, kind, proto)
        try:
            sock.setblocking(False)
            await loop.sock_connect(sock, address)
            return sock
        except OSError as error:
            sock.close()
            errors.append(error)
        except BaseException:
            sock.close()
            raise
    if len({str(error) for error in errors}) == 1:
        raise errors[0]
    raise OSError(f"Multiple exceptions: {', '.join(map(str, errors))}")
