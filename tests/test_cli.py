"""python -m pelora as a child process against the local feed: what it prints,
what it records, how it stops and with which exit status."""

import json
import os
import pty
import random
import re
import signal
import subprocess
import sys
import threading
import textwrap
from pathlib import Path

import pytest

from pelora import wire
from pelora.feed import SyntheticQuotes
from pelora.recording import read_recording
from pelora.sinks import read_parquet
from tests.support.oracle import oracle_dict, random_message
from tests.support.processes import finish, read_terminal
from tests.support.readback import reads_back

REASON = b"Connection closed by the user."
REPO = Path(__file__).resolve().parent.parent


def cli(*args, **kwargs):
    # The environment (PYTHONPATH, PELORA_FEED_HOST, SSL_CERT_FILE) passes through.
    return subprocess.Popen([sys.executable, "-m", "pelora", *map(str, args)],
                            stdout=kwargs.pop("stdout", subprocess.PIPE),
                            stderr=subprocess.PIPE, text=True, **kwargs)


def subscribed(feed, proc, symbols):
    feed.wait_for(lambda: proc.poll() is not None or feed.subscriptions() >= set(symbols),
                  timeout=20, what=f"a subscription to {symbols}")
    assert proc.poll() is None, finish(proc)


def quotes(symbols, n, seed):
    """n random PricingData messages (float specials, limits, odd text), each
    for one of ``symbols``: (symbol, protobuf bytes, the dict the client makes)."""
    rng = random.Random(seed)
    out = []
    for i in range(n):
        msg = random_message(rng)
        msg.id = symbols[i % len(symbols)]
        out.append((msg.id, msg.SerializeToString(), oracle_dict(msg)))
    return out


def on_a_terminal(feed, pushed, symbols=("AAPL",)):
    """The command line with its output on a terminal (120 columns) until the
    quotes ``pushed`` have arrived: (exit status, what the terminal got, stderr)."""
    master, slave = pty.openpty()
    chunks = []
    reader = threading.Thread(target=lambda: read_terminal(master, chunks), daemon=True)
    reader.start()
    proc = cli("--count", len(pushed), *symbols, stdout=slave,
               env=dict(os.environ, COLUMNS="120", LINES="30"))
    os.close(slave)
    subscribed(feed, proc, list(symbols))
    for fields in pushed:
        feed.push(fields, fields["id"])
    rc, _, err = finish(proc)
    reader.join(10)
    return rc, b"".join(chunks).decode("utf-8", "replace"), err


def closed_by_client(feed):
    (close,) = feed.wait_frames("close", timeout=10)
    assert (close.close_code, close.close_reason) == (1000, REASON)


def test_json_lines_are_the_quotes_sent_and_count_stops_after_n(feed):
    symbols = ["AAPL", "BTC-USD", "^GSPC"]
    sent = quotes(symbols, 40, seed=3)
    proc = cli("--json", "--count", 30, "aapl", "BTC-USD", "^GSPC")  # lower case is upper-cased
    subscribed(feed, proc, symbols)
    for symbol, pb, _ in sent:
        feed.push(pb, symbol)  # the last ones may find the client gone
    rc, out, err = finish(proc)
    assert rc == 0, err
    lines = out.splitlines()
    assert len(lines) == 30
    for line, (_, _, expected) in zip(lines, sent):
        assert reads_back(json.loads(line), expected), (line, expected)
    closed_by_client(feed)


def test_32_bit_fields_are_shown_by_their_shortest_form(feed):
    # 542.02704 arrives widened as 542.0270385742188; 0.1 as a double stays 0.1.
    fields = {"id": "AAPL", "price": 542.02704, "change": 1.1, "dayVolume": 12,
              "circulatingSupply": 0.1, "bid": float("inf"), "ask": -0.0, "priceHint": 8}
    lines = cli("--json", "--count", 1, "AAPL")
    subscribed(feed, lines, ["AAPL"])
    feed.push(fields, "AAPL")
    rc, out, err = finish(lines)
    assert rc == 0, err
    assert out == ('{"id": "AAPL", "price": 542.02704, "dayVolume": 12, "change": 1.1, '
                   '"bid": Infinity, "ask": -0.0, "priceHint": 8, "circulatingSupply": 0.1}\n')

    rc, screen, err = on_a_terminal(feed, [fields])
    assert rc == 0, err
    # Eight decimals of the widened floats would be 542.02703857 and +1.10000002.
    assert "542.02704000" in screen and "+1.10000000" in screen, screen


