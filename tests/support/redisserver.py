"""A real redis-server for the tests: its own port on 127.0.0.1, its own
data directory (append-only file, so a restart keeps the stream), stopped
and started again on the same port at will."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import redis


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    def __init__(self, directory: Path, password: str | None = None,
                 binary: str = "redis-server", persist: bool = True) -> None:
        self.binary = shutil.which(binary) or binary
        self.directory = directory
        self.password = password
        self.persist = persist
        self.port = 0
        self.proc: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        login = f":{self.password}@" if self.password else ""
        return f"redis://{login}127.0.0.1:{self.port}/0"

    def client(self) -> redis.Redis:
        return redis.Redis.from_url(self.url)

    def start(self, timeout: float = 20.0) -> RedisServer:
        """Start on a free port, or on the same port again after stop()."""
        self.directory.mkdir(parents=True, exist_ok=True)
        again = bool(self.port)
        for _ in range(1 if again else 5):  # someone else may take a free port before us
            if not again:
                self.port = free_port()
            args = [self.binary, "--port", str(self.port), "--bind", "127.0.0.1",
                    "--dir", str(self.directory), "--appendonly", "yes" if self.persist else "no",
                    "--appendfsync", "always",
                    "--save", "", "--daemonize", "no",
                    "--logfile", str(self.directory / "redis.log")]
            if self.password:
                args += ["--requirepass", self.password]
            # Not the sanitizer runtime the test process may have preloaded.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         env=env)
            end = time.monotonic() + timeout
            while self.proc.poll() is None and time.monotonic() < end:
                try:
                    with self.client() as c:
                        c.ping()
                    return self
                except redis.RedisError:
                    time.sleep(0.05)
            self.stop()
        raise RuntimeError(f"redis-server did not start; see {self.directory / 'redis.log'}")

    def stop(self, kill: bool = False) -> None:
        """SIGTERM (Redis shuts down in order), or SIGKILL with ``kill``."""
        if self.proc is not None and self.proc.poll() is None:
            if kill:
                self.proc.kill()
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
