#!/usr/bin/env bash
# Builds and runs the C++ tests of the Python-free decoder core (GoogleTest
# from Debian's libgtest-dev; cmake and ninja from the venv when the system
# has none).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg -s libgtest-dev >/dev/null 2>&1; then
    if [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
        apt-get install -y -q libgtest-dev >/dev/null 2>&1 \
            || { apt-get update -q >/dev/null && apt-get install -y -q libgtest-dev >/dev/null; }
    else
        echo "cpp-tests: needs GoogleTest (apt-get install libgtest-dev)" >&2; exit 1
    fi
fi
PATH=$PATH:$PWD/.venv/bin
cmake -S . -B build/cpp-tests -G Ninja -DPELORA_BUILD_TESTS=ON -DPELORA_BUILD_EXTENSION=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PELORA_SANITIZE:+-DPELORA_SANITIZE=$PELORA_SANITIZE} >/dev/null
cmake --build build/cpp-tests
ctest --test-dir build/cpp-tests --output-on-failure -j2 | tail -n 3