def test_duration_ends_a_stream_with_a_close(feed):
    feed.start_stream(rate=20, source=SyntheticQuotes(seed=2))
    proc = cli("--json", "--duration", 1.5, "-v", "BTC-USD", "AAPL270115C00200000")
    rc, out, err = finish(proc)
    assert rc == 0, err
    got = [json.loads(line) for line in out.splitlines()]
    assert got and {q["id"] for q in got} <= {"BTC-USD", "AAPL270115C00200000"}
    assert all(isinstance(q["time"], int) and isinstance(q["price"], float) for q in got)
    assert "Connected to Yahoo" in err  # -v: the client's info log
    closed_by_client(feed)


def test_record_keeps_every_frame_in_order(feed, tmp_path):
    record = tmp_path / "frames.jsonl"
    (symbol, pb, _), = quotes(["AAPL"], 1, seed=5)
    frames = [wire.envelope(pb), b'{"type":"pricing","message":"%%%"}', b"\xff not UTF-8",
              wire.envelope(pb)]
    proc = cli("--json", "--record", record, "--count", 2, "AAPL")
    subscribed(feed, proc, ["AAPL"])
    for payload in frames:
        assert feed.push_raw(payload) == 1
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert len(out.splitlines()) == 2
    assert "frame not decoded" in err
    closed_by_client(feed)
    recorded = read_recording(record)
    assert [(r.kind, r.payload) for r in recorded if r.kind == "text"] == \
        [("text", p) for p in frames]
    assert recorded[-1].kind == "close"  # the feed's answer to the client's close
    assert [r.t for r in recorded] == sorted(r.t for r in recorded)


@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 130), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["SIGINT", "SIGTERM"])
def test_signal_closes_the_connection_then_ends(feed, signum, status):
    proc = cli("--json", "AAPL")
    subscribed(feed, proc, ["AAPL"])
    proc.send_signal(signum)
    rc, _, err = finish(proc)
    assert rc == status, err
    assert "Traceback" not in err
    closed_by_client(feed)


NO_CONNECTION = re.compile(r"python -m pelora: no connection to (\S+) in ([0-9.]+) s: (.+)")


@pytest.mark.parametrize("case", ["feed down", "CA not trusted"])
def test_a_run_that_never_connected_fails_with_the_host_and_last_error(feed, case):
    env = dict(os.environ)
    if case == "feed down":
        feed.set_mode("down")
        error = "Connect call failed"
    else:
        del env["SSL_CERT_FILE"]
        error = "CERTIFICATE_VERIFY_FAILED"
    rc, out, err = finish(cli("--duration", 1.5, "--count", 5, "AAPL", env=env))
    assert (rc, out) == (1, "")
    # The retries as they happened, then why the run failed.
    *log, summary, count = err.splitlines()
    assert "Error occured on connect" in log[0] and "(1 in a row)" in log[2]
    assert f"connection 0: cannot connect to {feed.host_port} (1 failed attempt(s))" in log[1]
    host, seconds, last = NO_CONNECTION.fullmatch(summary).groups()
    assert host == feed.host_port and 1.5 <= float(seconds) and error in last, summary
    assert count == "python -m pelora: 0 of 5 quotes arrived"


def test_ctrl_c_before_any_connection_says_so(feed):
    feed.set_mode("refuse")  # accepts and drops each connection: the attempts show
    proc = cli("-v", "AAPL")
    feed.wait_for(lambda: feed.rejected >= 1 or proc.poll() is not None, timeout=20,
                  what="a connection attempt")
    proc.send_signal(signal.SIGINT)
    rc, _, err = finish(proc)
    assert rc == 130, err
    assert "Traceback" not in err
    assert NO_CONNECTION.fullmatch(err.splitlines()[-1]), err


def test_count_not_reached_says_how_many_arrived(feed):
    proc = cli("--json", "--count", 5, "--duration", 1.5, "AAPL")
    subscribed(feed, proc, ["AAPL"])
    for price in (1.5, 2.5):
        feed.push({"id": "AAPL", "price": price}, "AAPL")
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert len(out.splitlines()) == 2
    assert err.splitlines() == ["python -m pelora: 2 of 5 quotes arrived"]


