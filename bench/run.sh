#!/usr/bin/env bash
# The benchmark: the command-line client at catalogues of 1,000 and 10,000
# packages, timed side by side with the floor (standard tools doing the same
# work in one shell command) and with pip installing an equivalent closure of
# wheels, all in one run. Writes BENCHMARKS.md at the top of the tree.
#
#   bench/run.sh [--runs N]
#
# Steps: installs what it needs (Debian packages, as root), builds cvpm,
# cvpm-server and cvpm-repo in Release in their own build folder, generates
# the repositories, serves them on 127.0.0.1, prepares one throw-away home per
# situation (settings, packages and temporary files never touch yours), times
# everything with hyperfine, measures peak memory with /usr/bin/time -v and
# writes the report. About 10 minutes on 2 cores from a fresh checkout (the
# figures that wait for disk flushes take longer on a busy disk).
#
# Environment: CVPM_BENCH_BUILD (build folder, default build-bench),
# CVPM_BENCH_KEEP=1 (keep the work folder with the raw hyperfine results),
# CVPM_BENCH_OUT (report path, default BENCHMARKS.md at the top of the tree).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BENCH_BUILD:-$here/build-bench}"
report="${CVPM_BENCH_OUT:-$here/BENCHMARKS.md}"
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="${2:-}"; shift $(( $# > 1 ? 2 : 1 )) ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "usage: bench/run.sh [--runs N]" >&2; exit 2 ;;
  esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "bench/run.sh: --runs takes a whole number of at least 1" >&2; exit 2; }
# The first update at 10,000 packages writes every record file; it gets fewer runs.
slow_runs=$(( runs > 3 ? 3 : runs ))
# hyperfine refuses a --min-runs above --max-runs: with --runs 1 or 2 the
# minimums below come down to the runs asked for.
at_least() { echo $(( runs < $1 ? runs : $1 )); }

started=$(date +%s)
say() { printf '\n== %s (%ds)\n' "$*" $(( $(date +%s) - started )); }

# --- what the benchmark needs --------------------------------------------------
say "dependencies"
"$here/scripts/deps.sh"
bench_packages=(hyperfine time curl libarchive-tools python3 python3-venv python3-pip nginx-light)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Debian's own interpreter: its venv module carries pip's wheel, so a virtual
# environment with pip is made without any network.
python=/usr/bin/python3

say "build (Release, $build)"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCVPM_BUILD_GUI=ON >/dev/null
cmake --build "$build" --target cvpm cvpm-gui cvpm-server cvpm-repo -j"$(nproc)" >/dev/null
cvpm="$build/bin/cvpm"
server="$build/bin/cvpm-server"
repo_tool="$build/bin/cvpm-repo"
for f in "$cvpm" "$server" "$repo_tool"; do [ -x "$f" ] || { echo "not built: $f" >&2; exit 1; }; done

# --- a throw-away work folder ---------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/cvpm-bench.XXXXXX")"
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/results"
results="$work/results"
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${CVPM_BENCH_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- repositories -----------------------------------------------------------------
# Both catalogues come from the same seed, so their closure and large archives
# are byte for byte the same: only the catalogue's size differs.
say "repositories"
catalogues=(1k 10k)
declare -A packages=([1k]=1000 [10k]=10000)
# The same 10,000-package repository is also served as users deploy it: nginx
# from deploy/nginx.conf, with cvpm-server --auth-only answering its
# subrequests. Its rows carry the key 10k-nginx.
sizes=(1k 10k 10k-nginx)
declare -A repo_of=([1k]=1k [10k]=10k [10k-nginx]=10k)
for s in "${catalogues[@]}"; do
  "$repo_tool" synth "$work/repo-$s" --packages "${packages[$s]}" --closure 19 --files 50 \
    --file-size 1048576 --large 3 --large-size 52428800 --seed 1
  # The newer release: the same tree (hard links) with a rewritten index.
  cp -al "$work/repo-$s" "$work/repo-$s-v2"
  "$python" "$here/bench/newer_release.py" "$work/repo-$s-v2"
done
"$python" "$here/bench/make_wheels.py" "$work/repo-10k"
mapfile -t closure_names < "$work/repo-10k/public/wheels/names.txt"

say "servers"
declare -A url
start_server() {  # KEY ROOT
  local out="$work/server-$1.out"
  "$server" --root "$2" --port 0 >"$out" 2>"$work/server-$1.err" &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
  local port
  port="$(head -1 "$out")"
  [ -n "$port" ] || { echo "cvpm-server did not start for $2" >&2; cat "$work/server-$1.err" >&2; exit 1; }
  url[$1]="http://127.0.0.1:$port/"
}
for s in "${catalogues[@]}"; do
  start_server "$s" "$work/repo-$s"
  start_server "$s-v2" "$work/repo-$s-v2"
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
start_nginx() {  # KEY ROOT: nginx on ROOT/public, its own auth-only cvpm-server
  local out="$work/auth-$1.out" runtime="$work/nginx-$1"
  "$server" --auth-only --root "$2" --port 0 >"$out" 2>"$work/auth-$1.err" &
  server_pids+=($!)
  for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.1; done
  local auth_port nginx_port
  auth_port="$(head -1 "$out")"
  nginx_port="$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  mkdir -p "$runtime"
  sed -e "s#@PORT@#$nginx_port#" -e "s#@PUBLISHED@#$2/public#" -e "s#@AUTH@#127.0.0.1:$auth_port#" \
      -e "s#@RUNTIME@#$runtime#" "$here/deploy/nginx.conf" > "$runtime/nginx.conf"
  # A root run keeps the workers as root: "nobody" cannot read the work folder.
  local globals="daemon off;"
  [ "$(id -u)" -eq 0 ] && globals+=" user root;"
  "$nginx_bin" -p "$runtime" -c "$runtime/nginx.conf" -e "$runtime/error.log" -g "$globals" &
  server_pids+=($!)
  url[$1]="http://127.0.0.1:$nginx_port/"
  for _ in $(seq 100); do curl -sf -o /dev/null "${url[$1]}package/index.json" && return; sleep 0.1; done
  echo "nginx did not start for $2" >&2; cat "$runtime/error.log" >&2; exit 1
}
start_nginx 10k-nginx "$work/repo-10k"
start_nginx 10k-nginx-v2 "$work/repo-10k-v2"

# --- homes and the states they start from ------------------------------------------
# A home is a settings folder and a data folder; a state is a copy of a data
# folder that a prepare step puts back before each timed run.
run_in() {  # HOME cvpm ARGS...
  local h="$1"; shift
  XDG_CONFIG_HOME="$h/config" XDG_DATA_HOME="$h/data" "$cvpm" "$@"
}
in_home() { echo "XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data $cvpm"; }
restore() { echo "rm -rf $1/data && cp -a $2 $1/data && sync"; }
# Moves a folder out of the way instead of deleting it. ext4 skips inodes
# freed in the last seconds when it allocates new ones, so files created just
# after 10,000 were deleted cost several times more (the kernel profile shows
# recently_deleted); a user's first refresh never starts that way.
set_aside() { echo "mkdir -p $work/trash && { mv $1 \$(mktemp -d -p $work/trash)/ 2>/dev/null || true; } && sync"; }

# Peak memory: /usr/bin/time -v around one more run of a command, after its
# prepare step; the command's own process tree, not the shell's, is measured.
rss="$results/peak_rss.tsv"
: > "$rss"
peak() {  # NAME PREPARE COMMAND
  bash -c "$2" >/dev/null
  if ! /usr/bin/time -v -o "$work/time.txt" bash -c "$3" >>"$work/setup.log" 2>&1; then
    echo "failed: $3" >&2; tail -20 "$work/setup.log" >&2; exit 1
  fi
  printf '%s\t%s\n' "$1" "$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")" >> "$rss"
}

say "states"
declare -A last_name
for s in "${sizes[@]}"; do
  h="$work/home-$s"; hv2="$work/home-$s-v2"; ro="$work/home-$s-ro"
  mkdir -p "$h/config" "$hv2/config" "$ro/config"
  run_in "$h" config set server "${url[$s]}"
  run_in "$ro" config set server "${url[$s]}"
  # The first update and the install are measured for peak memory here, as
  # they run anyway (the first update at 10,000 packages is the slowest step).
  peak "cvpm:update:$s" "true" "$(in_home "$h") update"
  cp -a "$h/data" "$work/state-$s-updated"
  peak "cvpm:install:$s" "true" "$(in_home "$h") install closure-root"
  cp -a "$h/data" "$work/state-$s-installed"
  # (Setting the server already made each home's data folder.)
  rm -rf "$ro/data"
  cp -a "$h/data" "$ro/data"
  # The upgradable home installs the closure itself: the lists of installed
  # files name absolute paths, so a data folder copied from another home
  # would name that home's files, and every file here would read as one of
  # the user's own, which an upgrade refuses to replace.
  run_in "$hv2" config set server "${url[$s]}"
  { run_in "$hv2" update && run_in "$hv2" install closure-root &&
    run_in "$hv2" config set server "${url[$s-v2]}" && run_in "$hv2" update; } >>"$work/setup.log" 2>&1
  cp -a "$hv2/data" "$work/state-$s-upgradable"
  # Each state must hold what its commands work on.
  for st in installed upgradable; do
    [ "$(wc -l < "$work/state-$s-$st/cvpm/data/installed.csv")" -eq 20 ] ||
      { echo "state $st at $s does not hold the 20 installed packages" >&2; exit 1; }
  done
  [ "$(run_in "$hv2" upgrade --dry-run | grep -c '^Would upgrade')" -eq 20 ] ||
    { echo "the newer release at $s is not seen as 20 upgrades" >&2; exit 1; }
  # info looks up the catalogue's last package, the farthest name from the start.
  last_name[$s]="$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[-1]["name"])' \
                   "$work/repo-${repo_of[$s]}/public/package/index.json")"
done

# The floor's inputs: the same record files as one tar (what the first update
# writes), and the closure's archive URLs.
declare -A records_tar archive_urls large_url
for s in "${sizes[@]}"; do
  d="$work/state-$s-updated/cvpm/data"
  records_tar[$s]="$work/records-$s.tar"
  (cd "$d" && ls | grep -E '^([0-9]+\.json|available\.csv)$' > "$work/records-$s.txt" &&
     bsdtar -cf "${records_tar[$s]}" -T "$work/records-$s.txt")
  list=""
  for n in "${closure_names[@]}"; do
    rel="$("$python" -c 'import json,sys; print(next(r["url"] for r in json.load(open(sys.argv[1])) if r["name"]==sys.argv[2]))' \
           "$work/repo-${repo_of[$s]}/public/package/index.json" "$n")"
    list+=" ${url[$s]}$rel"
  done
  archive_urls[$s]="$list"
  large_url[$s]="${url[$s]}$("$python" -c 'import json,sys; print(next(r["url"] for r in json.load(open(sys.argv[1])) if r["name"]=="large-1"))' \
                 "$work/repo-${repo_of[$s]}/public/package/index.json")"
done
floor="$work/floor"
mkdir -p "$floor"
fetch_extract() {  # DIR URLS: download every archive with one curl, then extract each
  echo "mkdir -p $1/dl $1/x && curl -sf --output-dir $1/dl --remote-name-all $2 && for z in $1/dl/*.zip; do bsdtar -xf \$z -C $1/x; done"
}
# The extracted closure, for the upgrade and remove floors to start from.
bash -c "$(fetch_extract "$floor/tree" "${archive_urls[10k]}")"
rm -rf "$floor/tree/dl"

# The peer: a fresh virtual environment (copied from a pristine one at the same
# path, so it is byte for byte what `python3 -m venv` makes), and one with the
# closure installed for the upgrade and remove runs.
peer="$work/peer"
mkdir -p "$peer"
"$python" -m venv "$peer/venv"
cp -a "$peer/venv" "$peer/venv-clean"
pip_flags="-q --no-cache-dir --disable-pip-version-check --no-index"
pip_install="$peer/venv/bin/pip install $pip_flags --find-links ${url[10k]}wheels/v1.html closure-root"
pip_upgrade="$peer/venv/bin/pip install $pip_flags --find-links ${url[10k]}wheels/v2.html -U --upgrade-strategy eager closure-root"
pip_remove="$peer/venv/bin/pip uninstall -q -y ${closure_names[*]}"
bash -c "$pip_install"
cp -a "$peer/venv" "$peer/venv-v1"
venv_clean="rm -rf $peer/venv && cp -a $peer/venv-clean $peer/venv && sync"
venv_v1="rm -rf $peer/venv && cp -a $peer/venv-v1 $peer/venv && sync"
remove_all() {  # HOME: one cvpm remove per package of the closure
  echo "for n in ${closure_names[*]}; do $(in_home "$1") remove \$n; done"
}
remove_at_once() {  # HOME: one cvpm remove of the whole closure
  echo "$(in_home "$1") remove ${closure_names[*]}"
}

# --- timings -------------------------------------------------------------------
# bench GROUP "HYPERFINE RUN OPTIONS"  NAME PREPARE COMMAND  [NAME PREPARE COMMAND ...]
bench() {
  local group="$1" counts="$2"; shift 2
  local args=()
  while [ $# -gt 0 ]; do args+=(-n "$1" --prepare "$2" "$3"); shift 3; done
  say "timing: $group"
  # shellcheck disable=SC2086
  hyperfine --shell=bash --style basic $counts \
    --export-json "$results/$group.json" "${args[@]}"
}
fixed="--warmup 1 --runs $runs"
# Commands that change the package folder can take many seconds while every
# package is flushed on its own; they run at least 3 times, more when fast.
adaptive="--warmup 1 --min-runs $(at_least 3) --max-runs $runs"

cmds=()
for s in "${sizes[@]}"; do
  h="$work/home-$s"
  cmds+=("cvpm:update:$s" "$(set_aside "$h/data")" "$(in_home "$h") update")
  cmds+=("floor:update:$s" "$(set_aside "$floor/upd") && mkdir -p $floor/upd"
         "curl -sf -o $floor/upd/index.json ${url[$s]}package/index.json && bsdtar -xf ${records_tar[$s]} -C $floor/upd")
  cmds+=("floor:update-flushed:$s" "$(set_aside "$floor/upd") && mkdir -p $floor/upd"
         "curl -sf -o $floor/upd/index.json ${url[$s]}package/index.json && bsdtar -xf ${records_tar[$s]} -C $floor/upd && sync -f $floor/upd")
done
# Each run starts from an empty package folder, so a warm-up adds nothing; a
# command that takes many seconds (the first update of a large catalogue while
# every record file is flushed on its own) gets at least 2 runs.
bench update "--min-runs $(at_least 2) --max-runs $runs" "${cmds[@]}"

cmds=()
for s in "${sizes[@]}"; do
  ro="$work/home-$s-ro"; d="$ro/data/cvpm/data"
  cmds+=("cvpm:update-again:$s" "true" "$(in_home "$ro") update")
  # The floor of an unchanged catalogue is one conditional request, answered
  # 304 from the validator a first request saved.
  curl -sf -o /dev/null --etag-save "$work/etag-$s" "${url[$s]}package/index.json"
  cmds+=("floor:update-again:$s" "true" "curl -sf -o /dev/null --etag-compare $work/etag-$s ${url[$s]}package/index.json")
  [ "$s" = "${repo_of[$s]}" ] || continue  # reading records does not depend on the server
  cmds+=("cvpm:list:$s" "true" "$(in_home "$ro") list")
  cmds+=("cvpm:info:$s" "true" "$(in_home "$ro") info ${last_name[$s]}")
  cmds+=("floor:read-records:$s" "true" "cat $d/[0-9]*.json >/dev/null")
done
bench read "$fixed" "${cmds[@]}"

cmds=()
for s in "${sizes[@]}"; do
  h="$work/home-$s"
  cmds+=("cvpm:install:$s" "$(restore "$h" "$work/state-$s-updated")" "$(in_home "$h") install closure-root")
  cmds+=("floor:install:$s" "rm -rf $floor/inst && sync" "$(fetch_extract "$floor/inst" "${archive_urls[$s]}")")
done
cmds+=("pip:install:10k" "$venv_clean" "$pip_install")
bench install "$adaptive" "${cmds[@]}"

cmds=()
for s in "${sizes[@]}"; do
  hv2="$work/home-$s-v2"
  cmds+=("cvpm:upgrade:$s" "$(restore "$hv2" "$work/state-$s-upgradable")" "$(in_home "$hv2") upgrade")
  cmds+=("floor:upgrade:$s" "rm -rf $floor/upg && cp -a $floor/tree $floor/upg && sync"
         "rm -rf $floor/upg/x && $(fetch_extract "$floor/upg" "${archive_urls[$s]}")")
done
cmds+=("pip:upgrade:10k" "$venv_v1" "$pip_upgrade")
bench upgrade "$adaptive" "${cmds[@]}"

cmds=()
for s in "${sizes[@]}"; do
  h="$work/home-$s"
  [ "$s" = "${repo_of[$s]}" ] || continue  # a removal does not ask the server
  cmds+=("cvpm:remove:$s" "$(restore "$h" "$work/state-$s-installed")" "$(remove_all "$h")")
  cmds+=("cvpm:remove-one:$s" "$(restore "$h" "$work/state-$s-installed")" "$(remove_at_once "$h")")
  cmds+=("floor:remove:$s" "rm -rf $floor/upg && cp -a $floor/tree $floor/upg && sync" "rm -rf $floor/upg/x")
  cmds+=("floor:remove-flushed:$s" "rm -rf $floor/upg && cp -a $floor/tree $floor/upg && sync"
         "rm -rf $floor/upg/x && sync -f $floor/upg")
done
cmds+=("pip:remove:10k" "$venv_v1" "$pip_remove")
bench remove "$adaptive" "${cmds[@]}"

cmds=()
for s in 10k 10k-nginx; do
  h="$work/home-$s"
  cmds+=("cvpm:install-large:$s" "$(restore "$h" "$work/state-$s-updated")" "$(in_home "$h") install large-1")
  cmds+=("floor:install-large:$s" "rm -rf $floor/big && sync" "$(fetch_extract "$floor/big" "${large_url[$s]}")")
  cmds+=("floor:install-large-flushed:$s" "rm -rf $floor/big && sync"
         "$(fetch_extract "$floor/big" "${large_url[$s]}") && sync -f $floor/big")
done
bench large "--warmup 1 --runs $slow_runs" "${cmds[@]}"

# The graphical client's start-up to a filled list at 10,000 packages, held
# against the command line's update and list plus the window's own start
# with a small catalogue (on Xvfb when it is installed).
say "timing: graphical client start-up"
gui_cmd=("$python" "$here/bench/gui_startup.py" "$build" "$work/gui" "$results/gui_startup.tsv" --runs "$runs")
if command -v xvfb-run >/dev/null; then xvfb-run -a -s "-screen 0 1280x1024x24" "${gui_cmd[@]}"
else "${gui_cmd[@]}"; fi

# --- peak memory -------------------------------------------------------------------
say "peak memory"
for s in "${sizes[@]}"; do
  h="$work/home-$s"; hv2="$work/home-$s-v2"; ro="$work/home-$s-ro"
  peak "cvpm:update-again:$s" "true" "$(in_home "$ro") update"
  peak "cvpm:list:$s" "true" "$(in_home "$ro") list"
  peak "cvpm:info:$s" "true" "$(in_home "$ro") info ${last_name[$s]}"
  peak "cvpm:upgrade:$s" "$(restore "$hv2" "$work/state-$s-upgradable")" "$(in_home "$hv2") upgrade"
  [ "$s" = "${repo_of[$s]}" ] || continue
  peak "cvpm:remove:$s" "$(restore "$h" "$work/state-$s-installed")" "$(remove_all "$h")"
  peak "cvpm:remove-one:$s" "$(restore "$h" "$work/state-$s-installed")" "$(remove_at_once "$h")"
done
peak "cvpm:install-large:10k" "$(restore "$work/home-10k" "$work/state-10k-updated")" \
  "$(in_home "$work/home-10k") install large-1"
peak "pip:install:10k" "$venv_clean" "$pip_install"
peak "pip:upgrade:10k" "$venv_v1" "$pip_upgrade"
peak "pip:remove:10k" "$venv_v1" "$pip_remove"

# --- the report --------------------------------------------------------------------
say "report"
{
  echo "cpu=$(lscpu | awk -F': +' '/^Model name/ {print $2; exit}')"
  echo "nproc=$(nproc)"
  echo "memory=$(free -h | awk '/^Mem:/ {print $2}')"
  echo "kernel=$(uname -r)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "filesystem=$(df -T "$work" | awk 'NR==2 {print $2}')"
  echo "virtualisation=$(lscpu | awk -F': +' '/^Hypervisor vendor/ {print $2; exit}')"
  echo "hyperfine=$(hyperfine --version)"
  echo "curl=$(curl --version | head -1 | cut -d' ' -f1-2)"
  echo "nginx=$("$nginx_bin" -v 2>&1 | sed 's/^nginx version: //')"
  echo "bsdtar=$(bsdtar --version | cut -d' ' -f1-2)"
  echo "pip=$("$peer/venv/bin/pip" --version | cut -d' ' -f1-2)"
  echo "runs=$runs"
  echo "slow_runs=$slow_runs"
  echo "elapsed=$(( $(date +%s) - started ))"
} > "$results/machine.txt"
"$python" "$here/bench/report.py" "$results" "$report"
echo "wrote $report"
