#!/usr/bin/env bash
# make soak: one client for SOAK_SECONDS (default 1800) against a local feed
# that drops every connection every 30 s and restarts every 5 minutes; writes
# bench/results/soak.{json,png} and soak-samples.csv (SOAK_OUT=DIR elsewhere).
# Extra options go to bench/soak.py, e.g. scripts/soak.sh --rate 50.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$(scripts/bootstrap.sh test,bench | tail -n1)
exec "$py" -m bench.soak "$@"
