#!/usr/bin/env bash
# Two collectors, one symbol list, one Redis stream: each collector takes its
# shard of the list (--shard 1/2 and 2/2, by crc32, so they neither overlap
# nor leave a gap) and publishes its quotes to the same stream; read it with
# examples/redis/reader.py or python -m pelora.consume.
#
#   examples/redis/collectors.sh redis://127.0.0.1:6379/0 AAPL MSFT NVDA BTC-USD ETH-USD
#
# Here both run on this machine; on two machines run one line each. The
# collectors' own output (their JSON lines) goes to collector-1.jsonl and
# collector-2.jsonl in $PELORA_COLLECTOR_DIR (default: the current folder).
# Ctrl-C or SIGTERM stops both in order; the exit status is the worst of
# theirs (0 when both ran and delivered every quote to Redis).
set -uo pipefail
if (( $# < 2 )); then
    echo "usage: $0 REDIS_URL SYMBOL [SYMBOL ...]" >&2
    exit 2
fi
url=$1
shift
python=${PYTHON:-python3}
dir=${PELORA_COLLECTOR_DIR:-.}

pids=()
stop() {
    # Background jobs of a script ignore SIGINT, so SIGTERM carries the stop:
    # each collector closes its connection and flushes its sink, then ends.
    kill -TERM "${pids[@]}" 2>/dev/null
}
trap stop INT TERM

for k in 1 2; do
    "$python" -m pelora --shard "$k/2" --publish "$url" --json "$@" >"$dir/collector-$k.jsonl" &
    pids+=($!)
done

# Whichever collector ends first (or a signal) stops the other: one alone
# would leave half the list unserved.
wait -n "${pids[@]}"
stop
status=0
for pid in "${pids[@]}"; do
    wait "$pid"
    code=$?
    # A trapped signal interrupts a wait too: wait until the collector is gone.
    while kill -0 "$pid" 2>/dev/null; do
        wait "$pid"
        code=$?
    done
    (( code == 143 )) && code=0  # ended in order, as told
    (( code > status )) && status=$code
done
exit "$status"
