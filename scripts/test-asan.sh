#!/usr/bin/env bash
# Runs the pytest suite against an ASan/UBSan build of the extension.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PELORA_VENV_PYTHON:-.venv/bin/python}
[[ -x $python ]] || scripts/bootstrap.sh test >/dev/null
cmake -S . -B build/asan -G Ninja -DPELORA_BUILD_EXTENSION=ON -DPELORA_SANITIZE=address,undefined \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE="$(realpath "$python")" >/dev/null
cmake --build build/asan
stage=build/asan/pkg/pelora
# The whole package, subpackages included, fresh: a stale module must not shadow one.
rm -rf build/asan/pkg && mkdir -p "$stage"
cp -r src/pelora/. "$stage"/
cp build/asan/pelora*.so "$stage"/
# The interpreter is not built with ASan: preload the runtime, and let every
# allocation go through malloc so that ASan sees it.
export LD_PRELOAD=$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export PYTHONMALLOC=malloc PYTHONPATH=$PWD/build/asan/pkg
"$(dirname "$python")/pytest" -q -p no:cacheprovider "${@:-tests}"
