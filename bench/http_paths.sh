#!/usr/bin/env bash
# Speed and memory of the HTTP data paths against common tools, on loopback only:
#   download of one file from nginx (static file, ranges): segmented download, aria2c, curl
#   upload of it to the stand-in's storage routes: chunked upload, curl -T
# Prints MB/s, peak resident memory and CPU seconds per GiB side by side.
#   BENCH_BIN  the bench program (default: build/bench/bench_http_paths)
#   SIZE_MB    file size in MiB (default 1024)
#   SKIP_UPLOAD=1 measures the downloads only, SKIP_DOWNLOAD=1 the uploads only
#   RUNS       measurements of each client, taken in turns (default 3); the table shows medians
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BENCH_BIN=${BENCH_BIN:-$here/../build/bench/bench_http_paths}
SIZE_MB=${SIZE_MB:-1024}
RUNS=${RUNS:-3}
size=$((SIZE_MB * 1048576))

for tool in nginx aria2c curl /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$BENCH_BIN" ] || { echo "missing bench program: $BENCH_BIN (build first)" >&2; exit 1; }

work=$(mktemp -d /tmp/http_paths.XXXXXX)
nginx_pid=""
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

mkdir -p "$work/www" "$work/out" "$work/storage" "$work/nginx"
echo "making a ${SIZE_MB} MiB file ..." >&2
head -c "$size" /dev/urandom >"$work/www/file.bin"
src="$work/www/file.bin"

port=$(free_port)
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -sfI "http://127.0.0.1:$port/file.bin" >/dev/null 2>&1 && break; sleep 0.1; done
url="http://127.0.0.1:$port/file.bin"

"$BENCH_BIN" serve "$work/storage" "$work/serve.info" 2>/dev/null &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.info" ] && break; sleep 0.1; done
store=$(head -n1 "$work/serve.info")

# One line per measurement: side, client, MB/s, peak MiB, CPU s/GiB, output.
results="$work/results.tsv"
: >"$results"
# measure NAME SIDE CHECKFILE COMMAND...: runs it under /usr/bin/time and keeps its figures.
measure() {
  local name=$1 side=$2 check=$3
  shift 3
  sync
  if ! QT_LOGGING_RULES='*.debug=false;*.warning=false' /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" \
        >"$work/cmd.out" 2>"$work/cmd.err"; then
    echo "$name failed:" >&2
    cat "$work/cmd.out" "$work/cmd.err" >&2
    printf '%s\t%s\t-\t-\t-\tFAILED\n' "$side" "$name" >>"$results"
    rm -f "$check"
    return
  fi
  local verdict="identical"
  cmp -s "$src" "$check" || verdict="DIFFERS"
  read -r elapsed user sys rss <"$work/time.txt"
  python3 - "$size" "$elapsed" "$user" "$sys" "$rss" "$side" "$name" "$verdict" >>"$results" <<'PY'
import sys
size, elapsed, user, sys_, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
side, name, verdict = sys.argv[6], sys.argv[7], sys.argv[8]
mbs = size / 1e6 / max(elapsed, 1e-3)
cpu = (user + sys_) / (size / 2**30)
print(f"{side}\t{name}\t{mbs:.1f}\t{rss/1024:.1f}\t{cpu:.2f}\t{verdict}")
PY
  rm -f "$check"
}

for run in $(seq "$RUNS"); do
  if [ "${SKIP_DOWNLOAD:-0}" != 1 ]; then
    echo "downloading ($run/$RUNS) ..." >&2
    measure "segmented HTTPDownload" download "$work/out/seg.bin" "$BENCH_BIN" download "$url" "$work/out/seg.bin" "$size"
    measure "aria2c -x6 -s6 -k5M" download "$work/out/aria.bin" \
      aria2c -q -x6 -s6 -k5M --allow-overwrite=true -d "$work/out" -o aria.bin "$url"
    measure "curl" download "$work/out/curl.bin" curl -sS -o "$work/out/curl.bin" "$url"
  fi
  if [ "${SKIP_UPLOAD:-0}" != 1 ]; then
    echo "uploading ($run/$RUNS) ..." >&2
    measure "chunked HTTPUpload" upload "$work/storage/up-chunked.bin" "$BENCH_BIN" upload "$src" "$store/storage/up-chunked.bin"
    measure "curl -T" upload "$work/storage/up-curl.bin" curl -sS -H 'Expect:' -T "$src" "$store/storage/up-curl.bin"
  fi
done

echo
python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    side, name, mbs, rss, cpu, verdict = line.rstrip("\n").split("\t")
    rows.setdefault((side, name), []).append((mbs, rss, cpu, verdict))
def median(values):
    numbers = [float(v) for v in values if v != "-"]
    return statistics.median(numbers) if numbers else None
def cell(value, digits):
    return "-" if value is None else f"{value:.{digits}f}"
print(f"{'side':<10} {'client':<28} {'MB/s':>10} {'peak MiB':>12} {'CPU s/GiB':>12} {'runs':>5} output")
for (side, name), samples in rows.items():
    mbs, rss, cpu, verdicts = zip(*samples)
    failed = verdicts.count("FAILED") + verdicts.count("DIFFERS")
    verdict = "identical" if not failed else f"{failed} FAILED/DIFFERS"
    print(f"{side:<10} {name:<28} {cell(median(mbs), 1):>10} {cell(median(rss), 1):>12} {cell(median(cpu), 2):>12}"
          f" {len(samples):>5} {verdict}")
PY
