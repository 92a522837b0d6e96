#!/usr/bin/env bash
# Load test of a deployed repository, on loopback only: nginx configured from
# deploy/nginx.conf serving a 10,000-package repository, with cvpm-server
# --auth-only guarding the restricted archive, and cvpm-server alone for
# comparison.
#
#   bench/load.sh
#
# Server side: wrk (Debian package wrk) for the index (gzip asked), a public
# archive and a restricted archive (each request with a fresh salted account
# query, as clients send), CVPM_LOAD_SECONDS each (default 10), 2 threads, 12
# connections. End to end: CVPM_LOAD_INSTALLS (default 200) real `cvpm
# install` runs of a 5-package closure that includes the restricted archive,
# 3 at a time, each in its own home. Prints a Markdown table. Bounded: about
# two minutes on 2 cores after the build. Not part of CI.
#
# cvpm-server takes at most 16 connections from one client address, and here
# every client is 127.0.0.1: a connection beyond that is refused, which would
# count as the server's error. So the load stays below it, with room for
# connections of the previous row that are still closing: 12 wrk connections,
# and 3 installs at a time, each of which opens up to 4 downloads at once.
# nginx gets the same load, so that the rows compare.
#
# Environment: CVPM_BENCH_BUILD (build folder, default build-bench, shared
# with bench/run.sh), CVPM_BENCH_KEEP=1 (keep the work folder).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BENCH_BUILD:-$here/build-bench}"
seconds="${CVPM_LOAD_SECONDS:-10}"
installs="${CVPM_LOAD_INSTALLS:-200}"
# See above: within cvpm-server's 16 connections per client address.
connections=12
parallel=3
python=/usr/bin/python3

for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: apt-get install -y nginx-light wrk curl" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

# A build folder that is already configured is used as it is.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target cvpm cvpm-server cvpm-repo -j"$(nproc)" >/dev/null
cvpm="$build/bin/cvpm"
server="$build/bin/cvpm-server"
repo_tool="$build/bin/cvpm-repo"

