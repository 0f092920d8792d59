#!/usr/bin/env bash
# Builds bench/_floor (the C dict-building floor) for the python given.
# usage: bench/build_floor.sh [PYTHON]
set -euo pipefail
py=${1:-python3}
here=$(cd "$(dirname "$0")" && pwd)
read -r include suffix < <("$py" -c 'import sysconfig as s; print(s.get_paths()["include"], s.get_config_var("EXT_SUFFIX"))')
out="$here/_floor$suffix"
if [[ ! -e $out || $here/_floor.c -nt $out ]]; then
    ${CC:-cc} -O3 -shared -fPIC -Wall -I"$include" "$here/_floor.c" -o "$out"
fi
echo "$out"
