"""Every command line as a child process: Ctrl-C ends it with status 130,
SIGTERM kills it by that signal (after its own cleanup), and a process
started without a standard output says so in one line."""

import os
import signal
import subprocess
import sys
import time

import pytest

from tests.support.processes import finish
from tests.support.redisserver import RedisServer, free_port


def command(module, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", module, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def wait_for(ready, proc, what, timeout=30.0):
    end = time.monotonic() + timeout
    while not ready():
        assert proc.poll() is None, finish(proc)
        assert time.monotonic() < end, f"no {what}"
        time.sleep(0.02)


@pytest.fixture(scope="module")
def redis_server(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis"), persist=False).start()
    yield server
    server.stop()


def streaming(feed, redis_server, tmp_path):
    proc = command("pelora", "--json", "AAPL")
    wait_for(lambda: "AAPL" in feed.subscriptions(), proc, "subscription")
    return proc, None


def consuming(feed, redis_server, tmp_path):
    proc = command("pelora.consume", redis_server.url, "--json")
    with redis_server.client() as c:
        wait_for(lambda: len(c.client_list()) > 1, proc, "reader on the server")
    time.sleep(0.2)  # from its connect to its blocking read
    return proc, None


def reading_a_fifo(module, *args):
    def start(feed, redis_server, tmp_path):
        fifo = tmp_path / "frames.fifo"
        os.mkfifo(fifo)
        proc = command(module, fifo, *args)
        writer = None

        def opened():
            nonlocal writer
            try:  # succeeds once the command has the reading end open
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                return False
            return True

        wait_for(opened, proc, "reader of the recording")
        return proc, writer
    return start


def serving_the_page(feed, redis_server, tmp_path):
    proc = command("pelora.web", "--port", "0", "AAPL")
    assert "http://127.0.0.1:" in proc.stdout.readline(), finish(proc)
    return proc, None


def serving_a_local_feed(feed, redis_server, tmp_path):
    proc = command("pelora.feed", "--port", "0", "--tls-dir", tmp_path / "tls")
    wait_for(lambda: proc.stdout.readline().startswith("Ctrl-C stops"), proc, "feed serving")
    return proc, None


COMMANDS = {"pelora": streaming, "pelora.feed": serving_a_local_feed, "pelora.consume": consuming, "pelora.web": serving_the_page,
            "pelora.recording": reading_a_fifo("pelora.recording"),
            "pelora.sinks.parquet": reading_a_fifo("pelora.sinks.parquet", "out")}


@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("name", COMMANDS)
def test_signals_end_every_command_line_by_convention(feed, redis_server, tmp_path, name, signum,
                                                      status):
    proc, held = COMMANDS[name](feed, redis_server, tmp_path)
    try:
        proc.send_signal(signum)
        rc, _, err = finish(proc)
    finally:
        if held is not None:
            os.close(held)
    assert rc == status, err
    assert "Traceback" not in err, err


@pytest.mark.parametrize("args", [
    ["pelora", "--count", "2", "AAPL"],
    ["pelora", "--json", "--count", "2", "AAPL"],
    ["pelora.consume", "--json", f"redis://127.0.0.1:{free_port()}/0"],
    ["pelora.recording", "{recording}"],
], ids=["table", "json", "consume", "recording"])
def test_a_closed_standard_output_is_one_line_and_status_1(feed, args, tmp_path):
    recording = tmp_path / "frames.jsonl"
    recording.write_text("")
    args = [arg.format(recording=recording) for arg in args]
    proc = subprocess.Popen(["sh", "-c", 'exec "$@" >&-', "sh", sys.executable, "-m", *args],
                            stderr=subprocess.PIPE, text=True)
    rc, _, err = finish(proc)
    assert rc == 1, err
    assert err == f"python -m {args[0]}: standard output is closed: nowhere to show the quotes\n"
    assert not feed.connections
