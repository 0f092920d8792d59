"""The paths the README and docs/ name are paths of this tree, and the
interpreter folder they name is the one the bootstrap provisions into."""

import re
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
DOCS = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md")), REPO / "examples" / "README.md"]
TOP = ("src", "csrc", "scripts", "tests", "bench", "docs", "examples", ".ci")
# `csrc/ext/cycle.cpp`, `tests/support/`, scripts/bootstrap.sh; shorthand such as
# `ext/listener.cpp` is relative to csrc/.
_CODE = re.compile(r"`([^`\s]+)`")
_BARE = re.compile(r"(?<![\w./-])((?:%s)/[\w./-]*\w/?)" % "|".join(re.escape(t) for t in TOP))


def named_paths(text: str) -> set[str]:
    found = {m for m in _CODE.findall(text) if "/" in m and not m.startswith(("http", "~", "$", "/"))}
    found |= set(_BARE.findall(text))
    return {p.split("::")[0].rstrip(".,:;") for p in found
            if re.fullmatch(r"[\w./-]+", p.split("::")[0]) and not p.startswith("-")}


def resolve(path: str) -> list[Path]:
    return [REPO / path, REPO / "csrc" / path, REPO / "src" / "pelora" / path, REPO / "src" / path]


@pytest.mark.parametrize("doc", DOCS, ids=lambda p: str(p.relative_to(REPO)))
def test_every_path_a_doc_names_exists(doc):
    missing = []
    for path in sorted(named_paths(doc.read_text(encoding="utf-8"))):
        head = path.split("/")[0]
        if head not in TOP and head not in ("core", "ext", "pelora") and not path.endswith((".py", ".md", ".cpp", ".hpp", ".sh")):
            continue  # a URL path, a MIME type, a ratio such as 1/27: not a file of this tree
        if path.endswith((".so", ".whl", ".tar.gz")) or head in ("build", "dist", ".venv"):
            continue  # made by the build, not kept in the tree
        if not any(candidate.exists() for candidate in resolve(path)):
            missing.append(path)
    assert not missing, f"{doc.name} names paths that do not exist: {missing}"


def test_the_readme_names_the_folder_the_bootstrap_provisions_into():
    bootstrap = (REPO / "scripts" / "bootstrap.sh").read_text(encoding="utf-8")
    prefix = re.search(r'provision-python3\.14 "\$\{PELORA_PYTHON_PREFIX:-\$\{XDG_CACHE_HOME:-\$HOME/\.cache\}/([\w.-]+)\}"',
                       bootstrap)
    assert prefix, "the bootstrap no longer provisions where the docs say"
    folder = prefix.group(1)
    assert f"~/.cache/{folder}" in (REPO / "README.md").read_text(encoding="utf-8")
    assert f"~/.cache/{folder}" in (REPO / "docs" / "reliability.md").read_text(encoding="utf-8")
