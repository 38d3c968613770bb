#!/usr/bin/env bash
# The longest functions of a source tree: lines from a function's first line to its end.
#   scripts/longest_functions.sh [DIR] [N]
set -euo pipefail
dir=${1:-src}
n=${2:-10}
ctags -R --languages=C++ --kinds-C++=f --fields=+ne -x --_xformat='%{end} %{line} %F %N' "$dir" |
  awk '$1 != "" && $2 != "" { print $1 - $2 + 1, $3 ":" $2, $4 }' | sort -rn | head -"$n"
