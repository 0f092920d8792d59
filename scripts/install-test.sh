#!/usr/bin/env bash
# The distributions in dist/ (make dist) installed as a user would, each into
# a fresh venv outside the source tree, then imported and streamed from the
# local feed (scripts/installed_check.py):
#   wheel   the wheel, with no compiler on PATH and binaries only
#   sdist   pip install of the sdist, which builds the extension
#   oldest  the wheel with the oldest picows and orjson that pyproject allows,
#           and the pytest suite run against that install
# usage: scripts/install-test.sh [wheel] [sdist] [oldest]   (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kinds=${*:-wheel sdist oldest}
shopt -s nullglob
wheels=(dist/pelora-*.whl) sdists=(dist/pelora-*.tar.gz)
if (( ${#wheels[@]} != 1 || ${#sdists[@]} != 1 )); then
    echo "install-test: expected one wheel and one sdist in dist/: run make dist" >&2; exit 1
fi
wheel=$root/${wheels[0]} sdist=$root/${sdists[0]}
version=$(basename "$wheel" | cut -d- -f2)
# The venvs come from the interpreter that .venv was made with.
py=$(scripts/bootstrap.sh | tail -n1)
base=$("$py" -c 'import sys; print(sys._base_executable)')

work=$(mktemp -d /tmp/pelora-install.XXXXXX)
feed_pid=
cleanup() { [[ -n $feed_pid ]] && kill "$feed_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cp scripts/installed_check.py examples/recorder.py "$work/"
cd "$work"

pip_install() {  # venv, then pip arguments; PIP_PATH replaces PATH for pip
    local venv=$1; shift
    PATH=${PIP_PATH:-$PATH} "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" 2>&1 \
        | grep -v "^WARNING: Location .* is ignored" || true
}

new_venv() {
    rm -rf "$1"
    "$base" -m venv "$1"
}

start_feed() {  # the local feed from the given venv, until the script ends
    [[ -n $feed_pid ]] && return
    rm -f feed.env
    "$1/bin/python" -I -m pelora.feed --port 0 --tls-dir "$work/tls" --env-file feed.env \
        --rate 20 >feed.log 2>&1 &
    feed_pid=$!
    for _ in $(seq 300); do [[ -s feed.env ]] && break; sleep 0.1; done
    [[ -s feed.env ]] || { cat feed.log; echo "install-test: the feed did not start" >&2; exit 1; }
    # shellcheck disable=SC1091
    source feed.env
}

check() {  # venv: import and stream, with nothing but the venv on PATH
    PATH="$1/bin" INSTALLED_CHECK_NO_COMPILER=${2:-} "$1/bin/python" -I installed_check.py "$root" "$version"
}

for kind in $kinds; do
    echo "== install-test: $kind"
    venv=$work/venv-$kind
    new_venv "$venv"
    case $kind in
    wheel)
        PIP_PATH="$venv/bin" pip_install "$venv" --only-binary :all: "$wheel[feed]"
        start_feed "$venv"
        check "$venv" no-compiler
        # An example, as a user runs it from the installed package.
        PATH="$venv/bin" "$venv/bin/python" -I recorder.py --seconds 2 --out quotes.jsonl AAPL
        [[ -s quotes.jsonl ]] || { echo "install-test: the recorder example wrote nothing" >&2; exit 1; }
        ;;
    sdist)
        pip_install "$venv" "$sdist[feed]"
        start_feed "$venv"
        check "$venv"
        ;;
    oldest)
        # pyproject's lower bounds as exact pins: name>=X,<Y becomes name==X.
        "$venv/bin/python" - "$root/pyproject.toml" >oldest.txt <<'PY'
import re, sys, tomllib
for dep in tomllib.load(open(sys.argv[1], "rb"))["project"]["dependencies"]:
    name, low = re.fullmatch(r"([A-Za-z0-9_.-]+)>=([^,]+),<.+", dep).groups()
    print(f"{name}=={low}")
PY
        pip_install "$venv" --only-binary :all: -c oldest.txt "$wheel[test]"
        "$venv/bin/python" -m pip freeze 2>/dev/null | grep -iE '^(picows|orjson|python[-_]socks)==' | paste -sd' '
        start_feed "$venv"
        check "$venv"
        # The suite, against the installed wheel and the oldest dependencies.
        (cd "$root" && "$venv/bin/python" -c "import pelora, sys
assert pelora.__file__.startswith(sys.prefix), pelora.__file__" \
            && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
        ;;
    *) echo "install-test: unknown kind $kind" >&2; exit 2 ;;
    esac
done
echo "install-test: passed ($kinds)"
