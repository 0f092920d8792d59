"""Child processes in tests."""

from __future__ import annotations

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
