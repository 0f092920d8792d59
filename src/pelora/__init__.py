"""pelora: a real-time quote streaming client for asyncio.

The client lives in the C++ extension module ``pelora.pelora``; its classes
are also reachable from here::

    from pelora import Pelora, Quote

The reference is docs/api.md.
"""

import importlib.metadata as _metadata
from importlib import import_module as _import_module
from typing import TYPE_CHECKING as _TYPE_CHECKING

from .types import ErrorCallback, MessageCallback, Quote, StatusCallback
from .formatting import format_float32
from .streaming import Stream, StreamStats, stream

if _TYPE_CHECKING:
    from .connections import ConnectError, Connections, SymbolStatus
    from .hub import Hub
    from .pelora import Pelora, PeloraListener

try:
    __version__: str = _metadata.version("pelora")
except _metadata.PackageNotFoundError:  # the sources on sys.path without an install
    __version__ = "0+unknown"

# Loaded on first use, so the pure-Python modules (the local feed, the wire
# encoder) and the command line's own error message work without importing
# the extension and picows.
_LAZY = {
    "ConnectError": "pelora.connections",
    "Connections": "pelora.connections",
    "Hub": "pelora.hub",
    "SymbolStatus": "pelora.connections",
    "Pelora": "pelora.pelora",
    "PeloraListener": "pelora.pelora",
}

__all__ = [
    "ConnectError",
    "Connections",
    "ErrorCallback",
    "Hub",
    "MessageCallback",
    "Pelora",
    "PeloraListener",
    "Quote",
    "StatusCallback",
    "Stream",
    "StreamStats",
    "SymbolStatus",
    "__version__",
    "format_float32",
    "stream",
]


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'pelora' has no attribute {name!r}")
    value = getattr(_import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
