"""A short run of the frame path for a profiler: N frames through the real
listener.

    python -m bench.profile_frames [N] [SCENARIO]

Scenarios:
  task   the mixed corpus, an ``async def`` callback, the real loop (default)
  dict   the mixed corpus, a C-function callback, create_task a C function
         that drops its argument: pelora's own path from frame to dict
  big    as dict, quotes with a 16 KiB ``components`` string (frames of 22 KB)

Under callgrind, --toggle-collect on the listener's on_ws_frame gives the
cost of the frame path alone; without it, the loop's running of the tasks is
counted as well.
"""

from __future__ import annotations

import asyncio
import collections
import sys

from pelora import wire

from . import corpus, harness

SCENARIOS = ("task", "dict", "big")


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    scenario = sys.argv[2] if len(sys.argv) > 2 else "task"
    if scenario not in SCENARIOS:
        sys.exit(f"profile_frames: scenario is one of {', '.join(SCENARIOS)}")

    async def on_msg(msg):
        pass

    if scenario == "task":
        path = harness.MessagePath(on_msg, on_msg)
    else:
        keep = collections.deque(maxlen=1).append
        path = harness.MessagePath(keep, keep, stub_loop=collections.deque(maxlen=0).append)
    fields = corpus.size_sweep(16384) if scenario == "big" else corpus.mixed_fields()
    frames = [harness.frame(wire.envelope(wire.encode(f))) for f in fields]
    chunk = [frames[i % len(frames)] for i in range(1000)]
    f, tr, loop = path.listener.on_ws_frame, path.transport, path.loop
    for _ in range(max(1, n // 1000)):
        for fr in chunk:
            f(tr, fr)
        if scenario == "task":  # the others made no tasks
            loop.run_until_complete(asyncio.sleep(0))
    path.close()


if __name__ == "__main__":
    main()
