"""A short run of the frame path for a profiler: N frames through the real
listener with the real loop and an ``async def`` callback.

    python -m bench.profile_frames [N]

Under callgrind, --toggle-collect on the listener's on_ws_frame gives the
cost of the frame path alone; without it, the loop's running of the tasks is
counted as well.
"""

from __future__ import annotations

import asyncio
import sys

from pelora import wire

from . import corpus, harness


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000

    async def on_msg(msg):
        pass

    path = harness.MessagePath(on_msg, on_msg)
    frames = [harness.frame(wire.envelope(wire.encode(f))) for f in corpus.mixed_fields()]
    chunk = [frames[i % len(frames)] for i in range(1000)]
    f, tr, loop = path.listener.on_ws_frame, path.transport, path.loop
    for _ in range(max(1, n // 1000)):
        for fr in chunk:
            f(tr, fr)
        loop.run_until_complete(asyncio.sleep(0))
    path.close()


if __name__ == "__main__":
    main()
