#!/usr/bin/env bash
# The transfers container at size: a history of TRANSFERS transfers with 5 files each (half
# uploads, half downloads, made by bench_history) loaded through the container as on sign-in, kept
# whole and held to 500 of each kind; the page's 1000 ms progress outlet over FILES running files;
# the page's map of one transfer of MAPFILES files; the page's PUT of one of TRANSFERS listed
# uploads, found by its number. Each step runs in a process of its own.
#   BENCH_BIN     the container bench (default: build/bench/bench_container)
#   HISTORY_BIN   the history bench that makes the file (default: build/bench/bench_history)
#   TRANSFERS     number of stored transfers (default 10000)
#   FILES         running files in the progress tick (default 200)
#   MAPFILES      files of the transfer whose map is built (default 10000)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BENCH_BIN=${BENCH_BIN:-$here/../build/bench/bench_container}
HISTORY_BIN=${HISTORY_BIN:-$here/../build/bench/bench_history}
TRANSFERS=${TRANSFERS:-10000}
FILES=${FILES:-200}
MAPFILES=${MAPFILES:-10000}

for bin in "$BENCH_BIN" "$HISTORY_BIN"; do
  [ -x "$bin" ] || { echo "missing bench program: $bin (build first)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/container_load.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_LOGGING_RULES='*.debug=false'

echo "making a history of $TRANSFERS transfers ..." >&2
"$HISTORY_BIN" make "$work/transfers" "$TRANSFERS" >/dev/null
cat "$work/transfers" >/dev/null

run() { # run NAME ARGS...: the bench's output line
  "$BENCH_BIN" "${@:2}" >"$work/$1.out" 2>"$work/$1.err" || { cat "$work/$1.out" "$work/$1.err" >&2; exit 1; }
}
run whole load "$work/transfers" 0
run trimmed load "$work/transfers" 1
run ui_spread ui "$FILES" "$((FILES / 5))" 50
run ui_one ui "$FILES" 1 50
run map map "$MAPFILES" 5
run put put "$TRANSFERS" 2000

read -r _ w_open w_load w_settle w_count w_deleted w_cpu <"$work/whole.out"
read -r _ t_open t_load t_settle t_count t_deleted t_cpu <"$work/trimmed.out"
read -r _ us_mean us_max us_keys <"$work/ui_spread.out"
read -r _ uo_mean uo_max uo_keys <"$work/ui_one.out"
read -r _ m_mean m_max m_bytes <"$work/map.out"
read -r _ p_mean p_max p_answered <"$work/put.out"

awk -v n="$TRANSFERS" -v files="$FILES" -v mapfiles="$MAPFILES" \
    -v w_open="$w_open" -v w_load="$w_load" -v w_settle="$w_settle" -v w_count="$w_count" -v w_cpu="$w_cpu" \
    -v t_open="$t_open" -v t_load="$t_load" -v t_settle="$t_settle" -v t_count="$t_count" -v t_deleted="$t_deleted" \
    -v t_cpu="$t_cpu" -v us_mean="$us_mean" -v us_max="$us_max" -v us_keys="$us_keys" -v uo_mean="$uo_mean" \
    -v uo_max="$uo_max" -v m_mean="$m_mean" -v m_max="$m_max" -v m_bytes="$m_bytes" \
    -v p_mean="$p_mean" -v p_max="$p_max" -v p_answered="$p_answered" 'BEGIN {
  printf "%-58s %10s %10s %8s\n", "transfers container", "figure", "target", ""
  printf "%-58s %9.3fs %10s %8s\n", "load " n " stored transfers, kept whole (" w_count " listed)", w_open + w_load + w_settle, "< 2 s", (w_open + w_load + w_settle < 2 ? "ok" : "OVER")
  printf "%-58s %s s\n", "  open / load / statuses applied", w_open " / " w_load " / " w_settle
  printf "%-58s %9.3fs\n", "  CPU", w_cpu
  printf "%-58s %9.3fs %10s %8s\n", "load held to 500 each (" t_count " kept, " t_deleted " deleted)", t_open + t_load + t_settle, "< 2 s", (t_open + t_load + t_settle < 2 ? "ok" : "OVER")
  printf "%-58s %s s\n", "  open / load / statuses applied and rows deleted", t_open " / " t_load " / " t_settle
  printf "%-58s %9.3fms %10s %8s\n", "ui progress tick, " files " files over " us_keys " uploads (mean)", us_mean, "< 5 ms", (us_mean < 5 ? "ok" : "OVER")
  printf "%-58s %9.3fms\n", "  worst tick", us_max
  printf "%-58s %9.3fms %10s %8s\n", "ui progress tick, " files " files of one upload (mean)", uo_mean, "< 5 ms", (uo_mean < 5 ? "ok" : "OVER")
  printf "%-58s %9.3fms\n", "  worst tick", uo_max
  printf "%-58s %9.3fms %10s %8s\n", "page map of one transfer of " mapfiles " files (mean)", m_mean, "< 50 ms", (m_mean < 50 ? "ok" : "OVER")
  printf "%-58s %9.3fms\n", "  worst; JSON size " m_bytes " bytes", m_max
  printf "%-58s %9.4fms\n", "page PUT of one of " n " uploads, by number (mean)", p_mean
  printf "%-58s %9.4fms\n", "  worst; " p_answered " answered", p_max
}'
