#!/usr/bin/env bash
# Builds the Debian packages from the main build tree (no build of its own:
# cpack strips while packaging), unpacks them into a scratch root and checks
# them as a user meets them: the version, the man pages, the desktop entry and
# the AppStream metadata, the bash completion, the installed graphical client's
# about screen under Xvfb (against the build tree's), and lintian.
#   scripts/check-packages.sh        (after scripts/test.sh; CVPM_BUILD_DIR as there)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BUILD_DIR:-$here/build}"
start=$(date +%s)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

work=$(mktemp -d "${TMPDIR:-/tmp}/cvpm-packages.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # WHAT COMMAND...: runs the command, says ok or FAILED
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  fi
}

# ---- Build and unpack ----------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$work/debs" >"$work/cpack.log") || { cat "$work/cpack.log"; exit 1; }
debs=("$work/debs/cvpm_${version}_"*.deb "$work/debs/cvpm-gui_${version}_"*.deb "$work/debs/cvpm-tools_${version}_"*.deb)
root="$work/root"
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
echo "== packages: $(cd "$work/debs" && ls -s --block-size=K *.deb | tr '\n' ' ')"

depends() { dpkg-deb -f "$1" Depends; }
check "cvpm's Depends come from dpkg-shlibdeps" grep -q "libc6 (>=" <(depends "${debs[0]}")
check "cvpm-gui depends on cvpm $version and Qt" \
  bash -c '[[ $1 == *"cvpm (= '"$version"')"* && $1 == *libqt6gui6* ]]' _ "$(depends "${debs[1]}")"
# The clients load libcurl, libarchive and libcrypto when first needed, which
# dpkg-shlibdeps cannot see: the packages name them, and the programs must
# not link them after all (or the load at start is back).
for k in 0 1; do
  check "$(basename "${debs[$k]}" | cut -d_ -f1) depends on libcurl4, libarchive13 and libssl3" \
    bash -c '[[ $1 == *"libcurl4 (>="* && $1 == *"libarchive13 (>="* && $1 == *"libssl3 (>="* ]]' _ \
    "$(depends "${debs[$k]}")"
done
check "cvpm and cvpm-gui link none of libcurl, libarchive and libcrypto" \
  bash -c '! readelf -d "$1" "$2" | grep -E "NEEDED.*lib(curl|archive|crypto)"' _ "$root/usr/bin/cvpm" "$root/usr/bin/cvpm-gui"
