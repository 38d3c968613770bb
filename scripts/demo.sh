#!/usr/bin/env bash
# The tool's main job against the simulated reader, paced at 9600 baud:
# bootloader entry, system area verify, operating-system and application
# samples with progress, restart. --windows runs dostrel.exe under Wine instead.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    -h|--help) echo "usage: scripts/demo.sh [--windows]"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
jobs=$(nproc)
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target dostrel readersim_cli samples >/dev/null
samples="$PWD/build/native/samples"

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "${com_link:-}" ] && rm -f "$com_link"
  rm -rf "$work"
}
trap cleanup EXIT

build/native/tools/readersim/readersim --paced --exit-after-restart --ready-file "$work/ready" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
pty=$(cat "$work/ready")

if [ "$windows" -eq 0 ]; then
  set +e
  build/native/src/app/dostrel "/p:$pty" /a:31 /v "/os:$samples/os-sample.hex" \
    "/kob:$samples/app-sample.hex" </dev/null
  status=$?
  set -e
else
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target dostrel >/dev/null
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  export WINEPREFIX="$PWD/build/demo-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -f "$WINEPREFIX/.ready" ] || { "$wine" wineboot -i >/dev/null 2>&1; touch "$WINEPREFIX/.ready"; }
  "$wine" cmd /c exit 0 >/dev/null 2>&1    # let Wine's device manager make its own links first
  com_link="$WINEPREFIX/dosdevices/com120"
  ln -sfn "$pty" "$com_link"
  set +e
  "$wine" build/windows/src/app/dostrel.exe /p:120 /a:31 /v \
    "/os:Z:${samples//\//\\}\\os-sample.hex" "/kob:Z:${samples//\//\\}\\app-sample.hex" </dev/null
  status=$?
  set -e
fi
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "(exit code $status)"
exit "$status"
