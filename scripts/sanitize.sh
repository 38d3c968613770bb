#!/usr/bin/env bash
# Runs the test suite under AddressSanitizer and UndefinedBehaviorSanitizer (the
# sanitize preset) and the program with port numbers at the int32 extremes, then a valgrind pass over a build without sanitizers: the unit
# tests, and one program run against the simulated reader (verify and program an
# application file).
#
#   scripts/sanitize.sh [extra ctest arguments]
# The cases that run the Windows build under Wine are left out: those binaries are
# built by mingw-w64 without sanitizers, so running them here would only cost time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-4}

echo "== sanitize preset: ASan + UBSan, Debug"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset sanitize -j "$jobs" -E '/windows( |$)|^WinePort\.' "$@"

echo "== port numbers at the int32 extremes, under UBSan"
# Each names no port: "Cannot connect", exit 1, and no sanitizer report.
for port in -2147483648 2147483648 2147483647 0 -1; do
  set +e
  out=$(build/sanitize/src/app/dostrel "/p:$port" /a:31 /v </dev/null 2>&1)
  status=$?
  set -e
  if [ "$status" -ne 1 ] || grep -q "runtime error" <<<"$out" ||
    ! grep -q "Error! Cannot connect to COM-port" <<<"$out"; then
    printf '/p:%s: exit %s\n%s\n' "$port" "$status" "$out"
    exit 1
  fi
done
echo "no sanitizer report, exit 1 for each"

echo "== valgrind: unit tests and one run against the simulated reader"
vbuild=${VALGRIND_BUILD_DIR:-$root/build/valgrind}
cmake -S "$root" -B "$vbuild" -DCMAKE_BUILD_TYPE=Debug -DFLASHTOOL_TESTS=ON >/dev/null
cmake --build "$vbuild" --target unit_tests tarnwick readersim_cli -j "$jobs" >/dev/null
valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  "$vbuild/tests/unit_tests" | tail -n 3

work=$(mktemp -d "${TMPDIR:-/tmp}/flashtool-valgrind.XXXXXX")
simpid=""
cleanup() {
  if [ -n "$simpid" ]; then kill "$simpid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Two data records around a segment record, and the end-of-file record.
printf '%s\r\n' ':10800000000102030405060708090A0B0C0D0E0FF8' ':020000021000EC' \
  ':07801000A5A5A5A5A5A5A5E6' ':00000001FF' >"$work/app.hex"

"$vbuild/tools/readersim/readersim" --exit-after-restart --ready-file "$work/pty" \
  --dump-flash "$work/flash.bin" >"$work/sim.log" 2>&1 &
simpid=$!
for _ in $(seq 100); do [ -f "$work/pty" ] && break; sleep 0.05; done
pty=$(cat "$work/pty")

set +e
# 99 tells a valgrind finding apart from the program's own exit codes.
valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
  "$vbuild/src/app/tarnwick" "/p:$pty" /a:31 /v "/zel:$work/app.hex" </dev/null >"$work/out" 2>&1
status=$?
set -e
wait "$simpid" || true
simpid=""
cat "$work/out"
if [ "$status" -ne 0 ]; then
  echo "program under valgrind: exit $status (99: valgrind found errors)"
  exit 1
fi
expected=$(printf '000102030405060708090a0b0c0d0e0f%s' "$(printf 'a5%.0s' 1 2 3 4 5 6 7)")
actual=$(od -An -tx1 -v -j $((0x8000)) -N 23 "$work/flash.bin" | tr -d ' \n')
if [ "$actual" != "$expected" ]; then
  echo "flash differs from the file after the valgrind run: $actual"
  exit 1
fi
echo "valgrind: no errors; the program exited 0 and the reader's flash matches the file"
