#!/usr/bin/env bash
# make bench: decode cost per message, growth curves, big frames, contenders
# end to end over the local TLS feed (throughput, latency, GC), fidelity,
# one hub against a stream per consumer,
# memory over millions of frames, a callgrind profile of the frame path;
# tables and plots into docs/performance.md and bench/results/.
# The benchmarks run as modules from the repository root (python -m bench.NAME),
# which makes tests.support, the shared helpers, importable.
#
#   BENCH_QUICK=1 make bench    about a minute; results in build/bench-quick/,
#                               the committed results and the doc stay as they are
#   BENCH_PYTHON=/path/python   use that interpreter (pelora importable) instead
#                               of the .venv that scripts/bootstrap.sh makes
#   BENCH_PROFILE=0             skip the profile
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n ${BENCH_PYTHON:-} ]]; then
    py=$BENCH_PYTHON
else
    py=$(scripts/bootstrap.sh test,bench | tail -n1)
fi
py=$(command -v "$py")
py="$(cd "$(dirname "$py")" && pwd)/$(basename "$py")"  # absolute, symlink kept (venv)
"$py" -c 'import pelora.pelora, matplotlib' \
    || { echo "bench: $py cannot import pelora.pelora and matplotlib" >&2; exit 1; }
bench/build_floor.sh "$py" >/dev/null

if [[ -n ${BENCH_QUICK:-} && ${BENCH_QUICK} != 0 ]]; then
    out=build/bench-quick flag=--quick profile=${BENCH_PROFILE:-0}
else
    out=bench/results flag= profile=${BENCH_PROFILE:-1}
fi
mkdir -p "$out"
# What an earlier run wrote; the results of the runs make bench does not make
# (make soak, bench.connections, bench.feed_memory, bench.bars) stay.
find "$out" -maxdepth 1 \( -name '*.csv' -o -name '*.png' -o -name '*.txt' -o -name profile.md \) \
    ! -name 'soak*' ! -name 'connections*' ! -name 'feed_memory*' ! -name 'bars*' -delete
start=$SECONDS

# Callgrind over a short run of the frame path, on a copy of the extension
# built with the release flags plus symbols.
profile_frames() {
    local prof=build/bench-profile pkg
    pkg=$(scripts/build-profile.sh "$py") || return 1
    PYTHONPATH="$pkg" valgrind --tool=callgrind --callgrind-out-file="$prof/callgrind.out" \
        --toggle-collect='*on_ws_frame*' "$py" -m bench.profile_frames 20000 2>"$prof/valgrind.log" || return 1
    "$py" -m bench.profile_summary "$prof/callgrind.out" >"$out/profile.md" || return 1
    cat "$out/profile.md"
}

echo "== decode (ns per message, growth curves)"
"$py" -m bench.decode "$out" $flag
echo "== base64 and envelope scan alone (C++)"
bench/core_speed.sh | tee "$out/core_speed.txt"
echo "== end to end: contenders side by side, latency (local TLS feed, each in its own process)"
"$py" -m bench.e2e "$out" $flag
echo "== fidelity"
"$py" -m bench.fidelity "$out" >/dev/null
echo "== memory"
"$py" -m bench.memory "$out" $flag
echo "== one hub for 100 consumers against a stream each (local TLS feed, live grid)"
"$py" -m bench.hub "$out" $flag
echo "== sinks (local redis-server, Parquet)"
if [[ -n $flag ]]; then
    "$py" -m bench.sinks "$out" $flag
else
    "$py" -m bench.sinks "$out" --doc docs/performance.md
fi

if [[ $profile != 0 ]]; then
    echo "== profile of the frame path (callgrind)"
    if ! command -v valgrind >/dev/null && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        apt-get install -y -q valgrind >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get install -y -q valgrind >/dev/null; } || true
    fi
    if command -v valgrind >/dev/null; then
        profile_frames || echo "bench: profile failed, see build/bench-profile/" >&2
    else
        echo "bench: no valgrind, profile skipped" >&2
    fi
fi

echo "== report"
if [[ -n $flag ]]; then
    "$py" -m bench.report "$out" --command "BENCH_QUICK=1 make bench"
else
    "$py" -m bench.report "$out" --doc docs/performance.md
fi
echo "bench: done in $((SECONDS - start)) s; results in $out"
