#!/usr/bin/env bash
# Builds the POSIX and the Windows build and runs every test, the Windows ones
# under Wine (which must really run: a missing Wine or Windows build fails).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

export FLASHTOOL_REQUIRE_WINE=1
ctest --preset native -j "$jobs" "$@"
