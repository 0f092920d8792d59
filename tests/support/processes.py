"""Child processes in tests."""

from __future__ import annotations

import os
import subprocess

import pytest


def finish(proc: subprocess.Popen, timeout: float = 30) -> tuple[int, str, str]:
    """Waits for a child process: (returncode, stdout, stderr); a child that
    does not end is killed and fails the test."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"{proc.args} did not end; stderr:\n{err}")
    return proc.returncode, out, err


def read_terminal(fd: int, into: list[bytes]) -> None:
    """Reads the master side of a pseudo-terminal into ``into`` until the
    child closes it, then closes ``fd``; run it on a thread of its own."""
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:  # EIO: the child closed the terminal
            break
        if not data:
            break
        into.append(data)
    os.close(fd)