# cvpm carries its C++ runtime (CVPM_STATIC_CXX_RUNTIME): one object fewer to
# load at every command.
check "cvpm links no shared C++ runtime" bash -c '! readelf -d "$1" | grep -E "NEEDED.*libstdc"' _ "$root/usr/bin/cvpm"
check "cvpm-tools does not pull Qt" bash -c '[[ $1 != *qt* ]]' _ "$(depends "${debs[2]}")"
stripped() {
  local f
  for f in "$@"; do
    if readelf -S "$f" | grep -q '\.debug_info'; then echo "$f keeps its debug information"; return 1; fi
  done
}
check "the programs are stripped" stripped "$root"/usr/bin/*
# The test server (cvpm-server with fault injection) is never shipped, and the
# shipped server has no test switch.
check "the packages hold exactly cvpm, cvpm-gui, cvpm-server and cvpm-repo" \
  bash -c '[ "$(ls "$1" | tr "\n" " ")" == "cvpm cvpm-gui cvpm-repo cvpm-server " ]' _ "$root/usr/bin"
check "the shipped cvpm-server takes no --fault" \
  bash -c '! "$1" --help | grep -q -- --fault && ! "$1" --root "$2" --port 0 --fault idle' _ \
  "$root/usr/bin/cvpm-server" "$work/no-such-repository"

# ---- The command line, the man pages, desktop entry, metadata, completion -------
check "cvpm --version" bash -c '[ "$("$1" --version)" == "cvpm '"$version"'" ]' _ "$root/usr/bin/cvpm"
renders() {
  local text
  text=$(MANWIDTH=80 man --warnings -l "$1" 2>"$work/man.err") && [ ! -s "$work/man.err" ] &&
    grep -q "^NAME" <<<"$text" || { cat "$work/man.err"; return 1; }
}
for page in cvpm cvpm-gui cvpm-server cvpm-repo; do
  check "man -l $page.1 renders" renders "$root/usr/share/man/man1/$page.1.gz"
done
check "desktop-file-validate" desktop-file-validate "$root"/usr/share/applications/*.desktop
check "appstreamcli validate" appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
check "bash completes 'cvpm ins' to 'install'" bash -c '
  source "$1"
  COMP_WORDS=(cvpm ins) COMP_CWORD=1
  _cvpm
  [ "${COMPREPLY[*]}" == install ] || { echo "got: ${COMPREPLY[*]}"; exit 1; }' _ \
  "$root/usr/share/bash-completion/completions/cvpm"
check "the hicolor icons are installed" test -f "$root/usr/share/icons/hicolor/48x48/apps/cvpm.png" -a \
  -f "$root/usr/share/icons/hicolor/256x256/apps/cvpm.png"

# ---- The installed graphical client's about screen, under Xvfb ------------------
"$root/usr/bin/cvpm-server" --root "$build/demo-repo" --port 0 >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/server.out" ] && [ -s "$work/display" ] && break
  sleep 0.1
done
export DISPLAY=":$(cat "$work/display")" QT_QPA_PLATFORM=xcb
url="http://127.0.0.1:$(head -n 1 "$work/server.out")/"

# Starts a client with a fresh home, clicks About until the about screen shows
# the logo (the home screen appears once the catalogue is read), saves the
# window as SHOT.
about_screen() {  # PROGRAM SHOT
  local home="$work/home-$(basename "$2" .xwd)" wid pid shown=""
  mkdir -p "$home/config" "$home/data" "$home/tmp" "$home/runtime"
  chmod 700 "$home/runtime"
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" \
    "$root/usr/bin/cvpm" -q config set server "$url" 2>/dev/null
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/runtime" \
    "$1" 2>"$home/gui.err" &
  pid=$!
  pids+=("$pid")
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "^Corvane Package Manager$" | head -n 1)
  for _ in $(seq 40); do
    [ -n "$wid" ] || break
    # The About button: second from the bottom of the left column (see home_buttons.cpp).
    xdotool mousemove --window "$wid" 55 332 click 1
    sleep 0.5
    xwd -id "$wid" -silent >"$2"
    if python3 "$here/scripts/xwd_compare.py" logo "$2" "$root/usr/share/cvpm/about.bmp" >"$home/logo.out"; then
      shown=yes
      break
    fi
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  cat "$home/gui.err" >&2
  [ -n "$shown" ] || { echo "no window" >&2; cat "$home/logo.out" >&2; return 1; }
  ! grep -q "cannot find" "$home/gui.err"
}
check "the installed cvpm-gui shows the about screen with its logo" about_screen "$root/usr/bin/cvpm-gui" "$work/installed.xwd"
check "the build tree's cvpm-gui shows the same" about_screen "$build/bin/cvpm-gui" "$work/build-tree.xwd"
check "the two about screens are alike" python3 "$here/scripts/xwd_compare.py" same "$work/installed.xwd" "$work/build-tree.xwd"

# ---- lintian: no errors; warnings are listed ------------------------------------
lintian --allow-root --no-tag-display-limit "${debs[@]}" >"$work/lintian.out" 2>&1 || true
grep -E '^W: ' "$work/lintian.out" | sed 's/^/    lintian /' || true
check "lintian reports no errors" bash -c '! grep -E "^E: " "$1"' _ "$work/lintian.out"

echo "== package checks done in $(( $(date +%s) - start )) s, $failures failed"
exit $((failures > 0))
