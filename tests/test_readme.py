"""The programs of the README (and of examples/), run as written against the
local feed and stopped with Ctrl-C or SIGTERM: the connection closes in
order, then Ctrl-C ends the program quietly and SIGTERM as the default
handling does, without a traceback or a RuntimeWarning."""

import os
import re
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest


REPO = Path(__file__).resolve().parent.parent
REASON = b"Connection closed by the user."
_BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
# A whole program, not a fragment: it compiles and imports pelora itself.
_IMPORTS_PELORA = re.compile(r"^(from pelora\b|import pelora\b)", re.M)


def _is_program(code: str) -> bool:
    try:
        compile(code, "README.md", "exec")
    except SyntaxError:
        return False  # a fragment, such as an `async with` shown on its own
    return bool(_IMPORTS_PELORA.search(code))


def readme_programs() -> list:
    blocks = _BLOCK.findall((REPO / "README.md").read_text(encoding="utf-8"))
    return [pytest.param(code, [], True, id=f"README-{n}")
            for n, code in enumerate(blocks, 1) if _is_program(code)]


def example_programs() -> list:
    # Each takes symbols, as examples/README.md shows them.
    return [pytest.param(path.read_text(encoding="utf-8"), ["AAPL", "BTC-USD"], False,
                         id=path.name)
            for path in sorted((REPO / "examples").glob("*.py"))]


def test_the_readme_has_programs():
    assert readme_programs()


@pytest.mark.parametrize("signum,status", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM)],
                         ids=["ctrl-c", "sigterm"])
@pytest.mark.parametrize("code,args,prints", readme_programs() + example_programs())
def test_program_ends_on_a_signal_as_its_comment_says(feed, tmp_path, code, args, prints,
                                                      signum, status):
    program = tmp_path / "program.py"
    program.write_text(code, encoding="utf-8")
    errors = tmp_path / "stderr.txt"
    out: list[str] = []
    printed = threading.Event()
    with open(errors, "w") as stderr:
        # Unbuffered only so that the test sees the first quote printed.
        proc = subprocess.Popen([sys.executable, str(program), *args], cwd=tmp_path, text=True,
                                stdout=subprocess.PIPE, stderr=stderr,
                                env=dict(os.environ, PYTHONUNBUFFERED="1"))

    def read() -> None:
        for line in proc.stdout:
            out.append(line)
            printed.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        symbols = feed.wait_for(lambda: feed.subscriptions() or proc.poll() is not None,
                                timeout=30, what="a subscription")
        assert proc.poll() is None, errors.read_text()
        for symbol in symbols:
            feed.push({"id": symbol, "price": 101.25}, symbol)
        if prints:
            assert printed.wait(30), "no quote printed"
        proc.send_signal(signum)
        rc = proc.wait(30)
    finally:
        proc.kill()
        proc.wait()
    reader.join(10)
    err = errors.read_text()
    assert rc == status, err
    assert "Traceback" not in err and "Warning" not in err, err
    closes = feed.wait_frames("close", timeout=10)
    assert (closes[0].close_code, closes[0].close_reason) == (1000, REASON)
    if prints:
        assert any(symbol in line for line in out for symbol in symbols), out
