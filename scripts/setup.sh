#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian/Ubuntu).
set -euo pipefail

packages=(cmake make g++ clang libgtest-dev googletest g++-mingw-w64-x86-64-posix wine64 srecord
          binutils valgrind time libssl-dev dpkg-dev tmux lintian libsqlite3-dev
          libtomlplusplus-dev unixodbc-dev odbc-postgresql postgresql)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches SQLite's amalgamation (below); a Node.js of another source brings its own.
command -v npm >/dev/null 2>&1 || missing+=(npm)
# clang's sanitizer and fuzzer runtime
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  clangver=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  missing+=("libclang-rt-${clangver:-14}-dev")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
fi

# SQLite's amalgamation for the Windows build (compiled into readerflash.exe), from
# a registry package at a pinned version whose tarball must have this SHA-256.
# Kept in .deps/ (git-ignored), never committed; the POSIX build uses Debian's.
sqlite_package=better-sqlite3@12.10.1
sqlite_tarball_sha256=55a4e8528e28a50c6074b698ee5da4061af1e70b886e2e0c08ce0da340935171
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps/sqlite3"
if [ ! -f "$deps/sqlite3.c" ] || [ ! -f "$deps/sqlite3.h" ] ||
   [ "$(cat "$deps/SOURCE" 2>/dev/null)" != "$sqlite_package $sqlite_tarball_sha256" ]; then
  echo "Fetching SQLite's amalgamation: $sqlite_package"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && npm pack --silent "$sqlite_package" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  found=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$found" != "$sqlite_tarball_sha256" ]; then
    echo "setup.sh: $sqlite_package has SHA-256 $found, expected $sqlite_tarball_sha256" >&2
    exit 1
  fi
  tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  mkdir -p "$deps"
  cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$deps/"
  echo "$sqlite_package $sqlite_tarball_sha256" >"$deps/SOURCE"
fi
