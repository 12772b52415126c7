#!/usr/bin/env bash
# UDT against HTTP on long, lossy links. Each link is made by bench/link_emulator (two network
# namespaces of its own joined through TUN devices, a one-way delay, random loss both ways and a
# rate cap); the servers run on its far side (10.77.0.2), the clients on its near side. Per link:
#   upload    UDTUpload to the gateway stand-in; the bare libudt reference; the chunked HTTPUpload
#             to the stand-in's storage with the sender (the client) on CUBIC and on BBR
#   download  UDTDownload from the gateway stand-in; the bare libudt reference; the segmented
#             HTTPDownload from the stand-in's storage with the sender (the stand-in) on CUBIC and
#             on BBR, and from nginx (the namespace's default congestion control); at 0 % loss
#             also curl from nginx, which shows whether plain TCP fills the link
# Congestion control is set per socket by preloading tcp_congestion_preload. Prints MB/s, client
# and server CPU seconds per GiB, and whether the output is byte-identical, one table for all; beside
# them what the link did to the row's data: the share lost at random and to the capped line's queue,
# packets the hosts dropped before the forwarder or at a full UDP socket, how late the forwarder
# wrote at most, and the load average, since the machine may be shared. libudt's own view of the
# link (loss it saw, its bandwidth estimate) follows the table for the reference rows.
# Needs root (network namespaces); nothing leaves the bench's own namespaces.
#   BUILD          build folder (default: build next to this script)
#   DELAYS         one-way delays in ms (default "25 50")
#   LOSSES         loss in percent, each way (default "0 0.5 2")
#   RATE_MBIT      rate cap of the link (default 100; 0: none)
#   QUEUE_MS       the capped line's queue, in ms of sending (default 50)
#   SIZE_MB        file size in MiB on links without loss (default 60)
#   LOSSY_SIZE_MB  file size in MiB on links with loss (default 30; the segmented download splits
#                  files of 30 MiB and more into its full 6 segments)
#   ROW_TIMEOUT    seconds after which a transfer is stopped (default 60); its speed is then taken
#                  from what had arrived
#   ROWS           only rows whose "DIRECTION PATH (SENDER)" matches this extended regular
#                  expression, e.g. "UDT" or "^upload .*(cubic)" (default: all)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${BUILD:-$here/../build}" && pwd)
DELAYS=${DELAYS:-"25 50"}
LOSSES=${LOSSES:-"0 0.5 2"}
RATE_MBIT=${RATE_MBIT:-100}
QUEUE_MS=${QUEUE_MS:-50}
SIZE_MB=${SIZE_MB:-60}
LOSSY_SIZE_MB=${LOSSY_SIZE_MB:-30}
ROW_TIMEOUT=${ROW_TIMEOUT:-60}
near=10.77.0.1
far=10.77.0.2

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in ip nginx curl timeout /usr/bin/time python3 cmp; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
emulator=$build/bench/link_emulator
preload=$build/bench/libtcp_congestion_preload.so
udt=$build/bench/bench_udt_actions
reference=$build/bench/bench_udt_reference
http=$build/bench/bench_http_paths
for program in "$emulator" "$preload" "$udt" "$reference" "$http"; do
  [ -e "$program" ] || { echo "missing $program: build first" >&2; exit 1; }
done

name=hvlink$$
# Files in memory where there is a tmpfs, so that the disk of a shared machine does not throttle the
# programs' writes.
shm=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && shm=/dev/shm
work=$(mktemp -d "$shm/lossy_link.XXXXXX")
emulator_pid=""
servers=()

