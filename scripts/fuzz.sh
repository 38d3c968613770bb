#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for the given number of seconds
# (default 20) on a scratch copy of its seed corpus. Exits non-zero when a target
# finds a crash, a leak, a time-out or an invariant failure; the reproducer is left
# in the scratch directory and its path printed.
#
#   scripts/fuzz.sh [seconds-per-target]
# Environment: FUZZ_BUILD_DIR (default build/fuzz), FUZZ_WORK_DIR (default a fresh
# temporary directory), FUZZ_PARALLEL=1 to run the three targets at the same time.
set -euo pipefail

seconds=${1:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
work=${FUZZ_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/flashtool-fuzz.XXXXXX")}
targets=(fuzz_hex fuzz_transact fuzz_command_line)
declare -A maxlen=([fuzz_hex]=4096 [fuzz_transact]=1024 [fuzz_command_line]=2048)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DFLASHTOOL_FUZZ=ON -DFLASHTOOL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]}" -j4 >/dev/null

run_one() {
  local target=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp "$root/fuzz/corpus/$target/"* "$dir/corpus/"
  "$build/fuzz/$target" "$dir/corpus" -max_len="${maxlen[$target]}" -timeout=10 \
    -rss_limit_mb=2048 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" >"$dir/log" 2>&1
}

declare -A status
if [ "${FUZZ_PARALLEL:-0}" = 1 ]; then
  declare -A pids
  for t in "${targets[@]}"; do run_one "$t" & pids[$t]=$!; done
  for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then status[$t]=0; else status[$t]=$?; fi
  done
else
  for t in "${targets[@]}"; do
    if run_one "$t"; then status[$t]=0; else status[$t]=$?; fi
  done
fi

failed=0
for t in "${targets[@]}"; do
  log="$work/$t/log"
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  findings=$(ls "$work/$t/findings" 2>/dev/null | wc -l)
  if [ "${status[$t]}" -ne 0 ] || [ "$findings" -ne 0 ]; then
    failed=1
    echo "$t: FAILED (exit ${status[$t]}); log $log"
    ls -1 "$work/$t/findings" | sed "s|^|  $work/$t/findings/|"
    grep -m1 -E 'ERROR|SUMMARY|deadly signal' "$log" | sed 's/^/  /' || true
  else
    echo "$t: ok, ${units:-?} executions in ${seconds} s (${done_line:-no DONE line})"
  fi
done
echo "work directory: $work"
exit $failed
