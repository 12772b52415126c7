#!/usr/bin/env bash
# UDT data path against the bare libudt pair and the HTTP paths: a 1 GiB file up and down, on
# loopback and, where the machine allows it, in a private network namespace whose loopback adds
# delay and loss (tc netem). Prints one table per link.
#   bench/udt_paths.sh [BUILD_DIR]    (SIZE, DELAY and LOSS may be set in the environment)
set -euo pipefail

build=${1:-build}
size=${SIZE:-1073741824}
delay=${DELAY:-10ms}
loss=${LOSS:-0.1%}
bin="$build/bench/bench_udt"
[ -x "$bin" ] || { echo "no $bin: build first" >&2; exit 1; }

"$bin" --size "$size" --label "loopback"

netem="ip link set lo up && tc qdisc add dev lo root netem delay $delay loss $loss"
if command -v unshare >/dev/null && command -v tc >/dev/null \
    && unshare -n sh -c "$netem" >/dev/null 2>&1; then
    unshare -n sh -c "$netem && exec '$bin' --size '$size' --label 'namespace, $delay delay each way, $loss loss'"
else
    echo
    echo "No network namespace with tc netem here (unshare -n and the netem qdisc are needed):"
    echo "the link with added delay and loss was not measured; bench/lossy_link.sh measures such"
    echo "links through a link emulator of its own."
fi
