"""An event-loop exception handler for programs that run the client with
aiofastnet, the network layer picows uses by default when it is installed.

When a peer closes the connection during the TLS handshake, aiofastnet hands
the loop the exception *class* ConnectionResetError where asyncio hands an
instance. asyncio's default handler then fails while formatting it, and
logging prints "--- Logging error ---" with a traceback of its own, once per
attempt. The connection cycle already logs the attempt ("Error occured on
connect :: "), and asyncio's own TLS reports nothing for the same failure,
so this handler drops reports of an OSError class and passes an instance
for any other class; everything else goes to the default handler.

    loop.set_exception_handler(pelora.loop_errors.exception_handler)
"""

from __future__ import annotations

import asyncio
from typing import Any


def exception_handler(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
    exc = context.get("exception")
    if isinstance(exc, type) and issubclass(exc, BaseException):
        if issubclass(exc, OSError):
            return
        context = {**context, "exception": exc()}
    loop.default_exception_handler(context)
