"""Guest clients in tests: GuestChild runs guest_child.py in its own
process; until() waits on the running loop; GENEROUS bounds both."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = str(Path(__file__).parent / "guest_child.py")

# Bounds for waits that a working client meets at once; a client that hangs
# fails them instead of the test hanging.
GENEROUS = 15.0


class GuestChild:
    """guest_child.py in its own process, stdout read line by line."""

    def __init__(self, *args: str) -> None:
        self.proc = subprocess.Popen([sys.executable, CHILD, *args], env=dict(os.environ),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out: list[str] = []

    def wait_line(self, text: str) -> None:
        for line in self.proc.stdout:
            self.out.append(line.rstrip("\n"))
            if self.out[-1] == text:
                return
        raise AssertionError(f"no {text!r} from the child: {self.out}, {self.proc.stderr.read()}")

    def finish(self) -> tuple[int, list[str], str]:
        try:
            out, err = self.proc.communicate(timeout=GENEROUS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the child hung: {self.out} {out} {err}")
        return self.proc.returncode, self.out + out.splitlines(), err


async def until(condition) -> None:
    """Returns once condition() holds; fails after GENEROUS seconds."""
    async with asyncio.timeout(GENEROUS):
        while not condition():
            await asyncio.sleep(0.01)
