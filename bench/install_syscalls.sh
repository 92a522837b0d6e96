#!/usr/bin/env bash
# What an installation asks of the kernel, for one or more builds of cvpm side
# by side (before and after a change):
#
#   bench/install_syscalls.sh CVPM_SERVER CVPM_REPO CVPM [CVPM_OTHER ...]
#
# For each cvpm, in a throw-away home: the path-resolving system calls
# (openat, openat2, newfstatat, statx, mkdirat, renameat, renameat2,
# unlinkat, readlink, symlinkat and the old path forms) of installing a
# closure of 20 packages and 1,020 files, per installed file, with the
# share of glibc's time-zone checks (a stat of /etc/localtime for every
# mktime the zip reader makes) shown apart; then the time of each
# flush (syncfs, fsync, fdatasync) while installing one 50 MB archive, RUNS
# times (default 3). Set CVPM_TEST_NO_OPENAT2=1 to count the component walk.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,15p' "$0"; exit 2; }
server="$1"; repo_tool="$2"; shift 2
runs="${RUNS:-3}"
# shellcheck source=bench/scratch_server.sh
source "$(dirname "$0")/scratch_server.sh" syscalls

"$repo_tool" synth "$work/repo" --packages 1000 --closure 19 --files 50 --file-size 1048576 \
  --large 1 --large-size 52428800 --seed 1 >/dev/null
serve_scratch_repository "$server" "$work/repo"

home() {  # CVPM: a fresh home with the catalogue read, its folder on stdout
  local h; h="$(mktemp -d "$work/home.XXXXXX")"
  mkdir -p "$h/home" "$h/config" "$h/data"
  HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" "$1" config set server "$url" >/dev/null 2>&1
  HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" "$1" update >/dev/null 2>&1
  sync
  echo "$h"
}
in_home() {  # HOME COMMAND...
  local h="$1"; shift
  HOME="$h/home" XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" "$@"
}
calls="openat,openat2,newfstatat,statx,mkdirat,renameat,renameat2,unlinkat,readlink,readlinkat,symlinkat,open,stat,lstat,mkdir,rename,unlink"

for cvpm in "$@"; do
  echo "== $cvpm"
  h="$(home "$cvpm")"
  in_home "$h" strace -f -o "$work/trace" -e trace="$calls" "$cvpm" install closure-root >/dev/null 2>&1
  files=$(find "$h/data/cvpm" -path "$h/data/cvpm/data" -prune -o \( -type f -o -type l \) -print | wc -l)
  total=$(grep -cvE 'resumed>|\+\+\+|---' "$work/trace")
  tz=$(grep -c '"/etc/localtime"' "$work/trace" || true)
  printf 'closure: %d files, %d path calls (%.2f per file); without the %d time-zone checks %d (%.2f per file)\n' \
    "$files" "$total" "$(echo "$total/$files" | bc -l)" "$tz" $((total - tz)) "$(echo "($total-$tz)/$files" | bc -l)"
  rm -rf "$h"
  for _ in $(seq "$runs"); do
    h="$(home "$cvpm")"
    in_home "$h" strace -f -T -e trace=syncfs,fsync,fdatasync -o "$work/flush" "$cvpm" install large-1 >/dev/null 2>&1
    echo "50 MB archive: syncfs $(grep -o 'syncfs(.*<[0-9.]*>' "$work/flush" | sed -E 's/.*<([0-9.]+)>/\1 s/' | paste -sd, -)"
    rm -rf "$h"
  done
done
