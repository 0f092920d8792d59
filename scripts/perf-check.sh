#!/usr/bin/env bash
# make perf-check: instructions per frame inside on_ws_frame (callgrind)
# against bench/perf-baseline.json; exits non-zero on a regression.
#
#   PERF_UPDATE=1 make perf-check   rewrite the baseline after an intended change
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v valgrind >/dev/null; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        apt-get install -y -q valgrind >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q valgrind >/dev/null; }
    else
        echo "perf-check: needs valgrind (apt-get install valgrind)" >&2; exit 1
    fi
fi
py=${BENCH_PYTHON:-$(scripts/bootstrap.sh test | tail -n1)}
py="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")"
pkg=$(scripts/build-profile.sh "$py")
"$py" -m bench.perf_check "$pkg" ${PERF_UPDATE:+--update}