work="$(mktemp -d "${TMPDIR:-/tmp}/cvpm-load.XXXXXX")"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${CVPM_BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- the repository: 10,000 packages; closure-root needs 4 others, the last
# of which is restricted.
repo="$work/repo"
"$repo_tool" synth "$repo" --packages 10000 --closure 4 --files 5 --file-size 262144 --seed 1
read -r public_url restricted_url < <("$python" - "$repo" <<'PY'
import json, sys
repo = sys.argv[1]
index = json.load(open(f"{repo}/public/package/index.json"))
url = {r["name"]: r["url"] for r in index}
json.dump([url["closure-dep-4"]], open(f"{repo}/restricted.json", "w"))
print(url["closure-dep-1"], url["closure-dep-4"])
PY
)

# Started from this shell (not a command substitution), so that the cleanup
# knows their ids.
start_cvpm_server() {  # OUT ARGS...
  local out="$1"; shift
  "$server" "$@" --port 0 --remember-logins 2000000 >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
  [ -s "$out" ] || { echo "cvpm-server did not start" >&2; cat "$out.err" >&2; exit 1; }
}
start_cvpm_server "$work/auth.out" --auth-only --root "$repo"
start_cvpm_server "$work/plain.out" --root "$repo"
auth_port="$(head -1 "$work/auth.out")"
plain_port="$(head -1 "$work/plain.out")"

nginx_port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx"
sed -e "s#@PORT@#$nginx_port#" -e "s#@PUBLISHED@#$repo/public#" -e "s#@AUTH@#127.0.0.1:$auth_port#" \
    -e "s#@RUNTIME@#$work/nginx#" "$here/deploy/nginx.conf" > "$work/nginx/nginx.conf"
globals="daemon off;"
[ "$(id -u)" -eq 0 ] && globals="$globals user root;"
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g "$globals" &
pids+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/package/index.json" && break; sleep 0.1; done

# --- server side -----------------------------------------------------------------
# Fresh account queries for the restricted archive: a salt is accepted once.
queries() {  # FILE COUNT
  "$python" - "$1" "$2" "$restricted_url" <<'PY'
import hashlib, sys, random
out, count, url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
email, password = "bench@example.com", "bench"
digest = hashlib.md5((email + password).encode()).hexdigest()
rng = random.Random()
with open(out, "w") as f:
    for _ in range(count):
        salt = "".join(chr(97 + rng.randrange(25)) for _ in range(10))
        salted = hashlib.md5((digest + salt).encode()).hexdigest()
        f.write(f"/{url}?username={email}&password={salted}&salt={salt}\n")
PY
}
rows=()
measure() {  # LABEL URL [QUERY_FILE] [HEADER]
  local env=(WRK_THREADS=2)
  [ -n "${3:-}" ] && env+=(WRK_QUERIES="$3")
  local hdr=()
  [ -n "${4:-}" ] && hdr=(-H "$4")
  local line
  line="$(env "${env[@]}" wrk -t2 -c"$connections" -d"${seconds}s" "${hdr[@]}" -s "$here/bench/load.lua" "$2" | grep '^RESULT')"
  rows+=("$1|$line")
}
for target in nginx cvpm-server; do
  port=$([ "$target" = nginx ] && echo "$nginx_port" || echo "$plain_port")
  base="http://127.0.0.1:$port"
  measure "$target: index (gzip asked)" "$base/package/index.json" "" "Accept-Encoding: gzip"
  measure "$target: public archive" "$base/$public_url?"
  queries "$work/q-$target.txt" $(( seconds * 40000 ))
  measure "$target: restricted archive" "$base/" "$work/q-$target.txt"
done

# --- end to end ------------------------------------------------------------------
# One catalogue refresh, copied into every home, so that only installs are timed.
seed="$work/seed"
mkdir -p "$seed/config"
XDG_CONFIG_HOME="$seed/config" XDG_DATA_HOME="$seed/data" "$cvpm" config set server "http://127.0.0.1:$nginx_port/" >/dev/null
XDG_CONFIG_HOME="$seed/config" XDG_DATA_HOME="$seed/data" "$cvpm" update >/dev/null
end_to_end() {  # KEY LABEL BASE_URL
  local homes="$work/homes-$1"
  mkdir -p "$homes"
  for i in $(seq "$installs"); do
    mkdir -p "$homes/$i"
    # Hard links: the client replaces its files whole (rename), never
    # writes through them, so the homes stay independent.
    cp -a "$seed/config" "$homes/$i/"
    cp -al "$seed/data" "$homes/$i/"
    rm -f "$homes/$i/data/cvpm/data/database.lock"  # a lock of its own
    XDG_CONFIG_HOME="$homes/$i/config" XDG_DATA_HOME="$homes/$i/data" "$cvpm" config set server "$3" >/dev/null
    echo bench | XDG_CONFIG_HOME="$homes/$i/config" XDG_DATA_HOME="$homes/$i/data" \
      "$cvpm" login --email bench@example.com --password-stdin --no-check >/dev/null
  done
  # The homes' writes reach the disk before the clock starts: the installs
  # flush their own files, and would otherwise wait behind these.
  sync
  local start end
  start=$(date +%s%N)
  seq "$installs" | xargs -P "$parallel" -I{} bash -c '
    s=$(date +%s%N)
    XDG_CONFIG_HOME="$0/{}/config" XDG_DATA_HOME="$0/{}/data" "$1" install closure-root >"$0/{}.log" 2>&1
    rc=$?
    echo "$(( ($(date +%s%N) - s) / 1000000 )) $rc"' "$homes" "$cvpm" > "$homes.times"
  end=$(date +%s%N)
  rows+=("$2|$("$python" - "$homes.times" $(( (end - start) / 1000000 )) <<'PY'
import sys
lines = [l.split() for l in open(sys.argv[1]) if l.strip()]
ms = sorted(int(a) for a, _ in lines)
errors = sum(1 for _, rc in lines if rc != "0")
wall = int(sys.argv[2]) / 1000
pick = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))]
print(f"RESULT requests={len(ms)} seconds={wall:.3f} p50_ms={pick(0.5):.2f} p99_ms={pick(0.99):.2f} errors={errors}")
PY
)")
}
end_to_end nginx "nginx: $installs installs, $parallel at a time" "http://127.0.0.1:$nginx_port/"
end_to_end cvpm-server "cvpm-server: $installs installs, $parallel at a time" "http://127.0.0.1:$plain_port/"

echo
echo "| What | Requests | Per second | 50th percentile | 99th percentile | Errors |"
echo "|---|---:|---:|---:|---:|---:|"
for r in "${rows[@]}"; do
  label="${r%%|*}"; line="${r#*|}"
  eval "$(echo "$line" | sed 's/^RESULT //')"
  printf '| %s | %d | %s | %.1f ms | %.1f ms | %d |\n' "$label" "$requests" \
    "$(awk -v n="$requests" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')" "$p50_ms" "$p99_ms" "$errors"
done
