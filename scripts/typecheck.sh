#!/usr/bin/env bash
# Types as a user's checker sees them: mypy --strict on the examples and on a
# typed user program against the installed package (its stubs and py.typed),
# then stubtest, which compares pelora.pyi with the compiled module.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(scripts/bootstrap.sh test,typing | tail -n1)
"$py" -m mypy --strict --no-incremental examples tests/typecheck
"$py" -m mypy.stubtest --allowlist tests/typecheck/stubtest-allowlist.txt pelora.pelora
