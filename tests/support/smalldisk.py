"""A small tmpfs that is nearly full: writes into it fail with ENOSPC
after a few kilobytes, as on a full disk. Mounting needs root; without it
the tests that want one are skipped."""

from __future__ import annotations

import os
import subprocess
from collections.abc import Iterator
from pathlib import Path

import pytest


@pytest.fixture
def full_disk(tmp_path: Path) -> Iterator[Path]:
    """A directory on a 256 KB tmpfs with about ``4 KB`` left."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.strip()}")
    try:
        room = os.statvfs(mount)
        (mount / "filler").write_bytes(b"\0" * (room.f_bavail * room.f_frsize - 4096))
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)
