#!/usr/bin/env bash
# Speed and memory of the S3 multipart upload against curl, on loopback only: one file goes to
# the stand-in's S3 routes in parts, INFLIGHT at a time,
#   through the engine (register, signed part URLs, part PUTs streamed from disk, completion), and
#   through INFLIGHT parallel curl PUTs of the same parts (split beforehand, not timed) to URLs
#   signed by the same routes.
# Prints MB/s over the part uploads, peak resident memory and CPU seconds per GiB side by side.
#   BENCH_BIN  the bench program (default: build/bench/bench_s3)
#   SIZE_MB    file size in MiB (default 1024)
#   PART_SIZE  bytes per part (default 50000000; the routes' part size)
#   INFLIGHT   parts in flight (default 6)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
BENCH_BIN=${BENCH_BIN:-$here/../build/bench/bench_s3}
SIZE_MB=${SIZE_MB:-1024}
PART_SIZE=${PART_SIZE:-50000000}
INFLIGHT=${INFLIGHT:-6}
size=$((SIZE_MB * 1048576))

for tool in curl /usr/bin/time python3 split xargs; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$BENCH_BIN" ] || { echo "missing bench program: $BENCH_BIN (build first)" >&2; exit 1; }
[ "$PART_SIZE" = 50000000 ] || { echo "the routes serve 50000000-byte parts" >&2; exit 1; }

work=$(mktemp -d /tmp/s3_upload.XXXXXX)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/storage" "$work/parts" "$work/heads"
echo "making a ${SIZE_MB} MiB file ..." >&2
head -c "$size" /dev/urandom >"$work/file.bin"
src="$work/file.bin"

"$BENCH_BIN" serve "$work/storage" "$work/serve.info" 2>/dev/null &
serve_pid=$!
for _ in $(seq 100); do [ -s "$work/serve.info" ] && break; sleep 0.1; done
mt=$(head -n1 "$work/serve.info")

# The assembled object of an upload id in the routes' folder.
object_of() { echo "$work/storage/$(printf %s "$1" | python3 -c 'import sys; print(sys.stdin.buffer.read().hex())')/object"; }

rows=()
# row NAME SECONDS TIMEFILE CHECKFILE: one table row from a part-upload time and /usr/bin/time figures.
row() {
  local name=$1 seconds=$2 timefile=$3 check=$4 verdict="identical"
  cmp -s "$src" "$check" || verdict="DIFFERS"
  read -r _elapsed user sys rss <"$timefile"
  rows+=("$(python3 - "$size" "$seconds" "$user" "$sys" "$rss" "$name" "$verdict" <<'PY'
import sys
size, seconds, user, sys_, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
name, verdict = sys.argv[6], sys.argv[7]
print(f"{name:<34} {size / 1e6 / max(seconds, 1e-3):10.1f} {rss / 1024:12.1f} {(user + sys_) / (size / 2**30):12.2f} {verdict}")
PY
)")
  rm -f "$check"
}

echo "S3 upload through the engine ..." >&2
sync
QT_LOGGING_RULES='*.debug=false;*.warning=false' /usr/bin/time -f '%e %U %S %M' -o "$work/time-engine.txt" \
  "$BENCH_BIN" upload "$src" "$mt" "$INFLIGHT" >"$work/engine.out" 2>"$work/engine.err" || true
if read -r verdict part_seconds _total file_id <"$work/engine.out" && [ "$verdict" = ok ]; then
  row "HTTPS3Upload x$INFLIGHT" "$part_seconds" "$work/time-engine.txt" "$(object_of "$file_id")"
else
  cat "$work/engine.out" "$work/engine.err" >&2
  rows+=("$(printf '%-34s %10s %12s %12s %s' "HTTPS3Upload x$INFLIGHT" - - - FAILED)")
fi

echo "curl PUTs ..." >&2
# Registration and every part's signed URL from the same routes, outside the timing.
reg=$(curl -sS -X POST -H 'Content-Type: application/json' \
  --data "{\"name\":\"file.bin\",\"size\":$size,\"path\":\"\",\"transferId\":\"bench\",\"bucketId\":\"bench-bucket\",\"saveFileIdToDb\":true,\"limit\":$INFLIGHT}" \
  "$mt/v2/transfers/s3/files/upload")
read -r curl_id parts < <(python3 -c 'import json,sys; a=json.loads(sys.argv[1]); print(a["fileId"], a["parts"])' "$reg")
numbers=$(seq -s, 1 "$parts")
curl -sS "$mt/v2/transfers/s3/files/upload/$curl_id?partNumbers=$numbers" >"$work/urls.json"
(cd "$work/parts" && split -b "$PART_SIZE" -d -a 4 "$src" part.)
python3 - "$work/urls.json" "$work/parts" >"$work/jobs.txt" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1]))["urlList"]:
    print(f'{sys.argv[2]}/part.{entry["part"] - 1:04d} {entry["part"]} {entry["url"]}')
PY
sync
/usr/bin/time -f '%e %U %S %M' -o "$work/time-curl.txt" \
  xargs -P "$INFLIGHT" -L 1 sh -c 'exec curl -sS -f -H "Expect:" -T "$0" -D "'"$work"'/heads/$1" -o /dev/null "$2"' \
  <"$work/jobs.txt"
curl_seconds=$(cut -d' ' -f1 "$work/time-curl.txt")
python3 - "$work/heads" "$parts" >"$work/complete.json" <<'PY'
import json, os, sys
parts = []
for n in range(1, int(sys.argv[2]) + 1):
    for line in open(os.path.join(sys.argv[1], str(n))):
        if line.lower().startswith("etag:"):
            parts.append({"PartNumber": n, "ETag": line.split(":", 1)[1].strip().strip('"')})
print(json.dumps({"partList": parts}))
PY
curl -sS -f -X PUT -H 'Content-Type: application/json' --data @"$work/complete.json" \
  "$mt/v2/transfers/s3/files/upload/$curl_id" >/dev/null
row "curl -T x$INFLIGHT (per process peak)" "$curl_seconds" "$work/time-curl.txt" "$(object_of "$curl_id")"

echo
printf '%-34s %10s %12s %12s %s\n' "client (${SIZE_MB} MiB, ${PART_SIZE}-byte parts)" "MB/s" "peak MiB" "CPU s/GiB" "object"
for r in "${rows[@]}"; do echo "$r"; done
