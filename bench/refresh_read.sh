#!/usr/bin/env bash
# A quick measurement of the refresh and the record readers at 10,000
# packages, for one or two builds of cvpm side by side (before and after a
# change), without the full benchmark's Release build and hyperfine:
#
#   bench/refresh_read.sh CVPM_SERVER CVPM_REPO CVPM [CVPM_OTHER ...]
#
# Each figure is one warm-up then N runs (RUNS, default 9) under
# /usr/bin/time; it prints the median and range of wall time and of CPU time
# (user + system, 10 ms resolution), the steadier of the two on a shared
# machine. Floors: one conditional curl of the index answered 304, and cat of
# every record file. Everything lives in a throw-away folder.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,12p' "$0"; exit 2; }
server="$1"; repo_tool="$2"; shift 2
runs="${RUNS:-9}"
# shellcheck source=bench/scratch_server.sh
source "$(dirname "$0")/scratch_server.sh" refresh

median() {  # LABEL COMMAND...
  local label="$1"; shift
  "$@" >/dev/null 2>&1 || true
  local w=() c=()
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>&1 || true
    read -r e u s < "$work/t"
    w+=("$(echo "$e*1000/1" | bc)"); c+=("$(echo "($u+$s)*1000/1" | bc)")
  done
  local ws cs; mapfile -t ws < <(printf '%s\n' "${w[@]}" | sort -n); mapfile -t cs < <(printf '%s\n' "${c[@]}" | sort -n)
  printf '%-34s wall %5s ms (%s-%s)  cpu %5s ms (%s-%s)  n=%s\n' "$label" "${ws[$((runs/2))]}" "${ws[0]}" \
    "${ws[$((runs-1))]}" "${cs[$((runs/2))]}" "${cs[0]}" "${cs[$((runs-1))]}" "$runs"
}

"$repo_tool" synth "$work/repo" --packages 10000 --closure 19 --files 5 --file-size 10000 --seed 1 >/dev/null
serve_scratch_repository "$server" "$work/repo"

k=0
for cvpm in "$@"; do
  k=$((k+1)); h="$work/home-$k"; mkdir -p "$h/config"
  run="XDG_CONFIG_HOME=$h/config XDG_DATA_HOME=$h/data $cvpm"
  bash -c "$run config set server $url" >/dev/null 2>&1
  echo "== $cvpm"
  /usr/bin/time -f "update, first: %e s wall, %U s user, %S s system (one run)" bash -c "$run update >/dev/null 2>&1"
  median "update, again (unchanged)" bash -c "$run update"
  median "list" bash -c "$run list"
  median "info (last package)" bash -c "$run info blas-solver-10000"
done
data="$work/home-$k/data/cvpm/data"  # the last build's, which may keep a validator
etag="$( (sed -n 's/^etag //p' "$data/available.validator" 2>/dev/null || true) | tr -d '\r')"
median "floor: conditional curl (304)" curl -s -o /dev/null -H "If-None-Match: ${etag:-\"none\"}" "${url}package/index.json"
median "floor: cat of every record" bash -c "cat $data/[0-9]*.json >/dev/null"
