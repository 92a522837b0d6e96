#!/usr/bin/env bash
# Builds everything, serves the bundled demo repository on a free loopback
# port, and shows the product working against it with a throw-away settings
# store and package directory: the graphical client when there is a display,
# otherwise a short tour of the command-line client, which ends by building
# and running an installed package's example program.
#
#   scripts/demo.sh           graphical client if a display is available
#   scripts/demo.sh --cli     the command-line tour only
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BUILD_DIR:-$here/build}"
mode="${1:-auto}"

"$here/scripts/deps.sh"
# The same configuration as scripts/test.sh: either one reuses the other's build.
"$here/scripts/configure.sh" "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target cvpm cvpm-server demo_repo \
  $( [ "$mode" != "--cli" ] && grep -q '^CVPM_BUILD_GUI:BOOL=ON' "$build/CMakeCache.txt" && echo cvpm-gui )

# A private home for the demo: your own settings and packages are not touched.
demo_home="$(mktemp -d "${TMPDIR:-/tmp}/cvpm-demo.XXXXXX")"
export XDG_CONFIG_HOME="$demo_home/config" XDG_DATA_HOME="$demo_home/data" TMPDIR="$demo_home/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$TMPDIR"

"$build/bin/cvpm-server" --root "$build/demo-repo" --port 0 >"$demo_home/server.out" 2>"$demo_home/server.err" &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$demo_home"
}
trap cleanup EXIT

port=""
for _ in $(seq 100); do
  port="$(head -n 1 "$demo_home/server.out" 2>/dev/null || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "The demo server did not start:" >&2
  cat "$demo_home/server.err" >&2
  exit 1
fi
url="http://127.0.0.1:$port/"
cvpm="$build/bin/cvpm"
"$cvpm" config set server "$url"
echo "Demo package server: $url (account demo@example.com, password demo)"

gui="$build/bin/cvpm-gui"
if [ "$mode" != "--cli" ] && [ -x "$gui" ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the graphical client; close its window to end the demo."
  "$gui" || true
  exit 0
fi

[ "$mode" != "--cli" ] && echo "No display found: here is the command-line client instead."
step() {
  echo
  echo "\$ cvpm $*"
  "$cvpm" "$@" || echo "(exit status $?)"
}
step update
step list
step install matrixkit --dry-run
step install matrixkit
step info matrixkit
step flags matrixkit
step list --installed
step install plotline
step install plotline-classic

# What the packages are for: a program built with nothing but cvpm's flags.
export PATH="$build/bin:$PATH"
shell_step() {
  echo
  echo "\$ $1"
  (cd "$demo_home" && bash -c "$1") || echo "(exit status $?)"
}
shell_step 'gfortran $(cvpm flags matrixkit --fortran) "$XDG_DATA_HOME/cvpm/matrixkit/examples/solve.f90" $(cvpm flags matrixkit --link) -o solve'
shell_step './solve'
echo
echo "Package directory of this demo: $XDG_DATA_HOME/cvpm (removed when the demo ends)"
