#!/usr/bin/env bash
# Builds bench/core_speed.cpp with the extension's release flags against the
# decoder core in this checkout and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/core_speed
mkdir -p build
${CXX:-c++} -std=c++20 -O3 -DNDEBUG -Icsrc/core bench/core_speed.cpp csrc/core/envelope.cpp csrc/core/base64_wide.cpp \
    csrc/core/pelora_proto.cpp -o "$out"
"$out"
