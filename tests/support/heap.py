"""What the leak tests read, and the one rule they judge it by.

A leak is growth that scales with the work. A cache that fills once, an
interned string, a free list or a table that resizes after what ran before
grows a figure once and then stops; so the tests repeat the same round of
work until every figure has stopped growing (``settle``), with each figure's
slack derived from the size of one round.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import sys
import tracemalloc
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any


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
        """The C heap in use: unlike RSS it falls when memory is freed, so
        growth in it is memory kept."""
        info = mallinfo2()  # one snapshot for both figures
        return info.uordblks + info.hblkhd

    return heap_bytes


# Bytes of C heap in use, or None where the C library has no mallinfo2.
heap_bytes = _heap_reader()

# With PYTHONMALLOC=malloc (the valgrind runs), tracemalloc keeps a few hundred
# traces from making and dropping clients that it never sees freed: they
# stop growing after a few thousand clients while the C heap stays flat, and
# valgrind finds nothing lost. Python allocations are read with the default
# allocator only.
TRACED = os.environ.get("PYTHONMALLOC", "") not in ("malloc", "malloc_debug")

# This file's own allocations (the readings kept between rounds) and the
# snapshots' are not the subject's.
_NOT_THE_SUBJECT = (tracemalloc.Filter(False, __file__), tracemalloc.Filter(False, tracemalloc.__file__))


def live_types(*, collect: bool = True) -> dict[type, int]:
    """Objects the collector tracks, counted by type, after a collection
    (``collect=False``: as they are, garbage in reference cycles included)."""
    # A plain count: Counter(iterable) makes an isinstance check against an
    # ABC, which after any new ABC registration refills the ABC's caches with
    # weak references, and counting would then find its own traces.
    if collect:
        gc.collect()
    counts: dict[type, int] = {}
    for o in gc.get_objects():
        counts[type(o)] = counts.get(type(o), 0) + 1
    return counts


def type_name(t: type) -> str:
    return f"{t.__module__}.{t.__qualname__}"


@contextmanager
def tracing() -> Iterator[Callable[[], int] | None]:
    """Traces Python allocations while the block runs; yields a reader of
    the bytes allocated since the block began and still held (None under an
    allocator that tracemalloc cannot follow)."""
    if not TRACED:
        yield None
        return

    def traced_bytes() -> int:
        snapshot = tracemalloc.take_snapshot().filter_traces(_NOT_THE_SUBJECT)
        return sum(stat.size for stat in snapshot.statistics("filename"))

    tracemalloc.start()
    try:
        yield traced_bytes
    finally:
        tracemalloc.stop()


def figures(*, traced: Callable[[], int] | None = None, heap: bool = False,
            types: tuple[type, ...] | None = (), refs_of: list[Any] = (),
            collect: bool = True) -> Callable[[], dict[str, int]]:
    """A reader of the named figures: ``traced`` bytes (a reader from
    ``tracing``), the C heap, live objects by type (every type when ``types``
    is None) and the reference count of each of ``refs_of``. Each reading
    collects first unless ``collect`` is False: then what reference cycles
    hold until the collector runs counts as kept (run it with gc disabled)."""
    def read() -> dict[str, int]:
        counts = live_types(collect=collect)  # every figure below is after it
        out = {}
        if types is None:
            out.update((f"objects {type_name(t)}", n) for t, n in counts.items())
        else:
            out.update((f"objects {type_name(t)}", counts.get(t, 0)) for t in types)
        out.update((f"refs {i} {type_name(type(o))}", sys.getrefcount(o)) for i, o in enumerate(refs_of))
        if heap and heap_bytes is not None:
            out["heap"] = heap_bytes()
        if traced is not None:
            out["traced"] = traced()
        return out
    return read


# Each figure may grow this much a round, scaled by the work in the round (a
# unit: what the test repeats, one client or one cycle of a frame mix). The
# smallest block Python hands out is 16 bytes, so a leak of one block a unit
# is twice the traced slack; a lost decode buffer is 64 KiB a client.
TRACED_PER_UNIT = 8       # bytes of Python allocations
HEAP_PER_UNIT = 1024      # bytes of C heap
UNITS_PER_OBJECT = 50     # live objects of any one type: one in this many units


def slack_for(units: int) -> Callable[[str], int]:
    """Each figure's slack (by its name from ``figures``) for a round of
    ``units`` units of work; reference counts of shared objects have none."""
    per_kind = {"traced": TRACED_PER_UNIT * units, "heap": HEAP_PER_UNIT * units,
                "objects": max(units // UNITS_PER_OBJECT, 1), "refs": 0}
    return lambda name: per_kind[name.split(" ", 1)[0]]


def settle(run_round: Callable[[], None], read: Callable[[], dict[str, int]],
           slack: Callable[[str], int], *, flat_rounds: int = 2, max_rounds: int = 8) -> list[dict[str, int]]:
    """Runs ``run_round`` until every figure ``read`` returns has grown by at
    most ``slack(name)`` in each of ``flat_rounds`` rounds in a row, and
    returns each round's growth. A leak grows every round, so it never
    settles and the assertion names each figure that kept growing, with its
    growth round by round; what fills once settles after it."""
    growth: list[dict[str, int]] = []
    last = read()
    flat = 0
    while len(growth) < max_rounds and flat < flat_rounds:
        run_round()
        now = read()
        growth.append({name: value - last.get(name, 0) for name, value in now.items()})
        last = now
        flat = 0 if any(g > slack(name) for name, g in growth[-1].items()) else flat + 1
    if flat < flat_rounds:
        growing = sorted({name for round_ in growth[-flat_rounds:] for name, g in round_.items()
                          if g > slack(name)})
        raise AssertionError(f"still growing after {len(growth)} rounds: " + "; ".join(
            f"{name} by {[round_.get(name, 0) for round_ in growth]} (slack {slack(name)})"
            for name in growing))
    return growth
