#!/usr/bin/env bash
# readerflash's run database at two sizes: --history of a reader, of a port and of
# a bus reader, --serials-status, and a one-reader job that hands out a serial
# number, each timed against a database of 400 runs and one of 10,000 (filled by
# bench/fill_database.cpp), on one simulated reader, unpaced.
#
#   scripts/database_bench.sh [BUILD_DIR]     (default build/native, built first)
#
# Prints the median of several timings per size and the ratio 10,000 : 400.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
if [ -z "${1:-}" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j 6 --target readerflash dostrel readersim_cli fill_database \
    samples >/dev/null
fi
build=$(cd "$build" && pwd)
readerflash="$build/src/app/readerflash"
fill="$build/bench/fill_database"
app="$build/samples/app-sample.hex"
work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/readersim/readersim" --ready-file "$work/ready" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
port=$(cat "$work/ready")

# The median wall time of a command run REPEAT times, in milliseconds.
median_ms() {
  local repeat=$1
  shift
  local times=()
  for _ in $(seq "$repeat"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.2f", a[int((NR + 1) / 2)] / 1000}'
}

declare -A result
for runs in 400 10000; do
  db="$work/runs-$runs.db"
  "$readerflash" --db "$db" "$port" -- /a:31 /v "/kob:$app" >/dev/null
  "$fill" "$db" "$runs"
  result[$runs,history]=$(median_ms 21 "$readerflash" --db "$db" --history 5555555)
  result[$runs,port]=$(median_ms 21 "$readerflash" --db "$db" --history COM99)
  result[$runs,bus]=$(median_ms 21 "$readerflash" --db "$db" --history COM99@31)
  result[$runs,status]=$(median_ms 21 "$readerflash" --db "$db" --serials-status)
  result[$runs,job]=$(median_ms 11 "$readerflash" --db "$db" --serials 100000-999999 "$port" -- \
    /a:31 /s:*:49 "/kob:$app")
done
printf '%-34s %10s %10s %7s\n' "" "400 runs" "10,000" "ratio"
for key in history port bus status job; do
  case $key in
    history) name="--history 5555555" ;;
    port) name="--history COM99" ;;
    bus) name="--history COM99@31" ;;
    status) name="--serials-status" ;;
    job) name="one-reader job, a number handed out" ;;
  esac
  printf '%-34s %8s ms %7s ms %7s\n' "$name" "${result[400,$key]}" "${result[10000,$key]}" \
    "$(awk -v a="${result[400,$key]}" -v b="${result[10000,$key]}" 'BEGIN {printf "%.2f", b / a}')"
done