@pytest.mark.parametrize("host", ["feed host", "127.0.0.1:port", "127.0.0.1:65536", ":8765",
                                  "example.com/path"])
def test_a_bad_feed_host_is_one_line_and_status_2(host):
    env = dict(os.environ, PELORA_FEED_HOST=host)
    rc, out, err = finish(cli("--duration", 30, "AAPL", env=env))
    assert (rc, out) == (2, "")
    assert len(err.splitlines()) == 1, err
    assert err.startswith(f"python -m pelora: PELORA_FEED_HOST must be a host or host:port, "
                          f"not {host!r}"), err


def test_output_that_cannot_be_written_is_reported_at_once_and_fails(feed):
    with open("/dev/full", "w") as full:
        proc = cli("--json", "AAPL", stdout=full)
        subscribed(feed, proc, ["AAPL"])
        feed.push({"id": "AAPL", "price": 1.5}, "AAPL")
        rc, _, err = finish(proc)
    assert rc == 1, err
    assert "Traceback" not in err and "never retrieved" not in err, err
    assert err.splitlines()[0].endswith(
        "ERROR python -m pelora: cannot write the quotes: [Errno 28] No space left on device"), err
    closed_by_client(feed)


@pytest.mark.parametrize("where", ["dev-full", "full-disk"])
def test_a_recording_that_cannot_be_written_stops_alone(feed, tmp_path, request, where):
    record = Path("/dev/full") if where == "dev-full" \
        else request.getfixturevalue("full_disk") / "frames.jsonl"
    proc = cli("--json", "--count", 40, "--record", record, "--parquet", tmp_path / "pq", "AAPL")
    subscribed(feed, proc, ["AAPL"])
    for i in range(40):  # about 400 bytes a frame: the disk fills after about ten
        feed.push({"id": "AAPL", "time": i, "shortName": "x" * 300}, "AAPL")
    rc, out, err = finish(proc)
    assert rc == 1, err
    assert [json.loads(line)["time"] for line in out.splitlines()] == list(range(40))
    assert "Traceback" not in err, err
    assert [line.split(" ", 2)[2] for line in err.splitlines()] == [
        f"python -m pelora: cannot write the recording {record}: No space left on device; "
        "recording stopped, the quotes go on"], err
    assert feed.accepted == 1  # the connection was never dropped
    closed_by_client(feed)
    assert read_parquet(tmp_path / "pq").num_rows == 40
    if where == "full-disk":
        kept = read_recording(record)  # whole lines, then at most one cut short
        assert 0 < len(kept) < 40 and {r.kind for r in kept} == {"text"}


def test_terminal_gets_a_table(feed):
    # Quotes with gaps and odd values: the table must still draw them.
    odd = [{"id": "AAPL", "price": 187.25, "change": -1.5, "changePercent": -0.8,
            "dayVolume": 51_234_567, "time": 1_700_000_000_000, "priceHint": 2},
           {"id": "BTC-USD", "price": float("nan"), "priceHint": 99, "time": -(1 << 62)},
           {"id": "AAPL", "price": 188.5}]
    rc, screen, err = on_a_terminal(feed, odd, ["AAPL", "BTC-USD"])
    assert rc == 0, err
    assert "symbol" in screen and "188.50" in screen and "-1.50" in screen and "51.23M" in screen
    assert "{" not in screen  # no JSON on a terminal


