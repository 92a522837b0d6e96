#!/usr/bin/env bash
# Installs the build dependencies, builds everything and runs the whole test
# suite. Usage: scripts/test.sh [extra ctest arguments]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${CVPM_BUILD_DIR:-$here/build}"

"$here/scripts/deps.sh"
# The same configuration as scripts/demo.sh: either one reuses the other's build.
"$here/scripts/configure.sh" "$build"
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)" "$@"
