#!/usr/bin/env bash
# Builds the release packages from a built tree into a scratch directory and checks
# what they hold: the TGZ and the Debian package of the POSIX build (three stripped
# programs, three compressed man pages, the notes, the copyright file and changelog,
# the dependencies dpkg-shlibdeps found), and the ZIP of the Windows build. lintian
# must report no error on the Debian package (its warnings are shown). The Debian
# package is unpacked and its programs run from there.
#   check_packages.sh <native build dir> <windows build dir> <scratch dir>
set -euo pipefail
native=$1
windows=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
for tool in cpack dpkg-deb dpkg-shlibdeps man lintian file; do
  command -v "$tool" >/dev/null || { echo "no $tool: the packages are not checked"; exit 77; }
done
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
has() { # has <listing file> <pattern>...
  local listing=$1
  shift
  for pattern in "$@"; do
    grep -Eq -- "$pattern" "$listing" || fail "$(basename "$listing") has no $pattern"
  done
}

cpack --config "$native/CPackConfig.cmake" -B "$work/native" >"$work/native.log" 2>&1 ||
  { cat "$work/native.log"; exit 1; }
tgz=$(ls "$work"/native/*.tar.gz)
deb=$(ls "$work"/native/*.deb)
tar tzf "$tgz" | sort >"$work/tgz.txt"
dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$work/deb.txt"
dpkg-deb -I "$deb" >"$work/deb-info.txt"
echo "== $(basename "$tgz")"
cat "$work/tgz.txt"
echo "== $(basename "$deb")"
cat "$work/deb.txt"
cat "$work/deb-info.txt"
programs='/bin/(readerflash|tarnwick|dostrel)$'
pages='/share/man/man1/(readerflash|tarnwick|dostrel)\.1\.gz$'
docs='/share/doc/readerflash/(TECHNICIAN\.txt|copyright|changelog\.gz)$'
has "$work/tgz.txt" '/bin/readerflash$' '/bin/tarnwick$' '/bin/dostrel$' \
  '/man1/readerflash\.1\.gz$' '/man1/tarnwick\.1\.gz$' '/man1/dostrel\.1\.gz$' \
  '/TECHNICIAN\.txt$'
has "$work/deb.txt" '^\./usr/bin/readerflash$' '^\./usr/bin/tarnwick$' '^\./usr/bin/dostrel$' \
  '^\./usr/share/man/man1/readerflash\.1\.gz$' '^\./usr/share/man/man1/tarnwick\.1\.gz$' \
  '^\./usr/share/man/man1/dostrel\.1\.gz$' '^\./usr/share/doc/readerflash/TECHNICIAN\.txt$' \
  '^\./usr/share/doc/readerflash/copyright$' '^\./usr/share/doc/readerflash/changelog\.gz$'
# Nothing else but directories: no test programs, no libraries, no headers.
extra=$(grep -v '/$' "$work/deb.txt" | grep -Ev "$programs|$pages|$docs" || true)
[ -z "$extra" ] || fail "the Debian package holds more: $extra"
has "$work/deb-info.txt" '^ Package: readerflash$' '^ Architecture: amd64$' \
  '^ Depends: .*libc6' '^ Depends: .*libssl3' '^ Depends: .*libsqlite3-0' '^ Depends: .*libstdc\+\+6' \
  '^ Maintainer: [^<]+ <[^@>]+@[^>]+>$'

# lintian: errors fail the check, warnings and the rest are listed. As root it
# needs --allow-root.
lintian_args=(--fail-on error --display-level ">=warning")
[ "$(id -u)" = 0 ] && lintian_args+=(--allow-root)
echo "== lintian $(basename "$deb")"
set +e
lintian "${lintian_args[@]}" "$deb" >"$work/lintian.txt" 2>&1
lintian_code=$?
set -e
cat "$work/lintian.txt"
if [ "$lintian_code" != 0 ] || grep -q '^E: ' "$work/lintian.txt"; then
  fail "lintian reports errors (exit $lintian_code)"
fi

# Unpacked, the programs run, and readerflash finds dostrel beside itself (PATH has
# only the system): the run reaches the tool, which cannot open the port.
dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin"
for program in readerflash tarnwick dostrel; do
  file -b "$bin/$program" | grep -q ', stripped' || fail "$program is not stripped"
done
for page in readerflash tarnwick dostrel; do
  gzip -t "$work/root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is no gzip file"
done
# Each output is read whole before it is searched: a reader that ends the pipe
# early (head, grep -q) would end the writer with SIGPIPE, which pipefail counts
# as a failure.
changelog=$(gzip -dc "$work/root/usr/share/doc/readerflash/changelog.gz") || fail "changelog.gz"
grep -q '^readerflash (1\.3) ' <<<"${changelog%%$'\n'*}" ||
  fail "changelog.gz does not begin with this version"
version=$("$bin/readerflash" --version) || fail "readerflash --version"
[ "$version" = "readerflash 1.3" ] || fail "readerflash --version printed '$version'"
usage=$("$bin/dostrel" '/?') || fail "dostrel /? exit code $?"
grep -q '^Dostrel 1.3' <<<"$usage" || fail "dostrel /? does not show its banner"
set +e
out=$(PATH=/usr/bin:/bin "$bin/readerflash" "$work/no-such-port" -- /a:31 /v </dev/null)
code=$?
set -e
[ "$code" = 1 ] || fail "readerflash on a missing port: exit code $code"
grep -q "cannot connect to the port (exit 1): Error! Cannot connect to $work/no-such-port" \
  <<<"$out" || fail "readerflash did not run dostrel: $out"
for page in readerflash tarnwick dostrel; do
  formatted=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1) ||
    fail "$page.1.gz does not format: $formatted"
  grep -q '^NAME' <<<"$formatted" || fail "$page.1.gz does not format"
done

if [ -f "$windows/CPackConfig.cmake" ] && [ -f "$windows/src/app/readerflash.exe" ]; then
  cpack --config "$windows/CPackConfig.cmake" -B "$work/windows" >"$work/windows.log" 2>&1 ||
    { cat "$work/windows.log"; exit 1; }
  zip=$(ls "$work"/windows/*.zip)
  cmake -E tar tf "$zip" | sort >"$work/zip.txt"
  echo "== $(basename "$zip")"
  cat "$work/zip.txt"
  has "$work/zip.txt" '/readerflash\.exe$' '/tarnwick\.exe$' '/dostrel\.exe$' '/TECHNICIAN\.txt$'
elif [ "${FLASHTOOL_REQUIRE_WINE:-0}" = 1 ]; then
  fail "no Windows build in $windows"
else
  echo "no Windows build in $windows: the ZIP is not checked"
fi
exit $status
