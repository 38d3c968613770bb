#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian/Ubuntu).
set -euo pipefail

packages=(cmake make g++ clang libgtest-dev googletest g++-mingw-w64-x86-64-posix wine64 srecord
          binutils valgrind time libssl-dev dpkg-dev tmux lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# clang's sanitizer and fuzzer runtime
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  clangver=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  missing+=("libclang-rt-${clangver:-14}-dev")
fi
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" </dev/null >/dev/null
