#!/usr/bin/env bash
# Builds the POSIX and the Windows build and runs every test, the Windows ones
# under Wine (which must really run: a missing Wine or Windows build fails);
# then the suite under AddressSanitizer/UBSan and valgrind, and a short run of
# each fuzzer.
#
#   scripts/test.sh            everything
#   scripts/test.sh --quick    only the two builds and their tests
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/setup.sh
jobs=${JOBS:-$(nproc)}

cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The Wine tests keep one wineserver for their prefix; stop it when done.
stop_wineserver() {
  local server
  server=$(command -v wineserver64 || command -v wineserver || ls /usr/lib/wine/wineserver64 \
    2>/dev/null || true)
  [ -n "$server" ] || return 0
  for tree in native sanitize; do
    WINEPREFIX="$PWD/build/$tree/testwork/wineprefix" "$server" -k >/dev/null 2>&1 || true
  done
}
trap stop_wineserver EXIT

export FLASHTOOL_REQUIRE_WINE=1
ctest --preset native -j "$jobs"

[ "$quick" -eq 1 ] && exit 0
JOBS=$jobs scripts/sanitize.sh
FUZZ_PARALLEL=1 scripts/fuzz.sh 20
echo "All tests passed."
