# Sourced by the benchmark scripts run by hand (refresh_read.sh,
# install_syscalls.sh): a throw-away work folder with its own TMPDIR, and
# serve_scratch_repository, which starts cvpm-server on a repository there.
# Both go when the script exits.
#
#   source bench/scratch_server.sh NAME      # work folder: $TMPDIR/cvpm-NAME.XXXXXX
#   serve_scratch_repository SERVER ROOT     # sets url
work="$(mktemp -d "${TMPDIR:-/tmp}/cvpm-$1.XXXXXX")"
export TMPDIR="$work/tmp"; mkdir -p "$TMPDIR"
scratch_server_pid=""
trap '[ -n "$scratch_server_pid" ] && kill "$scratch_server_pid" 2>/dev/null; rm -rf "$work"' EXIT

serve_scratch_repository() {  # SERVER ROOT
  "$1" --root "$2" --port 0 >"$work/server.out" 2>"$work/server.err" &
  scratch_server_pid=$!
  for _ in $(seq 100); do [ -s "$work/server.out" ] && break; sleep 0.1; done
  [ -s "$work/server.out" ] || { echo "cvpm-server did not start for $2" >&2; cat "$work/server.err" >&2; exit 1; }
  url="http://127.0.0.1:$(head -1 "$work/server.out")/"
}
