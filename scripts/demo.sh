#!/usr/bin/env bash
# The main job, offline: sets up .venv, starts the local TLS feed on a free
# port (its CA in a temporary directory), streams a few symbols of different
# quote types from it through the real client, stops the feed, and prints the
# command for the live feed.
#
# usage: scripts/demo.sh        (DEMO_SECONDS=N to stream longer or shorter)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${DEMO_SECONDS:-8}
symbols=(AAPL SPY ^GSPC BTC-USD AAPL270115C00200000)

work=$(mktemp -d "${TMPDIR:-/tmp}/pelora-demo.XXXXXX")
feed_pid=
cleanup() {
    if [[ -n $feed_pid ]] && kill -0 "$feed_pid" 2>/dev/null; then
        kill -TERM "$feed_pid" 2>/dev/null || true
        wait "$feed_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "demo: setting up .venv (the first run builds the extension, a minute or two)..." >&2
py=$(scripts/bootstrap.sh feed,table | tail -n1)

# A table wants a lively feed; JSON lines (not a terminal) a readable amount.
if [[ -t 1 ]]; then rate=5; else rate=1; fi

"$py" -m pelora.feed --port 0 --rate "$rate" --seed 1 --tls-dir "$work/tls" \
    --env-file "$work/env" >"$work/feed.log" 2>&1 &
feed_pid=$!
for _ in $(seq 300); do
    [[ -s $work/env ]] && break
    if ! kill -0 "$feed_pid" 2>/dev/null; then
        echo "demo: the local feed did not start:" >&2; cat "$work/feed.log" >&2; exit 1
    fi
    sleep 0.1
done
[[ -s $work/env ]] || { echo "demo: the local feed did not come up in 30 s" >&2; exit 1; }
# shellcheck disable=SC1091
source "$work/env"   # exports SSL_CERT_FILE (the feed's CA) and PELORA_FEED_HOST

echo "demo: local feed on $PELORA_FEED_HOST, $rate quotes/s per symbol;" \
     "streaming ${symbols[*]} for ${seconds}s through the client"
status=0
"$py" -m pelora --duration "$seconds" "${symbols[@]}" || status=$?
cleanup
feed_pid=
trap - EXIT

cat <<EOF

demo: done (client exit status $status). The same against Yahoo Finance's live feed:
  $py -m pelora AAPL BTC-USD
(--json for JSON lines, --record FILE to keep the frames, python -m pelora.feed --replay FILE
to play them back, --help for the rest)
EOF
exit "$status"
