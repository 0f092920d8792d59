"""What the built distributions hold: the wheel only the package's Python
modules, its stubs and py.typed, the live page's static files and the
compiled module (no sources, no grafted libraries); the sdist what a build
from it needs, and no build output.

usage: python scripts/check_dist.py DIST_DIR
"""

import re
import sys
import tarfile
import zipfile
from pathlib import Path, PurePosixPath

WHEEL_FILE = re.compile(
    r"pelora/(?:[a-z_]+/)*[a-z_]+\.pyi?"        # modules and stubs
    r"|pelora/py\.typed"
    r"|pelora/web/static/[a-z_]+\.(?:html|js|css)"   # the live page
    r"|pelora/pelora\.cpython-314-x86_64-linux-gnu\.so"
    r"|pelora-[^/]+\.dist-info/[^/]+(?:/[^/]+)?")
WHEEL_MUST = {"pelora/__init__.py", "pelora/pelora.pyi", "pelora/py.typed",
              "pelora/pelora.cpython-314-x86_64-linux-gnu.so",
              "pelora/web/static/index.html", "pelora/web/static/app.js",
              "pelora/web/static/style.css"}
SDIST_MUST = {"pyproject.toml", "CMakeLists.txt", "README.md", "PKG-INFO",
              "src/pelora/__init__.py", "src/pelora/pelora.pyi", "src/pelora/py.typed",
              "csrc/ext/module.cpp", "csrc/core/pelora_proto.cpp"}
SDIST_NEVER = re.compile(r"(?:^|/)(?:\.venv|build|dist|__pycache__|\.git)(?:/|$)|\.(?:so|o|pyc)$")


def check_wheel(path: Path) -> list[str]:
    names = [n for n in zipfile.ZipFile(path).namelist() if not n.endswith("/")]
    problems = [f"{path.name}: does not belong in the wheel: {n}"
                for n in names if not WHEEL_FILE.fullmatch(n)]
    problems += [f"{path.name}: missing {n}" for n in sorted(WHEEL_MUST - set(names))]
    if not re.fullmatch(r"pelora-[^-]+-cp314-cp314-manylinux_2_\d+_x86_64(\.manylinux\w+)*\.whl",
                        path.name):
        problems.append(f"{path.name}: not a manylinux CPython 3.14 x86-64 wheel")
    return problems


def check_sdist(path: Path) -> list[str]:
    with tarfile.open(path) as tar:
        names = {str(PurePosixPath(*PurePosixPath(m.name).parts[1:])) for m in tar if m.isfile()}
    problems = [f"{path.name}: build output in the sdist: {n}" for n in sorted(names)
                if SDIST_NEVER.search(n)]
    problems += [f"{path.name}: missing {n}" for n in sorted(SDIST_MUST - names)]
    return problems


def main(folder: str) -> int:
    wheels = sorted(Path(folder).glob("*.whl"))
    sdists = sorted(Path(folder).glob("*.tar.gz"))
    problems = [] if len(wheels) == 1 and len(sdists) == 1 else [
        f"expected one wheel and one sdist in {folder}, found {len(wheels)} and {len(sdists)}"]
    for wheel in wheels:
        problems += check_wheel(wheel)
    for sdist in sdists:
        problems += check_sdist(sdist)
    for line in problems:
        print(f"check_dist: {line}", file=sys.stderr)
    if not problems:
        print("check_dist: " + ", ".join(p.name for p in wheels + sdists) + ": contents as expected")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
