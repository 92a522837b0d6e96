#!/usr/bin/env bash
# Configures the main build tree, the one that scripts/demo.sh and
# scripts/test.sh (and after them scripts/check-packages.sh) share. Both run
# this, so the second of them finds the first one's build and compiles only
# what is still missing; configuring the tree with other options would
# rebuild all of it.
#   scripts/configure.sh [BUILD_DIR]      (default: CVPM_BUILD_DIR, or build/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${CVPM_BUILD_DIR:-$here/build}}"
# Optimised, with debug information for backtraces; warnings are errors, as
# CI has them, so that a demo build never differs from a test build.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPM_WERROR=ON
