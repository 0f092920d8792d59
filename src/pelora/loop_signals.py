"""Which callback an event loop runs for a signal.

asyncio has no public way to ask this (``add_signal_handler`` and
``remove_signal_handler`` only), yet a program that lends a signal to a loop
must know whether the loop still holds its handler before taking it back: the
program may have put one of its own there since. asyncio's Unix loops keep the
registrations in the private ``loop._signal_handlers`` (signum to a Handle
whose ``_callback`` is the function); that layout was checked on CPython 3.14.
This is the one place in the package that reads it.
"""

from __future__ import annotations

import asyncio
from typing import Any, cast

__all__ = ["NOT_SHOWN", "registered_callback"]

# What a loop that keeps no readable registry (uvloop, a loop of another
# kind) answers: it may hold anything.
NOT_SHOWN: Any = object()


def registered_callback(loop: asyncio.AbstractEventLoop, signum: int) -> Any:
    """The callback ``loop.add_signal_handler`` registered for ``signum``;
    None when there is none; ``NOT_SHOWN`` when the loop does not show its
    registrations."""
    handlers = getattr(loop, "_signal_handlers", None)
    if not isinstance(handlers, dict):
        return NOT_SHOWN
    handle = cast("dict[int, object]", handlers).get(signum)
    return None if handle is None else getattr(handle, "_callback", None)
