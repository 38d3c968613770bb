#!/usr/bin/env bash
# The benchmark in one command: builds the POSIX build, the Windows build and the
# benchmark driver, then flashes a whole image (2000..EFFE, 3,328 records) into the
# simulated reader with each build, unpaced and with the line paced at 9600 baud.
#
#   scripts/bench.sh [--quick] [--native-only] [--station [--bus]]
#
#   --quick        a 64-record image instead of the full one (what CI runs as bench_quick)
#   --native-only  leave out the Windows build and Wine
#   --station      instead: eight paced readers at once through readerflash, each with
#                  the image, against a single run (CI runs it quick as station_bench_quick);
#                  exits with 1 when a target is missed on the full image
#   --bus          with --station: a bus of four readers on one port against four single
#                  runs one after another (target 2%), then four buses of four at once
#                  (readerflash's own CPU below 2% of a core)
#
# Prints a table and one JSON line per build and mode; the JSON lines are also
# appended to build/bench/results.jsonl. Build directories: build/bench and
# build/bench-windows (BENCH_BUILD_DIR and BENCH_WINDOWS_BUILD_DIR override them).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
native_only=0
station=0
bus=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    --native-only) native_only=1 ;;
    --station) station=1 ;;
    --bus) bus=1 ;;
    -h | --help)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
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
cmake --build "$native_dir" --target flash_bench station_bench tarnwick readerflash bench_images \
  -j "$jobs" >/dev/null

if [ "$station" = 1 ]; then
  args=(--native "$native_dir/src/app")
else
  args=(--native "$native_dir/src/app/tarnwick")
fi
if [ "$native_only" = 0 ]; then
  cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$windows_dir" --target tarnwick readerflash -j "$jobs" >/dev/null
  if [ "$station" = 1 ]; then
    args+=(--windows "$windows_dir/src/app")
  else
    args+=(--windows "$windows_dir/src/app/tarnwick.exe")
  fi
fi

if [ "$quick" = 1 ]; then
  image=quick
  timeout=60
else
  image=full
  timeout=400
fi

if [ "$station" = 1 ] && [ "$bus" = 1 ]; then
  checks=()
  [ "$quick" = 0 ] && checks=(--check-targets)
  status=0
  for readers in 4 16; do
    "$native_dir/bench/station_bench" --image "$native_dir/bench/images/$image.hex" \
      --label "$image" --readers "$readers" --bus 4 "${args[@]}" \
      --work "$native_dir/testwork/station-bus$readers-$image" \
      --json "$native_dir/results.jsonl" --timeout-s "$((timeout * 5))" "${checks[@]}" || status=1
  done
  exit "$status"
fi
if [ "$station" = 1 ]; then
  checks=()
  [ "$quick" = 0 ] && checks=(--check-targets)
  exec "$native_dir/bench/station_bench" --image "$native_dir/bench/images/$image.hex" \
    --label "$image" --readers 8 "${args[@]}" --work "$native_dir/testwork/station-$image" \
    --json "$native_dir/results.jsonl" --timeout-s "$timeout" "${checks[@]}"
fi
exec "$native_dir/bench/flash_bench" --image "$native_dir/bench/images/$image.hex" \
  --label "$image" "${args[@]}" --work "$native_dir/testwork/bench-$image" \
  --json "$native_dir/results.jsonl" --timeout-s "$timeout"
