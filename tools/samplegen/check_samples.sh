#!/usr/bin/env bash
# Checks samplegen's files with srec_cat/srec_info (which verify every record checksum)
# and against the record rules the flash tool accepts.
# Usage: check_samples.sh <samplegen> <work dir>
set -u
samplegen=$1
work=$2
if ! command -v srec_cat >/dev/null || ! command -v srec_info >/dev/null; then
  echo "srec_cat/srec_info not found (Debian package srecord): skipped"
  exit 77
fi
mkdir -p "$work" || exit 1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# srec_cat must accept the file: checksums, hex digits, record structure.
valid() {
  srec_cat "$1" -Intel -o /dev/null || fail "$1: srec_cat refuses it"
}

# Every line is one record of type 00/01/02 with at most 16 data bytes.
tool_records() {
  local bad
  bad=$(tr -d '\r' <"$1" | grep -Evc '^:(0[0-9A-F]|10)[0-9A-F]{4}0[012]([0-9A-F]{2})+$')
  [ "$bad" = 0 ] || fail "$1: $bad line(s) that are not type 00/01/02 records of <= 16 bytes"
}

data_range() {
  local got
  got=$(srec_info "$1" -Intel | sed -n 's/^Data: *//p' | tr -s ' ')
  [ "$got" = "$2" ] || fail "$1: data range '$got', expected '$2'"
}

line_ends() {
  local lines crlf
  lines=$(wc -l <"$1")
  crlf=$(grep -c $'\r$' "$1")
  case $2 in
    crlf) [ "$crlf" = "$lines" ] || fail "$1: $crlf of $lines lines end in CR LF" ;;
    lf) [ "$crlf" = 0 ] || fail "$1: $crlf lines end in CR LF, expected LF only" ;;
  esac
}

# The three presets, as the build writes them.
for kind in os app full; do
  f=$work/$kind.hex
  "$samplegen" --kind "$kind" -o "$f" || fail "samplegen --kind $kind exited $?"
  valid "$f"
  tool_records "$f"
  line_ends "$f" crlf
  [ "$(tail -n 1 "$f" | tr -d '\r')" = ":00000001FF" ] || fail "$f: does not end in the end-of-file record"
done
data_range "$work/os.hex" "2000 - 27FF"
data_range "$work/app.hex" "8000 - 87FF"
data_range "$work/full.hex" "2000 - EFFE"
grep -q '^:0FEFF000' "$work/full.hex" || fail "full image: last data record is not 15 bytes at EFF0"
grep -q '^:..EFFF' "$work/full.hex" && fail "full image: a record starts at EFFF"

# Same arguments, same bytes; another seed, other bytes.
"$samplegen" --kind os -o "$work/os-again.hex"
cmp -s "$work/os.hex" "$work/os-again.hex" || fail "two runs of --kind os differ"
"$samplegen" --kind os --seed 99 -o "$work/os-seed.hex"
cmp -s "$work/os.hex" "$work/os-seed.hex" && fail "--seed 99 gives the same data as the default"
cmp -s "$work/os.hex" "$work/app.hex" && fail "os and app samples are identical"

# Options: type-02 record, LF, short records, unaligned range, patterned data.
f=$work/options.hex
"$samplegen" --segment 1234 --lf --record-size 7 --from 2003 --to 2040 --pattern -o "$f" ||
  fail "samplegen with options exited $?"
valid "$f"
tool_records "$f"
line_ends "$f" lf
[ "$(head -n 1 "$f")" = ":020000021234B6" ] || fail "$f: first line is not the type-02 record"
grep -Eq '^:0[89A-F]' "$f" && fail "$f: a record longer than 7 bytes"
want=$(for ((a = 0x03; a <= 0x40; a++)); do printf '%02x' "$a"; done)
got=$(grep -v '^:02000002' "$f" | srec_cat - -Intel -offset -0x2003 -o - -Binary | od -An -v -tx1 | tr -d ' \n')
[ "$got" = "$want" ] || fail "$f: pattern data wrong: $got"

f=$work/no-eof.hex
"$samplegen" --kind app --no-eof -o "$f"
grep -q '^:00000001FF' "$f" && fail "$f: --no-eof still writes the end-of-file record"
tool_records "$f"

# srec_cat itself must refuse a damaged checksum, or the checks above prove nothing.
sed '3s/..\r$/00\r/' "$work/os.hex" >"$work/damaged.hex"
cmp -s "$work/os.hex" "$work/damaged.hex" && sed -i '3s/..\r$/01\r/' "$work/damaged.hex"
srec_cat "$work/damaged.hex" -Intel -o /dev/null 2>/dev/null && fail "srec_cat accepts a damaged checksum"

# Unusable arguments: exit code 2 and no file.
for args in "--record-size 17" "--record-size 0" "--from 3000 --to 2000" "--from 10000" \
  "--kind boot" "--segment" "--bogus"; do
  rm -f "$work/refused.hex"
  # shellcheck disable=SC2086
  "$samplegen" $args -o "$work/refused.hex" 2>/dev/null
  rc=$?
  [ "$rc" = 2 ] || fail "samplegen $args exited $rc, expected 2"
  [ -e "$work/refused.hex" ] && fail "samplegen $args wrote a file"
done

[ "$failures" = 0 ] && echo "samplegen output valid" && exit 0
echo "$failures check(s) failed"
exit 1
