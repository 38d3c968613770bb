#!/usr/bin/env bash
# The benchmark in one command: builds the POSIX build, the Windows build and the
# benchmark driver, then flashes a whole image (2000..EFFE, 3,328 records) into the
# simulated reader with each build, unpaced and with the line paced at 9600 baud.
#
#   scripts/bench.sh [--quick] [--native-only]
#
#   --quick        a 64-record image instead of the full one (what CI runs as bench_quick)
#   --native-only  leave out the Windows build and Wine
#
# Prints a table and one JSON line per build and mode; the JSON lines are also
# appended to build/bench/results.jsonl. Build directories: build/bench and
# build/bench-windows (BENCH_BUILD_DIR and BENCH_WINDOWS_BUILD_DIR override them).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
native_only=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --native-only) native_only=1 ;;
    -h | --help)
      sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "bench.sh: unknown option $arg" >&2
      exit 2
      ;;
  esac
done

native_dir=${BENCH_BUILD_DIR:-build/bench}
windows_dir=${BENCH_WINDOWS_BUILD_DIR:-build/bench-windows}
jobs=${BENCH_JOBS:-4}

cmake -S . -B "$native_dir" -DCMAKE_BUILD_TYPE=Release -DFLASHTOOL_TESTS=ON >/dev/null
cmake --build "$native_dir" --target flash_bench tarnwick bench_images -j "$jobs" >/dev/null

args=(--native "$native_dir/src/app/tarnwick")
if [ "$native_only" = 0 ]; then
  cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$windows_dir" --target tarnwick -j "$jobs" >/dev/null
  args+=(--windows "$windows_dir/src/app/tarnwick.exe")
fi

if [ "$quick" = 1 ]; then
  image=quick
  timeout=60
else
  image=full
  timeout=400
fi

exec "$native_dir/bench/flash_bench" --image "$native_dir/bench/images/$image.hex" \
  --label "$image" "${args[@]}" --work "$native_dir/testwork/bench-$image" \
  --json "$native_dir/results.jsonl" --timeout-s "$timeout"
