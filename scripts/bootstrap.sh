#!/usr/bin/env bash
# Sets up a working tree on a fresh machine: finds (or provisions) Python 3.14,
# makes .venv and installs the package with the extras asked for. Idempotent:
# the package is rebuilt only when its sources changed. Prints the venv's
# python at the end.
#
# usage: scripts/bootstrap.sh [EXTRAS]     e.g. scripts/bootstrap.sh test,bench
set -euo pipefail
cd "$(dirname "$0")/.."
extras=${1:-test}

is_314() { "$1" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null; }

find_python() {
    local candidate
    for candidate in "${PYTHON:-}" "$(command -v python3.14 || true)"; do
        if [[ -n $candidate ]] && is_314 "$candidate"; then echo "$candidate"; return; fi
    done
    # No 3.14 on this machine: make a private one from Debian's packages.
    echo "bootstrap: no Python 3.14 found; provisioning a private one (about a minute)" >&2
    scripts/provision-python3.14 "${PELORA_PYTHON_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/pelora-python3.14}" | tail -n1
}

if [[ ! -x .venv/bin/python ]] || ! is_314 .venv/bin/python; then
    python=$(find_python)
    rm -rf .venv
    "$python" -m venv .venv
    .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip >/dev/null 2>&1
fi

# Rebuild and reinstall only when the sources changed or an extra is new.
stamp=.venv/.pelora-build-stamp
digest=$(find pyproject.toml CMakeLists.txt src csrc -type f -not -name "*.pyc" | sort | xargs cat | sha256sum | cut -c1-64)
installed=
if [[ -f $stamp && $(head -n1 "$stamp") == "$digest" ]]; then installed=$(sed -n 2p "$stamp"); fi
wanted=$(echo "$extras,$installed" | tr ',' '\n' | sed '/^$/d' | sort -u | paste -sd, -)
if [[ $wanted != "$installed" ]]; then
    .venv/bin/python -m pip install -q --disable-pip-version-check ".[$wanted]" 2>&1 \
        | grep -v "^WARNING: Location .* is ignored" || true
    .venv/bin/python -c 'import pelora.pelora' 2>/dev/null || { echo "bootstrap: the extension does not import" >&2; exit 1; }
    printf '%s\n%s\n' "$digest" "$wanted" > "$stamp"
fi
# The sink tests run a real redis-server, the live page's test a real chromium
# (Debian's packages; Playwright drives the system's browser).
debian_package() {  # command, package
    [[ ,$wanted, == *,test,* ]] && ! command -v "$1" >/dev/null || return 0
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        apt-get install -y -q "$2" >/dev/null 2>&1 \
            || { apt-get update -q >/dev/null && apt-get install -y -q "$2" >/dev/null; }
    else
        echo "bootstrap: the tests need $1 (apt-get install $2)" >&2
    fi
}
debian_package redis-server redis-server
debian_package chromium chromium
echo .venv/bin/python
