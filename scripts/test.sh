#!/usr/bin/env bash
# Installs the build dependencies, builds everything and runs the whole test
# suite. Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BUILD_DIR:-$here/build}"

"$here/scripts/deps.sh"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVPM_WERROR=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