@pytest.mark.parametrize("module", ["pelora", "pelora.feed"])
def test_help_from_the_checkout_runs_the_installed_package_alone(module):
    # The sources sit under src/: from the repository root nothing of the
    # checkout may be picked up next to the installed package.
    helped = subprocess.run([sys.executable, "-m", module, "--help"], cwd=REPO,
                            capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0 and helped.stdout.startswith(f"usage: python -m {module} "), \
        helped.stderr
    origins = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os, runpy, sys
        sys.argv = ["{module}", "--help"]
        try:
            runpy.run_module("{module}", run_name="__main__", alter_sys=True)
        except SystemExit as stop:
            assert not stop.code, stop.code
        import pelora.pelora
        home = os.path.dirname(pelora.__file__)
        print([m.__file__ for name, m in sys.modules.items()
               if name.split(".")[0] == "pelora" and not m.__file__.startswith(home + os.sep)])
        """)], cwd=REPO, capture_output=True, text=True, timeout=60)
    assert origins.returncode == 0, origins.stderr
    assert origins.stdout.splitlines()[-1] == "[]"


SHARDED = ["AAPL", "MSFT", "BTC-USD", "SPY", "^GSPC", "TSLA", "NVDA", "ETH-USD"]


@pytest.mark.parametrize("n", [1, 2, 3, 7, 100])
def test_shards_of_one_list_are_disjoint_and_cover_it(n):
    from pelora.connections import shard

    symbols = SHARDED + [f"S{i}" for i in range(10_000)]
    taken = [s for k in range(1, n + 1) for s in shard(symbols, k, n)]
    assert sorted(taken) == sorted(symbols)


def test_a_shard_is_the_same_on_every_machine():
    # crc32 values, not the per-process salted hash of a str; of the
    # symbols as sent, upper case.
    from pelora.cli.stream import parse_args

    args = parse_args(["--shard", "1/2", "--record", os.devnull, *map(str.lower, SHARDED)])
    args.record.close()
    assert args.symbols == ["AAPL", "BTC-USD", "^GSPC"]


def test_a_sharded_collector_subscribes_its_shard_only(feed, tmp_path):
    proc = cli("--shard", "2/2", "--record", tmp_path / "frames.jsonl", *SHARDED)
    mine = {"MSFT", "SPY", "TSLA", "NVDA", "ETH-USD"}
    subscribed(feed, proc, mine)
    proc.send_signal(signal.SIGINT)
    finish(proc)
    assert feed.subscriptions(1) == mine | {"BTC-USD"}  # and the connection's canary


def test_more_symbols_than_a_connection_takes_all_stream_and_are_recorded(feed, tmp_path):
    from pelora.pelora import decode_frame

    symbols = [f"S{i}" for i in range(250)]
    record = tmp_path / "frames.jsonl"
    proc = cli("--json", "--count", len(symbols), "--record", record, *symbols)
    subscribed(feed, proc, symbols)
    conns = list(feed.opened_at)
    assert len(conns) == 3  # 250 symbols and a canary on each, at most 100 a connection
    assert all(len(feed.subscriptions(c)) <= 100 for c in conns)
    for symbol in symbols:
        assert feed.push({"id": symbol, "price": 1.5}, symbol) == 1
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert sorted(json.loads(line)["id"] for line in out.splitlines()) == sorted(symbols)
    # The recording holds the frames of every connection.
    recorded = [decode_frame(r.payload)["id"] for r in read_recording(record) if r.kind == "text"]
    assert sorted(recorded) == sorted(symbols)


def test_the_table_marks_a_symbol_without_any_quote_as_unserved(feed):
    master, slave = pty.openpty()
    chunks = []
    reader = threading.Thread(target=lambda: read_terminal(master, chunks), daemon=True)
    reader.start()
    proc = cli("--unserved-after", 1, "AAPL", "NOSUCH", stdout=slave,
               env=dict(os.environ, COLUMNS="120", LINES="30"))
    os.close(slave)
    subscribed(feed, proc, ["AAPL", "NOSUCH"])
    feed.push({"id": "AAPL", "price": 187.25}, "AAPL")  # NOSUCH gets nothing, as if invalid

    def screen():
        return b"".join(chunks).decode("utf-8", "replace")
    feed.wait_for(lambda: "NOSUCH (unserved)" in screen(), timeout=20, what="the unserved mark")
    proc.send_signal(signal.SIGINT)
    rc, _, err = finish(proc)
    reader.join(10)
    assert rc == 130, err
    assert "187.25" in screen() and "AAPL (unserved)" not in screen()


def test_json_lines_stay_quotes_when_a_symbol_is_unserved(feed):
    proc = cli("--json", "--duration", 2, "--unserved-after", 0.5, "AAPL", "NOSUCH")
    subscribed(feed, proc, ["AAPL", "NOSUCH"])
    feed.push({"id": "AAPL", "price": 1.5}, "AAPL")
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert out == '{"id": "AAPL", "price": 1.5}\n'
    # The log names it, on stderr.
    assert "no quote 0.5 s after subscribing (invalid, or not served): 'NOSUCH'" in err, err
