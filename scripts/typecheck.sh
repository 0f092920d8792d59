#!/usr/bin/env bash
# Types as a user's checker sees them: mypy --strict on the examples and on a
# typed user program against the installed package (its stubs and py.typed),
# and on the package's own modules; then pyright's strict mode on the same;
# then stubtest, which compares pelora.pyi with the compiled module.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(scripts/bootstrap.sh test,typing,table | tail -n1)
export MYPY_CACHE_DIR=$PWD/build/mypy-cache
mypy=("$py" -m mypy --strict)
"${mypy[@]}" examples tests/typecheck
"${mypy[@]}" --follow-imports=silent \
    src/pelora/__init__.py src/pelora/__main__.py src/pelora/types.py src/pelora/bars.py \
    src/pelora/closing.py src/pelora/connections.py src/pelora/consume.py src/pelora/endpoint.py \
    src/pelora/formatting.py src/pelora/loop_errors.py src/pelora/loop_signals.py \
    src/pelora/process_exit.py src/pelora/proxy.py src/pelora/streaming.py \
    src/pelora/urls.py src/pelora/wire.py \
    src/pelora/recording/__init__.py src/pelora/recording/__main__.py \
    src/pelora/cli/common.py src/pelora/cli/stream.py src/pelora/cli/record.py \
    src/pelora/cli/views.py src/pelora/cli/convert.py src/pelora/cli/candles.py src/pelora/buffer.py src/pelora/hub.py \
    src/pelora/options.py src/pelora/sinks/*.py src/pelora/feed/*.py \
    src/pelora/web/*.py src/pelora/cli/web.py
# pyright's strict mode over the package, the examples and the user program
# (what it checks is [tool.basedpyright] in pyproject.toml).
"$py" -m basedpyright --pythonpath "$py"
# stubtest keeps its cache in the working directory.
mkdir -p build/stubtest
(cd build/stubtest && "$OLDPWD/$py" -m mypy.stubtest \
    --allowlist "$OLDPWD/tests/typecheck/stubtest-allowlist.txt" pelora.pelora)
