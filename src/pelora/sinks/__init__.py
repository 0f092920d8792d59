"""Where quotes go besides the callback: a Redis Stream (extra "redis") and
Parquet files (extra "parquet").

Every sink has the same shape: ``start()`` (or ``async with`` / ``with``),
``publish(quote)`` that never blocks, ``close()`` that writes what is left,
and the counters ``written``, ``dropped`` and ``pending``. The optional
libraries are imported only when their sink is used.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from .buffered import BufferedSink, SinkError

if TYPE_CHECKING:
    from .parquet import BarParquetSink, ParquetSink, read_bars, read_parquet
    from .redis import RedisStreamSink

__all__ = ["BarParquetSink", "BufferedSink", "ParquetSink", "RedisStreamSink", "SinkError",
           "read_bars", "read_parquet"]

_LAZY = {"RedisStreamSink": ".redis", "ParquetSink": ".parquet", "read_parquet": ".parquet",
         "BarParquetSink": ".parquet", "read_bars": ".parquet"}


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        import importlib
        return getattr(importlib.import_module(_LAZY[name], __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
