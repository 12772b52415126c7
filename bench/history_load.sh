#!/usr/bin/env bash
# Speed and memory of the transfer history: a history of TRANSFERS transfers with 5 files each is
# opened and every transfer loaded into the model (as the transfers container does on sign-in),
# beside a plain read of the same rows with the SQLite C API; then the progress of BATCH files is
# written as one deferred batch. Each step runs in a process of its own, for its peak memory.
#   BENCH_BIN  the bench program (default: build/bench/bench_history)
#   TRANSFERS  number of transfers (default 10000)
#   BATCH      files in the progress batch (default 1000)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BENCH_BIN=${BENCH_BIN:-$here/../build/bench/bench_history}
TRANSFERS=${TRANSFERS:-10000}
BATCH=${BATCH:-1000}

command -v /usr/bin/time >/dev/null || { echo "missing: /usr/bin/time" >&2; exit 1; }
[ -x "$BENCH_BIN" ] || { echo "missing bench program: $BENCH_BIN (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/history_load.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_LOGGING_RULES='*.debug=false'

echo "making a history of $TRANSFERS transfers ..." >&2
"$BENCH_BIN" make "$work/transfers" "$TRANSFERS" >/dev/null
# Warm the page cache the same way for both readers.
cat "$work/transfers" >/dev/null

run() { # run NAME ARGS...: the bench's output line, then the peak RSS in KiB
  /usr/bin/time -f '%M' -o "$work/$1.time" "$BENCH_BIN" "${@:2}" >"$work/$1.out" 2>"$work/$1.err" || {
    cat "$work/$1.out" "$work/$1.err" >&2; exit 1; }
}
run load load "$work/transfers"
run plain plain "$work/transfers"
run batch batch "$work/transfers" "$BATCH"

read -r _ open_s load_s transfers files growth load_cpu <"$work/load.out"
read -r _ plain_s rows _ plain_cpu <"$work/plain.out"
read -r _ batch_ms batch_files batch_cpu <"$work/batch.out"
load_peak=$(cat "$work/load.time"); plain_peak=$(cat "$work/plain.time")

awk -v open_s="$open_s" -v load_s="$load_s" -v transfers="$transfers" -v files="$files" -v growth="$growth" \
    -v load_peak="$load_peak" -v plain_s="$plain_s" -v rows="$rows" -v plain_peak="$plain_peak" \
    -v batch_ms="$batch_ms" -v batch_files="$batch_files" -v load_cpu="$load_cpu" -v plain_cpu="$plain_cpu" \
    -v batch_cpu="$batch_cpu" 'BEGIN {
  printf "%-46s %9s %9s %10s %13s\n", "history of " transfers " transfers, " files " files", "wall s", "CPU s", "peak MiB", "KiB/transfer"
  printf "%-46s %9.3f %9.3f %10.1f %13.2f\n", "open + load into the model (engine)", open_s + load_s, load_cpu, load_peak / 1024, growth / transfers
  printf "%-46s %9.3f\n", "  of which opening and the version check", open_s
  printf "%-46s %9.3f %9.3f %10.1f %13s\n", "plain read of the " rows " rows (SQLite C API)", plain_s, plain_cpu, plain_peak / 1024, "-"
  printf "%-46s %9.1f %9.1f\n", "engine / plain read", (open_s + load_s) / plain_s, load_cpu / plain_cpu
  printf "%-46s %9.1f %9.1f ms\n", "deferred batch of " batch_files " file progress saves", batch_ms, batch_cpu
}'