# Stops the processes by id: asked first, killed when they linger.
stop_pids() {
  local pid
  kill "$@" 2>/dev/null || true
  for _ in $(seq 50); do
    for pid in "$@"; do
      kill -0 "$pid" 2>/dev/null && break
      pid=""
    done
    [ -z "$pid" ] && break
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
  for pid in "$@"; do
    wait "$pid" 2>/dev/null || true
  done
}
stop_link() {
  [ "${#servers[@]}" = 0 ] || stop_pids "${servers[@]}"
  servers=()
  # Last, since it removes the namespaces.
  [ -z "$emulator_pid" ] || stop_pids "$emulator_pid"
  emulator_pid=""
}
cleanup() {
  stop_link
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Prefixes that run a command on either side; its process id is the program's own. Ahead of other
# work on a shared machine, as on a host of its own.
near_side=(nice -n -10 ip netns exec "$name-a")
far_side=(nice -n -10 ip netns exec "$name-b")

wait_for_file() {
  for _ in $(seq 200); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  echo "no $1" >&2
  return 1
}

# CPU ticks (user + system) a process has used so far.
ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

start_link() {
  local delay=$1 loss=$2 source=$3
  rm -f "$work/ready"
  # Real-time, so that other work on the machine does not hold packets back and hand them on in
  # bursts: that would bunch libudt's packet pairs and make it take the line for far faster.
  chrt -f 10 "$emulator" --name "$name" --delay-ms "$delay" --loss-percent "$loss" --rate-mbit "$RATE_MBIT" \
    --queue-ms "$QUEUE_MS" --ready "$work/ready" --stats "$work/stats" 2>>"$work/emulator.log" &
  emulator_pid=$!
  wait_for_file "$work/ready"

  rm -rf "$work/far" && mkdir -p "$work/far/gateway" "$work/far/reference" "$work/far/cubic" "$work/far/bbr" \
    "$work/far/www" "$work/far/nginx"
  ln "$source" "$work/far/reference/down.bin"
  ln "$source" "$work/far/cubic/down.bin"
  ln "$source" "$work/far/bbr/down.bin"
  ln "$source" "$work/far/www/down.bin"
  rm -f "$work"/*.info
  "${far_side[@]}" "$udt" serve "$far" "$work/far/gateway" "$source" "$work/gateway.info" 2>>"$work/servers.log" &
  gateway_pid=$!
  "${far_side[@]}" "$reference" serve "$far" "$work/far/reference" "$work/reference.info" 2>>"$work/servers.log" &
  reference_pid=$!
  "${far_side[@]}" env LD_PRELOAD="$preload" BENCH_TCP_CC=cubic QT_LOGGING_RULES='*.debug=false;*.info=false' \
    "$http" serve "$work/far/cubic" "$work/cubic.info" "$far" 2>>"$work/servers.log" &
  cubic_pid=$!
  "${far_side[@]}" env LD_PRELOAD="$preload" BENCH_TCP_CC=bbr QT_LOGGING_RULES='*.debug=false;*.info=false' \
    "$http" serve "$work/far/bbr" "$work/bbr.info" "$far" 2>>"$work/servers.log" &
  bbr_pid=$!
  cat >"$work/far/nginx/nginx.conf" <<EOF
user root;
master_process off;
daemon off;
worker_processes 1;
pid $work/far/nginx/nginx.pid;
error_log $work/far/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/far/nginx/body;
  proxy_temp_path $work/far/nginx/proxy;
  fastcgi_temp_path $work/far/nginx/fastcgi;
  uwsgi_temp_path $work/far/nginx/uwsgi;
  scgi_temp_path $work/far/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen $far:8080;
    root $work/far/www;
  }
}
EOF
  "${far_side[@]}" nginx -p "$work/far/nginx" -c "$work/far/nginx/nginx.conf" -e "$work/far/nginx/error.log" &
  nginx_pid=$!
  servers=("$gateway_pid" "$reference_pid" "$cubic_pid" "$bbr_pid" "$nginx_pid")
  for info in gateway reference cubic bbr; do wait_for_file "$work/$info.info"; done
  for _ in $(seq 100); do
    "${near_side[@]}" curl -sfI "http://$far:8080/down.bin" >/dev/null 2>&1 && break
    sleep 0.1
  done
  gateway_url=$(head -n1 "$work/gateway.info")
  read -r reference_host reference_port <"$work/reference.info"
  cubic_url=$(head -n1 "$work/cubic.info")
  bbr_url=$(head -n1 "$work/bbr.info")
  default_cc=$("${far_side[@]}" cat /proc/sys/net/ipv4/tcp_congestion_control)
}

# The link's counters so far, both directions on one line (see link_emulator).
link_stats() {
  rm -f "$work/stats"
  kill -USR1 "$emulator_pid"
  wait_for_file "$work/stats"
  awk '{ $1 = ""; printf "%s", $0 }' "$work/stats"
}
# Packets the hosts dropped so far, both sides: "TUN UDP", those the TUN devices' queues dropped
# before the forwarder read them and those that found a UDP socket's buffer full.
host_drops() {
  local ns
  for ns in "$name-a" "$name-b"; do
    ip netns exec "$ns" cat /sys/class/net/lnk0/statistics/tx_dropped /proc/net/snmp
  done | awk '/^[0-9]+$/ { tun += $1 }
    /^Udp:/ { if ($2 !~ /^[0-9]+$/) { for (i = 2; i <= NF; i++) column[$i] = i } else udp += $column["RcvbufErrors"] }
    END { print tun + 0, udp + 0 }'
}

results="$work/results.tsv"
: >"$results"
# row DIRECTION PATH SENDER SERVER_PID EXPECTED OUTPUT [env NAME=VALUE ...] PROGRAM ARGS...: runs the
# client on the near side and keeps one line of figures. The client prints "ok SECONDS" (curl
# is timed by /usr/bin/time instead).
row() {
  local direction=$1 path=$2 sender=$3 server=$4 expected=$5 output=$6
  shift 6
  if [ -n "${ROWS:-}" ] && ! grep -qE -- "$ROWS" <<<"$direction $path ($sender)"; then
    return 0
  fi
  local before after status=0 verdict seconds moved=$size arrived link_before link_after host_before host_after
  rm -f "$output"
  link_before=$(link_stats)
  host_before=$(host_drops)
  before=$(ticks_of "$server")
  "${near_side[@]}" /usr/bin/time -f '%e %U %S' -o "$work/time.txt" timeout "$ROW_TIMEOUT" "$@" \
    >"$work/client.out" 2>"$work/client.err" || status=$?
  after=$(ticks_of "$server")
  link_after=$(link_stats)
  host_after=$(host_drops)
  grep '^udt:' "$work/client.err" | sed "s/^/  $delay ms $loss % $direction $path: /" >>"$work/udt.log" || true
  # A client that failed or was stopped gets a line about it before the figures.
  read -r elapsed user sys < <(tail -n1 "$work/time.txt") || true
  seconds=$(awk '$1 == "ok" { print $2 }' "$work/client.out")
  [ -n "$seconds" ] || seconds=$elapsed
  if [ "$status" = 124 ]; then
    # What had arrived (allocated, since downloads write their segments in place) sets the speed.
    arrived=$(stat -c '%s %b %B' "$output" 2>/dev/null | awk '{ a = $2 * $3; print ($1 < a ? $1 : a) }')
    moved=${arrived:-0}
    seconds=$ROW_TIMEOUT
    verdict="timed out after ${ROW_TIMEOUT}s, $((moved / 1048576)) MiB arrived"
  elif [ "$status" != 0 ]; then
    verdict="FAILED: $(cat "$work/client.out" "$work/client.err" | head -c 200 | tr '\n' ' ')"
  elif cmp -s "$expected" "$output"; then
    verdict=identical
  else
    verdict=DIFFERS
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$delay" "$loss" "$size" "$moved" \
    "$direction" "$path" "$sender" "$seconds" "$user" "$sys" "$(( after - before ))" "$verdict" "$link_before" \
    "$link_after" "$host_before" "$host_after" "$(cut -d' ' -f1 /proc/loadavg)" >>"$results"
  echo "  $(date +%T) $direction $path ($sender): ${seconds}s $verdict" >&2
  rm -f "$output"
}

declare -A sources
for delay in $DELAYS; do
  for loss in $LOSSES; do
    mb=$SIZE_MB
    [ "$loss" = 0 ] || mb=$LOSSY_SIZE_MB
    size=$((mb * 1048576))
    source=${sources[$mb]:-}
    if [ -z "$source" ]; then
      source="$work/source-$mb.bin"
      head -c "$size" /dev/urandom >"$source"
      sources[$mb]=$source
    fi
    echo "link: ${delay} ms each way, ${loss} % loss, ${RATE_MBIT} Mbit/s cap, ${mb} MiB; $(uptime) ..." >&2
    start_link "$delay" "$loss" "$source"
    out="$work/near.bin"
    quiet=(env QT_LOGGING_RULES='*.debug=false;*.info=false;*.warning=false')

    : >"$work/far/gateway/up.bin"
    row upload "UDTUpload -> gateway stand-in" UDT "$gateway_pid" "$source" "$work/far/gateway/up.bin" \
      "${quiet[@]}" "$udt" upload "$gateway_url" bench-up "$source"
    row upload "libudt reference" UDT "$reference_pid" "$source" "$work/far/reference/up.bin" \
      "$reference" put "$reference_host" "$reference_port" "$source" up.bin
    row upload "chunked HTTPUpload -> stand-in" cubic "$cubic_pid" "$source" "$work/far/cubic/up.bin" \
      "${quiet[@]}" LD_PRELOAD="$preload" BENCH_TCP_CC=cubic "$http" upload "$source" "$cubic_url/storage/up.bin"
    row upload "chunked HTTPUpload -> stand-in" bbr "$bbr_pid" "$source" "$work/far/bbr/up.bin" \
      "${quiet[@]}" LD_PRELOAD="$preload" BENCH_TCP_CC=bbr "$http" upload "$source" "$bbr_url/storage/up.bin"

    row download "UDTDownload <- gateway stand-in" UDT "$gateway_pid" "$source" "$out" \
      "${quiet[@]}" "$udt" download "$gateway_url" bench-down "$out" "$size"
    row download "libudt reference" UDT "$reference_pid" "$source" "$out" \
      "$reference" get "$reference_host" "$reference_port" down.bin "$out"
    row download "segmented HTTPDownload <- stand-in" cubic "$cubic_pid" "$source" "$out" \
      "${quiet[@]}" LD_PRELOAD="$preload" BENCH_TCP_CC=cubic "$http" download "$cubic_url/storage/down.bin" "$out" "$size"
    row download "segmented HTTPDownload <- stand-in" bbr "$bbr_pid" "$source" "$out" \
      "${quiet[@]}" LD_PRELOAD="$preload" BENCH_TCP_CC=bbr "$http" download "$bbr_url/storage/down.bin" "$out" "$size"
    row download "segmented HTTPDownload <- nginx" "$default_cc" "$nginx_pid" "$source" "$out" \
      "${quiet[@]}" "$http" download "http://$far:8080/down.bin" "$out" "$size"
    if [ "$loss" = 0 ]; then
      row download "curl <- nginx (plain TCP)" "$default_cc" "$nginx_pid" "$source" "$out" \
        curl -sS -o "$out" "http://$far:8080/down.bin"
    fi
    stop_link
  done
done

echo "done; $(uptime)" >&2
echo
sed 's/^/  /' "$work/emulator.log" >&2 || true
cat "$work/udt.log" 2>/dev/null || true
python3 - "$results" "$hz" "$RATE_MBIT" "$QUEUE_MS" <<'PY'
import sys
rows = []
hz = int(sys.argv[2])
for line in open(sys.argv[1]):
    (delay, loss, size, moved, direction, path, sender, seconds, user, sys_, ticks, verdict, link_before, link_after,
     host_before, host_after, load) = line.rstrip("\n").split("\t")
    size, moved, seconds = int(size), int(moved), float(seconds)
    gib = max(moved, 1) / 2**30
    # Per direction: forwarded, lost at random, to the queue, on write, late sum (us), late max (us), late > 1 ms.
    before, after = [int(v) for v in link_before.split()], [int(v) for v in link_after.split()]
    data = 7 * (0 if direction == "upload" else 1)
    forwarded, random, queue, write = (after[data + i] - before[data + i] for i in range(4))
    offered = max(forwarded + random + queue + write, 1)
    host = sum(int(a) - int(b) for a, b in zip(host_after.split(), host_before.split()))
    rows.append(dict(delay=delay, loss=loss, size=size, direction=direction, path=path, sender=sender,
                     mbs=moved / 1e6 / max(seconds, 1e-3), client=(float(user) + float(sys_)) / gib,
                     server=int(ticks) / hz / gib, verdict=verdict, random=100 * random / offered,
                     queue=100 * queue / offered, host=host + write, late=after[data + 5] / 1e3, load=float(load)))
cap = float(sys.argv[3])
print(f"Links: one-way delay and loss each way, rate cap {cap:g} Mbit/s ({cap / 8:g} MB/s; 0: none), "
      f"queue {sys.argv[4]} ms. CPU in s/GiB. Rows marked ~ timed out: their speed is what had arrived by then.")
print("Of the row's data packets: rnd% lost at random, que% to the line's queue; host: dropped by the hosts (TUN queue,")
print("full UDP socket, failed write; both ways); late: the forwarder's latest write in ms; load: 1-minute load at the end.")
print(f"{'delay':>5} {'loss':>5} {'MiB':>4}  {'direction':<9} {'path':<36} {'sender':<6} {'MB/s':>7}"
      f" {'CPU cl':>7} {'CPU srv':>7} {'rnd%':>5} {'que%':>5} {'host':>5} {'late':>5} {'load':>5}  output")
for r in rows:
    bound = "~" if r["verdict"].startswith("timed out") else ""
    print(f"{r['delay']:>5} {r['loss']:>5} {r['size'] >> 20:>4}  {r['direction']:<9} {r['path']:<36} {r['sender']:<6}"
          f" {bound + format(r['mbs'], '.2f'):>7} {r['client']:>7.1f} {r['server']:>7.1f} {r['random']:>5.2f}"
          f" {r['queue']:>5.2f} {r['host']:>5} {r['late']:>5.1f} {r['load']:>5.1f}  {r['verdict']}")

def speed(delay, loss, direction, path_start, sender=None):
    for r in rows:
        if (r["delay"], r["loss"], r["direction"]) == (delay, loss, direction) and r["path"].startswith(path_start) \
                and (sender is None or r["sender"] == sender) \
                and (r["verdict"] == "identical" or r["verdict"].startswith("timed out")):
            return r["mbs"]
    return None

print()
print("Targets: UDT actions >= 0.8x the libudt reference on every link; with a CUBIC sender and loss >= 0.5 %,")
print("UDT >= 5x HTTP in the same direction (HTTP from the stand-in).")
links = []
for r in rows:
    if (r["delay"], r["loss"]) not in links:
        links.append((r["delay"], r["loss"]))
for delay, loss in links:
    for direction, udt, http in (("upload", "UDTUpload", "chunked"), ("download", "UDTDownload", "segmented HTTPDownload <- stand-in")):
        actions = speed(delay, loss, direction, udt)
        ref = speed(delay, loss, direction, "libudt")
        cubic = speed(delay, loss, direction, http, "cubic")
        bbr = speed(delay, loss, direction, http, "bbr")
        def ratio(a, b):
            return f"{a / b:5.2f}" if a and b else "    -"
        line = f"{delay:>3} ms {loss:>3} % {direction:<9} UDT/reference {ratio(actions, ref)}"
        def verdict(a, b, factor):
            return "" if a is None or b is None else " met" if a >= factor * b else " MISSED"
        line += verdict(actions, ref, 0.8)
        line += f"   UDT/HTTP cubic {ratio(actions, cubic)}"
        if float(loss) >= 0.5:
            line += verdict(actions, cubic, 5)
        line += f"   UDT/HTTP bbr {ratio(actions, bbr)}"
        print(line)
PY
