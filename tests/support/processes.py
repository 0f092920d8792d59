"""Child processes in tests."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import pelora.pelora

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(pelora.pelora.__file__)))


def run_child(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Python ``code`` in a child process that imports this very package
    and the tests' support modules; a crash shows as a negative return code."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, REPO]),
               PELORA_FEED_HOST="127.0.0.1:9")  # nothing listens there: no traffic leaves
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env, cwd=REPO)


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
