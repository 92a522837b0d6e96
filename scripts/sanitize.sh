#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (CVPM_SANITIZE=ON) and runs the whole test suite; the first report of either
# stops the test that made it, so a finding is a failed test.
# Usage: scripts/sanitize.sh [extra ctest arguments]
#
# The graphical client and its toolkit are left out unless
# CVPM_SANITIZE_GUI=ON: Qt's own start-up leaks (fonts, plugins) would bury
# our findings under reports about Qt.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_ASAN_BUILD_DIR:-$here/build-asan}"

# -O1 and line tables only (-g1): the sanitizers' usual set-up, enough for
# reports with file and line, and a much quicker build than -O2 -g.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPM_SANITIZE=ON \
      "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
      -DCVPM_BUILD_GUI="${CVPM_SANITIZE_GUI:-OFF}"
cmake --build "$build" -j"$(nproc)"

# halt_on_error: the first finding ends the program (ctest sees a failure);
# UBSan otherwise reports and carries on.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
