#!/usr/bin/env bash
# make soak: 1,000 symbols through Connections for SOAK_SECONDS (default 1800)
# against a local feed that caps, refuses, silences and restarts as the live
# one does; writes bench/results/soak-connections.{json,png} and
# soak-connections-{symbols,windows,samples}.csv (SOAK_OUT=DIR elsewhere).
# Extra options go to bench/connections_soak.py, e.g. scripts/soak.sh --symbols 2000.
# make soak-client (scripts/soak.sh --client ...): the one-client soak of
# bench/soak.py, whose results are bench/results/soak.{json,png}, soak-samples.csv.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(scripts/bootstrap.sh test,bench | tail -n1)
if [[ ${1:-} == --client ]]; then
    shift
    exec "$py" -m bench.soak "$@"
fi
exec "$py" -m bench.connections_soak "$@"
