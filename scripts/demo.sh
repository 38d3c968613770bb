#!/usr/bin/env bash
# The tool's main job against the simulated reader, paced at 9600 baud:
# bootloader entry, system area verify, operating-system and application
# samples with progress, restart. --windows runs dostrel.exe under Wine instead.
# --station runs readerflash on three simulated readers at once instead (with
# --windows: readerflash.exe under Wine), then shows its job log. --factory does
# the same with a factory database: a throw-away PostgreSQL server of its own, its
# tables made with --create-database, the readers given serial numbers from a range
# on it, then the range's status and a number's history from the server.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
station=0
factory=0
for arg in "$@"; do
  case "$arg" in
    --windows) windows=1 ;;
    --station) station=1 ;;
    --factory) station=1 factory=1 ;;
    -h|--help) echo "usage: scripts/demo.sh [--windows] [--station | --factory]"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/setup.sh
jobs=$(nproc)
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target dostrel readerflash readersim_cli samples >/dev/null
samples="$PWD/build/native/samples"

work=$(mktemp -d)
sim_pid=""
sim_pids=()
com_links=()
pg_run=()
pg_bin=""
cleanup() {
  [ -n "$pg_bin" ] && "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  for pid in "${sim_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "${com_link:-}" ] && rm -f "$com_link"
  for link in "${com_links[@]}"; do rm -f "$link"; done
  rm -rf "$work"
}
trap cleanup EXIT

wine_prefix() {
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target dostrel readerflash >/dev/null
  wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
  export WINEPREFIX="$PWD/build/demo-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  [ -f "$WINEPREFIX/.ready" ] || { "$wine" wineboot -i >/dev/null 2>&1; touch "$WINEPREFIX/.ready"; }
  "$wine" cmd /c exit 0 >/dev/null 2>&1    # let Wine's device manager make its own links first
}

# A PostgreSQL server of the demo's own in $work/pg, on 127.0.0.1 and a port
# nobody uses, its owner's password in a password file (never on a command line):
# sets db to readerflash's --db for it.
factory_server() {
  pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  mkdir -p "$work/pg"
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/pg/password"
  if [ "$(id -u)" -eq 0 ]; then
    chown -R postgres "$work/pg"
    chmod 755 "$work"
    pg_run=(runuser -u postgres --)
  fi
  "${pg_run[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U flash_admin --pwfile="$work/pg/password" \
    -A scram-sha-256 >/dev/null
  for port in $(seq 54320 54400); do
    if "${pg_run[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -o \
      "-p $port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null 2>&1; then
      break
    fi
  done
  export PGPASSFILE="$work/pgpass"
  echo "127.0.0.1:$port:*:flash_admin:$(cat "$work/pg/password")" >"$PGPASSFILE"
  chmod 600 "$PGPASSFILE"
  "$pg_bin/psql" -q -h 127.0.0.1 -p "$port" -U flash_admin -d postgres -c "CREATE DATABASE factory"
  db="odbc:Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$port;Database=factory;UID=flash_admin"
  echo "A factory database on 127.0.0.1:$port (PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}')): $db"
}

if [ "$station" -eq 1 ]; then
  # Three readers with serial numbers 10001 to 10003 in their system areas.
  ports=()
  for i in 1 2 3; do
    serial=$((10000 + i))
    printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((serial & 255)) $((serial >> 8 & 255)) 0 0)"\
'\x01\x31\xfe\xe2\x04\x3a\x0c\x00\x00\x01\x00\x01\x00\x01\x00\x00\x03\x00\x00\x00\x00\x00\x0b\x00\x00\x00\x00' \
      >"$work/sysarea$i"
    sum=$(od -An -tu1 -v "$work/sysarea$i" | tr -s ' ' '\n' | awk '{s += $1} END {print (256 - s % 256) % 256}')
    printf "$(printf '\\x%02x' "$sum")" >>"$work/sysarea$i"
    build/native/tools/readersim/readersim --paced --sysarea-file "$work/sysarea$i" \
      --ready-file "$work/ready$i" >"$work/sim$i.log" 2>&1 &
    sim_pids+=($!)
  done
  for i in 1 2 3; do
    for _ in $(seq 100); do [ -s "$work/ready$i" ] && break; sleep 0.05; done
    ports+=("$(cat "$work/ready$i")")
  done
  # The demo's runs go into a database of its own, not the user's: a file, or
  # with --factory a server, whose range hands each reader its serial number.
  check=(/v)
  if [ "$factory" -eq 1 ]; then
    factory_server
    check=(/s:*:49)
  fi
  set +e
  if [ "$windows" -eq 0 ]; then
    flash=(build/native/src/app/readerflash)
    log="$work/bench.csv" file_db="$work/runs.db" app="$samples/app-sample.hex"
    names=("${ports[@]}")
  else
    wine_prefix
    flash=("$wine" build/windows/src/app/readerflash.exe)
    log="Z:${work//\//\\}\\bench.csv" file_db="Z:${work//\//\\}\\runs.db"
    app="Z:${samples//\//\\}\\app-sample.hex"
    names=()
    for i in 1 2 3; do
      com_links+=("$WINEPREFIX/dosdevices/com$((120 + i))")
      ln -sfn "${ports[$((i - 1))]}" "${com_links[-1]}"
      names+=("COM$((120 + i))")
    done
  fi
  if [ "$factory" -eq 1 ]; then
    "${flash[@]}" --db "$db" --create-database
    "${flash[@]}" --log "$log" --db "$db" --serials 20000-29999 "${names[@]}" -- /a:31 "${check[@]}" "/kob:$app"
    status=$?
    echo
    echo "The range and reader 20000 on the server:"
    "${flash[@]}" --db "$db" --serials-status
    "${flash[@]}" --db "$db" --history 20000
  else
    "${flash[@]}" --log "$log" --db "$file_db" "${names[@]}" -- /a:31 "${check[@]}" "/kob:$app"
    status=$?
  fi
  set -e
  echo
  echo "The job log, $work/bench.csv:"
  cat "$work/bench.csv"
  echo "(exit code $status)"
  exit "$status"
fi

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
  wine_prefix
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
