#!/usr/bin/env bash
# scripts/demo.sh and scripts/test.sh configure the main build tree in the
# same way, so that whichever runs second reuses the first one's build
# instead of compiling everything again. Both run here on a copy of the
# scripts with a cmake that only notes how it was called (and stops them at
# their build step) and without the dependency installer.
#   one_configuration_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/one-config.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

tree="$scratch/tree"
mkdir -p "$tree/scripts" "$scratch/bin"
cp "$source_dir"/scripts/*.sh "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/deps.sh"
cat > "$scratch/bin/cmake" <<'FAKE'
#!/bin/sh
printf '%s\n' "$*" >> "$CMAKE_CALLS"
[ "$1" != "--build" ]
FAKE
chmod +x "$tree/scripts/deps.sh" "$scratch/bin/cmake"

configure_line() {  # SCRIPT ARGS...: how SCRIPT configures the build tree
  local calls="$scratch/calls-$(basename "$1" .sh)"
  : > "$calls"
  CMAKE_CALLS="$calls" PATH="$scratch/bin:$PATH" CVPM_BUILD_DIR= \
    bash "$tree/scripts/$1" "${@:2}" >/dev/null 2>&1
  grep -e '^-S ' "$calls"
}

demo=$(configure_line demo.sh --cli)
tests=$(configure_line test.sh)
[ -n "$demo" ] || fail "scripts/demo.sh configures no build tree"
[ -n "$tests" ] || fail "scripts/test.sh configures no build tree"
[ "$demo" == "$tests" ] ||
  fail "the demo and the tests configure differently:"$'\n'"  demo:  $demo"$'\n'"  tests: $tests"
[[ "$tests" == *"-B $tree/build "* ]] || fail "the tests do not build in build/: $tests"

[ "$failures" -eq 0 ] && echo "ok: one configuration for the demo and the tests"
exit $((failures > 0))
