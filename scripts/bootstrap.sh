#!/usr/bin/env bash
# Sets up a working tree on a fresh machine: finds (or provisions) Python 3.14,
# makes .venv, installs the package with the extras asked for, and the system
# packages the C++ tests need. Idempotent; prints the venv's python at the end.
#
# usage: scripts/bootstrap.sh [EXTRAS]     e.g. scripts/bootstrap.sh test,bench
set -euo pipefail
cd "$(dirname "$0")/.."
extras=${1:-test}

find_python() {
    local candidate
    for candidate in "${PYTHON:-}" "$(command -v python3.14 || true)"; do
        if [[ -n $candidate ]] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
            echo "$candidate"; return
        fi
    done
    # No 3.14 on this machine: make a private one from Debian's packages.
    scripts/provision-python3.14 "${PELORA_PYTHON_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pelora-python3.14}" | tail -n1
}

apt_install() {
    local missing=()
    for pkg in "$@"; do dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg"); done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) != 0 ]]; then
        echo "bootstrap: please install ${missing[*]} (apt-get install ${missing[*]})" >&2; return 1
    fi
    apt-get install -y -q "${missing[@]}" >/dev/null 2>&1 \
        || { apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null; }
}

if command -v apt-get >/dev/null; then
    apt_install libgtest-dev cmake ninja-build
fi

if [[ ! -x .venv/bin/python ]] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; then
    python=$(find_python)
    rm -rf .venv
    "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null
.venv/bin/python -m pip install -q --disable-pip-version-check ".[$extras]"
echo .venv/bin/python
