#!/usr/bin/env bash
# Builds the libFuzzer targets into build/fuzz and runs each for a bounded
# time, all targets at once, on a working copy of the seed corpus (so new
# units never land in tests/fuzz/corpus). Exits non-zero if any target found
# a crash; reproducers go to build/fuzz/artifacts/<target>/.
#
#   FUZZ_SECONDS=60   run time per target
#   FUZZ_FORK=0       >0: libFuzzer -fork=N worker processes per target
#   FUZZ_TARGETS="fuzz_wire fuzz_envelope fuzz_fragments"
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
fork=${FUZZ_FORK:-0}
targets=${FUZZ_TARGETS:-"fuzz_wire fuzz_envelope fuzz_fragments"}
out=build/fuzz

# libFuzzer comes with clang and its runtime, from Debian's packages.
if ! command -v "${CXX:-clang++}" >/dev/null || ! dpkg -s libclang-rt-14-dev >/dev/null 2>&1; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        apt-get install -y -q clang libclang-rt-14-dev >/dev/null 2>&1 \
            || { apt-get update -q >/dev/null && apt-get install -y -q clang libclang-rt-14-dev >/dev/null; }
    else
        echo "fuzz: needs clang and libclang-rt-14-dev (apt-get install clang libclang-rt-14-dev)" >&2; exit 1
    fi
fi

cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELORA_BUILD_FUZZERS=ON \
      -DPELORA_BUILD_EXTENSION=OFF -DPELORA_BUILD_TESTS=OFF \
      -DPELORA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$out" --target $targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

declare -A pids
for t in $targets; do
    seeds=tests/fuzz/corpus/${t#fuzz_}
    work=$out/corpus-work/${t#fuzz_}
    mkdir -p "$work" "$out/artifacts/$t" "$out/logs"
    cp -n "$seeds"/* "$work"/ 2>/dev/null || true
    args=(-max_total_time="$seconds" -timeout=10 -dict=tests/fuzz/pelora.dict
          -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/")
    [ "$fork" -gt 0 ] && args+=(-fork="$fork")
    "$out/tests/fuzz/$t" "${args[@]}" "$work" >"$out/logs/$t.log" 2>&1 &
    pids[$t]=$!
done

status=0
for t in $targets; do
    rc=0
    wait "${pids[$t]}" || rc=$?
    log=$out/logs/$t.log
    # Plain runs print final stats; fork mode only its progress lines.
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\):* .*/\1/p' "$log" | tail -n1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 || true)
    corpus=$(ls "$out/corpus-work/${t#fuzz_}" | wc -l)
    printf '%-14s %12s executions in %ss  %s  corpus %s  exit %s\n' \
           "$t" "${execs:-?}" "$seconds" "$cov" "$corpus" "$rc"
    if [ "$rc" -ne 0 ]; then
        status=1
        echo "  crash: see $log; reproducers:" $(ls "$out/artifacts/$t") >&2
    fi
done
exit "$status"
