"""python -m pelora.recording: a recording of python -m pelora --record,
decoded offline into JSON lines and CSV that hold the quotes the client
delivered while recording."""

import csv
import io
import json
import random
import subprocess
import sys

import pytest

from pelora import wire
from pelora.cli.convert import CSV_COLUMNS
from pelora.pelora import decode_frame
from pelora.recording import read_recording, record_line
from tests.support.oracle import oracle_dict, random_message
from tests.support.processes import finish
from tests.support.readback import reads_back

BAD_FRAMES = [b'{"type":"pricing","message":"%%%"}', b"\xff not UTF-8", b"{}"]


def convert(*args):
    return subprocess.run([sys.executable, "-m", "pelora.recording", *map(str, args)],
                          capture_output=True, text=True, timeout=60)


def from_csv_row(row: list[str], present: list[bool]) -> dict:
    """A CSV row parsed back by field kind; ``present`` says which cells were
    not empty-and-unquoted."""
    out = {}
    for name, text, here in zip(CSV_COLUMNS, row, present):
        if not here:
            continue
        kind = wire.BY_NAME[name][1] if name in wire.BY_NAME else wire.DOUBLE
        out[name] = (float(text) if kind in (wire.FLOAT, wire.DOUBLE) else
                     json.loads(text) if kind == wire.STRINGS else
                     text if kind == wire.STRING else int(text))
    return out


def read_csv(text: str) -> list[dict]:
    plain = list(csv.reader(io.StringIO(text)))
    typed = list(csv.reader(io.StringIO(text), quoting=csv.QUOTE_STRINGS))
    assert plain[0] == list(CSV_COLUMNS)
    return [from_csv_row(row, [cell is not None for cell in marks])
            for row, marks in zip(plain[1:], typed[1:])]


@pytest.fixture
def session(feed, tmp_path):
    """A recording made by the command line while it printed what the client
    delivered: (recording path, sent dicts, printed JSON lines)."""
    rng = random.Random(11)
    sent = []
    for _ in range(60):
        msg = random_message(rng)
        msg.id = "AAPL"
        sent.append((msg.SerializeToString(), oracle_dict(msg)))
    record = tmp_path / "frames.jsonl"
    proc = subprocess.Popen([sys.executable, "-m", "pelora", "--json", "--record", str(record),
                             "--count", str(len(sent)), "AAPL"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    feed.wait_for(lambda: proc.poll() is not None or "AAPL" in feed.subscriptions(),
                  timeout=20, what="the subscription")
    for i, (pb, _) in enumerate(sent):
        if i % 20 == 5:
            feed.push_raw(BAD_FRAMES[i // 20])
        feed.push(pb, "AAPL")
    rc, out, err = finish(proc)
    assert rc == 0, err
    return record, [expected for _, expected in sent], out.splitlines()


def test_jsonl_holds_the_quotes_the_client_printed_with_their_receive_times(session):
    record, sent, printed = session
    done = convert(record, "--to", "jsonl")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == len(sent) == len(printed)
    texts = [r for r in read_recording(record) if r.kind == "text"]
    good = [r for r in texts if r.payload not in BAD_FRAMES]
    for line, live, expected, frame in zip(lines, printed, sent, good):
        quote = json.loads(line)
        assert quote.pop("received") == frame.t
        # The same decoder and the same formatting as the live command line.
        assert json.dumps(quote) == json.dumps(json.loads(live))
        assert reads_back(quote, expected), (line, expected)
    # Each bad frame named by its number in the recording, then a count.
    numbers = [n for n, r in enumerate(read_recording(record), 1) if r.payload in BAD_FRAMES]
    errors = done.stderr.splitlines()
    assert [e.split(": ")[2] for e in errors[:-1]] == [f"frame {n} not decoded" for n in numbers]
    assert errors[-1] == \
        f"python -m pelora.recording: {len(sent)} quotes written, 3 frames not decoded"


def test_csv_has_one_column_per_field_and_empty_cells_for_absent_ones(session, tmp_path):
    record, sent, _ = session
    out = tmp_path / "quotes.csv"
    done = convert(record, "--to", "csv", "-o", out)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    rows = read_csv(out.read_text(encoding="utf-8"))
    times = [r.t for r in read_recording(record)
             if r.kind == "text" and r.payload not in BAD_FRAMES]
    assert [row.pop("received") for row in rows] == times
    assert len(rows) == len(sent)
    for row, expected in zip(rows, sent):
        assert reads_back(row, expected), (row, expected)


def test_decode_frame_is_the_clients_decoder():
    rng = random.Random(5)
    for _ in range(300):
        msg = random_message(rng, raw=rng.random() < 0.3)
        assert wire.same_quote(decode_frame(wire.envelope(msg.SerializeToString())),
                               oracle_dict(msg))
    for payload, text in [(BAD_FRAMES[0], "invalid base64 payload"),
                          (b"{}", "no string field 'message' in JSON envelope"),
                          (wire.envelope(b"\x15\x00"), "malformed or truncated protobuf data")]:
        with pytest.raises(ValueError) as caught:
            decode_frame(payload)
        assert str(caught.value) == text
    with pytest.raises(TypeError):
        decode_frame("not bytes")


def test_non_text_frames_are_skipped_and_an_empty_recording_gives_a_header(tmp_path):
    record = tmp_path / "frames.jsonl"
    record.write_text(record_line("close", b"\x03\xe8", 1.0) + record_line("ping", b"", 2.0))
    done = convert(record, "--to", "csv")
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == [",".join(f'"{c}"' for c in CSV_COLUMNS)]
    done = convert(record)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


@pytest.mark.parametrize("content,args,message", [
    (None, [], "cannot read {record}: No such file or directory"),
    ('{"t": 1, "kind": "text", "payload": "{}"}\nnot json\n{}\n', [],
     "{record}:2: not a recorded frame"),
    ("", ["-o", "/nonexistent/dir/out.csv"],
     "cannot write /nonexistent/dir/out.csv: No such file or directory"),
], ids=["missing", "corrupt-line", "unwritable-output"])
def test_errors_are_one_line_and_status_1(tmp_path, content, args, message):
    record = tmp_path / "frames.jsonl"
    if content is not None:
        record.write_text(content)
    done = convert(record, *args)
    assert done.returncode == 1
    assert done.stderr == f"python -m pelora.recording: {message.format(record=record)}\n"


def test_a_reader_that_goes_away_ends_it_quietly(tmp_path):
    record = tmp_path / "frames.jsonl"
    frame = wire.envelope(wire.encode({"id": "AAPL", "price": 1.5}))
    record.write_text("".join(record_line("text", frame, float(i)) for i in range(50000)))
    proc = subprocess.Popen(f"{sys.executable} -m pelora.recording {record} | head -n 2",
                            shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rc, out, err = finish(proc, timeout=120)
    assert (rc, err) == (0, "")
    assert len(out.splitlines()) == 2
