#!/usr/bin/env bash
# Builds a copy of the extension with the release flags plus symbols into
# build/bench-profile/ and stages it with the Python package, for callgrind
# (make bench's profile, make perf-check). Prints the directory to put on
# PYTHONPATH.
#
# usage: scripts/build-profile.sh PYTHON
set -euo pipefail
cd "$(dirname "$0")/.."
py=$1
prof=build/bench-profile
mkdir -p build
# cmake and ninja may come from the venv (the test extra).
export PATH="$(dirname "$py"):$PATH"
{ cmake -S . -B "$prof" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
      -DPELORA_BUILD_EXTENSION=ON -DPython_EXECUTABLE="$py" && cmake --build "$prof"; } >"$prof.log" 2>&1 \
    || { echo "build-profile: build failed, see $prof.log" >&2; exit 1; }
rm -rf "$prof/pkg" && mkdir -p "$prof/pkg/pelora"
cp -r src/pelora/. "$prof/pkg/pelora/" && cp "$prof"/pelora*.so "$prof/pkg/pelora/"
echo "$PWD/$prof/pkg"
