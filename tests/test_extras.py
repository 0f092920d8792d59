"""The package as a plain ``pip install`` leaves it: a fresh venv that holds
the installed package and only what its base install requires (linked from
this environment, so no network and no rebuild). What needs an extra says so
in one line; the rest works."""

import importlib.metadata
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name


def base_requirements(name: str) -> set[str]:
    """``name`` and every distribution its base install pulls in (with the
    extras its dependencies ask of theirs)."""
    found: set[tuple[str, str]] = set()
    todo = [(name, "")]
    while todo:
        wanted, extra = todo.pop()
        dist = importlib.metadata.distribution(wanted)
        key = (canonicalize_name(dist.metadata["Name"]), extra)
        if key in found:
            continue
        found.add(key)
        for text in dist.requires or ():
            req = Requirement(text)
            if req.marker is None or req.marker.evaluate({"extra": extra}):
                todo += [(req.name, e) for e in ("", *req.extras)]
    return {dist for dist, _ in found}


@pytest.fixture(scope="module")
def base_python(tmp_path_factory) -> Path:
    root = tmp_path_factory.mktemp("base-install")
    venv.create(root, with_pip=False)
    python = root / "bin" / "python"
    where = "import sysconfig; print(sysconfig.get_path('purelib'))"
    site = Path(subprocess.run([python, "-c", where], capture_output=True, text=True,
                               check=True).stdout.strip())
    for name in base_requirements("pelora"):
        dist = importlib.metadata.distribution(name)
        for top in {f.parts[0] for f in dist.files or () if f.parts[0] != ".."}:
            source = Path(dist.locate_file(top))
            if source.exists() and not (site / top).exists():
                (site / top).symlink_to(source)
    return python


def run(python: Path, *args: str, **env: str) -> subprocess.CompletedProcess:
    return subprocess.run([python, *args], capture_output=True, text=True, timeout=60,
                          cwd=python.parent, env=dict(os.environ, **env))


def test_the_venv_has_only_the_base_install(base_python):
    assert run(base_python, "-c", "import pelora.pelora, picows, orjson").returncode == 0
    for extra in ("trustme", "rich", "pytest"):
        assert run(base_python, "-c", f"import {extra}").returncode != 0, extra


def test_the_feed_names_the_extra_it_needs(base_python, tmp_path):
    done = run(base_python, "-m", "pelora.feed", "--port", "0", "--tls-dir", str(tmp_path))
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == ("python -m pelora.feed: the local feed makes its certificates with "
                           "trustme: pip install 'pelora[feed]'\n")


@pytest.mark.parametrize("args", [["-m", "pelora", "--help"], ["-m", "pelora.feed", "--help"],
                                  ["-m", "pelora.recording", "--help"], ["-m", "pelora.web", "--help"]],
                         ids=["pelora", "pelora.feed", "pelora.recording", "pelora.web"])
def test_help_works_without_extras(base_python, args):
    done = run(base_python, *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: ")


def test_the_page_names_the_extra_it_needs(base_python):
    done = run(base_python, "-m", "pelora.web", "AAPL")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("python -m pelora.web: the live page needs starlette: "
                           "pip install 'pelora[web]'\n")


def test_the_command_line_runs_without_extras(base_python):
    # Nothing listens on port 9: the run gets as far as connecting.
    done = run(base_python, "-m", "pelora", "--duration", "0.5", "AAPL",
               PELORA_FEED_HOST="127.0.0.1:9")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("python -m pelora: no connection to 127.0.0.1:9")


def test_bars_need_no_extra_until_a_batch_goes_to_pandas(base_python):
    script = ("from pelora import bars\n"
              "q = [{'id': 'A', 'price': 1.0, 'time': 0}, {'id': 'A', 'price': 2.0, 'time': 61000}]\n"
              "got = list(bars.from_quotes(q, '1m'))\n"
              "print([(b.start, b.close) for b in got])\n"
              "for convert in (bars.to_pandas, bars.to_arrow):\n"
              "    try:\n"
              "        convert(got)\n"
              "    except ModuleNotFoundError as error:\n"
              "        print(error.name)\n")
    done = run(base_python, "-c", script)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines() == ["[(0, 1.0), (60, 2.0)]", "pandas", "pyarrow"]
