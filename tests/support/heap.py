"""The C heap in use, from glibc's mallinfo2: unlike RSS it falls when memory
is freed, so growth in it is memory kept."""

from __future__ import annotations

import ctypes
import ctypes.util
from collections.abc import Callable


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                 "uordblks", "fordblks", "keepcost")]


def _heap_reader() -> Callable[[], int] | None:
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        return None
    mallinfo2.restype = _MallInfo2

    def heap_bytes() -> int:
        info = mallinfo2()  # one snapshot for both figures
        return info.uordblks + info.hblkhd

    return heap_bytes


# Bytes of C heap in use, or None where the C library has no mallinfo2.
heap_bytes = _heap_reader()
