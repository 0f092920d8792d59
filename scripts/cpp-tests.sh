#!/usr/bin/env bash
# Builds and runs the C++ tests of the Python-free decoder core.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/cpp-tests -G Ninja -DPELORA_BUILD_TESTS=ON -DPELORA_BUILD_EXTENSION=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PELORA_SANITIZE:+-DPELORA_SANITIZE=$PELORA_SANITIZE} >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure -j2 | tail -n 3
