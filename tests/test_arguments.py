"""Every command line, given arguments of the wrong type or value: one line
on stderr that names the argument, exit status 2, nothing on stdout, never a
traceback."""

import os
import subprocess
import sys

import pytest

from tests.support.processes import finish

# "{file}" in a case is a regular file: "{file}/x" is a path no one can create.
REDIS = "redis://127.0.0.1:1/0"
RECORD = ["--record", os.devnull]

CASES = [
    # python -m pelora
    ("pelora", [], "SYMBOL"),
    ("pelora", ["--count", "0", "AAPL"], "--count"),
    ("pelora", ["--count", "x", "AAPL"], "--count"),
    ("pelora", ["--count", "1.5", "AAPL"], "--count"),
    ("pelora", ["--duration", "-1", "AAPL"], "--duration"),
    ("pelora", ["--duration", "nan", "AAPL"], "--duration"),
    ("pelora", ["--duration", "inf", "AAPL"], "--duration"),
    ("pelora", ["--duration", "soon", "AAPL"], "--duration"),
    ("pelora", ["--unserved-after", "0", "AAPL"], "--unserved-after"),
    ("pelora", ["--unserved-after", "x", "AAPL"], "--unserved-after"),
    ("pelora", ["not a symbol"], "'not a symbol'"),
    ("pelora", ["--bogus", "AAPL"], "--bogus"),
    ("pelora", ["--record", "{file}/frames.jsonl", "AAPL"], "--record"),
    ("pelora", ["--shard", "", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "0/2", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "3/2", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "1/0", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "1", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "-1/2", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--shard", "1/2", "AAPL"], "--shard"),
    ("pelora", ["--shard", "2/2", *RECORD, "AAPL"], "--shard"),
    ("pelora", ["--bars", "7m", "AAPL"], "--bars"),
    ("pelora", ["--bars", "x", "AAPL"], "--bars"),
    ("pelora", ["--bars-running", "AAPL"], "--bars-running"),
    # its sink options
    ("pelora", ["--publish", REDIS, "--maxlen", str(2 ** 63), "AAPL"], "--maxlen"),
    ("pelora", ["--publish", REDIS, "--maxlen", "-1", "AAPL"], "--maxlen"),
    ("pelora", ["--publish", REDIS, "--maxlen", "x", "AAPL"], "--maxlen"),
    ("pelora", ["--publish", "http://127.0.0.1/", "AAPL"], "--publish"),
    ("pelora", ["--publish", "redis://127.0.0.1:99999/0", "AAPL"], "--publish"),
    ("pelora", ["--publish", "redis://127.0.0.1:1/x", "AAPL"], "--publish"),
    ("pelora", ["--stream-key", "k", "AAPL"], "--stream-key"),
    ("pelora", ["--maxlen", "10", "AAPL"], "--maxlen"),
    ("pelora", ["--bars", "1m", "--publish", REDIS, "AAPL"], "--publish"),
    # python -m pelora.consume
    ("pelora.consume", [], "URL"),
    ("pelora.consume", ["http://127.0.0.1/"], "URL"),
    ("pelora.consume", [REDIS, "--count", "x"], "--count"),
    ("pelora.consume", [REDIS, "--count", "0"], "--count"),
    ("pelora.consume", [REDIS, "--consumer", "c"], "--consumer"),
    ("pelora.consume", [REDIS, "--group", "g", "AAPL"], "--group"),
    # python -m pelora.recording: the converter and its candles
    ("pelora.recording", [], "FILE"),
    ("pelora.recording", [os.devnull, "--to", "xml"], "--to"),
    ("pelora.recording", [os.devnull, "--bars", "7m"], "--bars"),
    ("pelora.recording", [os.devnull, "--bars", "1x"], "--bars"),
    ("pelora.recording", [os.devnull, "--bars-running"], "--bars-running"),
    # python -m pelora.sinks.parquet
    ("pelora.sinks.parquet", [os.devnull], "DIR"),
    ("pelora.sinks.parquet", [os.devnull, "{tmp}/pq", "--roll-rows", "0"], "--roll-rows"),
    ("pelora.sinks.parquet", [os.devnull, "{tmp}/pq", "--roll-rows", "x"], "--roll-rows"),
    # python -m pelora.feed
    ("pelora.feed", ["--port", "x"], "--port"),
    ("pelora.feed", ["--port", "65536"], "--port"),
    ("pelora.feed", ["--port", "-1"], "--port"),
    ("pelora.feed", ["--seed", "x"], "--seed"),
    ("pelora.feed", ["--rate", "0"], "--rate"),
    ("pelora.feed", ["--rate", "AAPL=x"], "--rate"),
    ("pelora.feed", ["--speed", "2"], "--speed"),
    ("pelora.feed", ["--replay", "{file}/x"], "--replay"),
    ("pelora.feed", ["--replay", "{file}"], "--replay"),
    ("pelora.feed", ["--market", "shut"], "--market"),
    ("pelora.feed", ["--host", "bad host", "--port", "0", "--tls-dir", "{tmp}/tls"], "--host"),
    ("pelora.feed", ["--port", "0", "--tls-dir", "{file}/tls"], "--tls-dir"),
    ("pelora.feed", ["--port", "0", "--tls-dir", "{tmp}/tls", "--env-file", "{file}/env"],
     "--env-file"),
]


@pytest.mark.parametrize("module, args, named", CASES,
                         ids=[f"{m}:{' '.join(a) or 'nothing'}" for m, a, _ in CASES])
def test_a_bad_argument_is_one_line_that_names_it_and_status_2(tmp_path, module, args, named):
    plain = tmp_path / "file"
    plain.write_text("not a recording\n")
    argv = [a.replace("{file}", str(plain)).replace("{tmp}", str(tmp_path)) for a in args]
    proc = subprocess.Popen([sys.executable, "-m", module, *argv], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rc, out, err = finish(proc)
    assert (rc, out) == (2, ""), err
    assert len(err.splitlines()) == 1 and "Traceback" not in err, err
    assert err.startswith(f"python -m {module}: ") and named in err, err
