#!/usr/bin/env bash
# The Windows programs must run on a clean Windows: they may import only DLLs that
# every Windows has (no C++ runtime, no pthreads DLL). readerflash also uses
# BCrypt (hashing), the registry, SetupAPI (port list), odbc32 (the server
# database) and odbccp32 (a data source's settings, read from the same ODBC
# configuration): system DLLs as well.
#   check_windows_dlls.sh <windows build dir>
set -euo pipefail
dir=$1
objdump=$(command -v x86_64-w64-mingw32-objdump || true)
if [ -z "$objdump" ] || [ ! -f "$dir/src/app/dostrel.exe" ]; then
  echo "no mingw objdump or no Windows build in $dir"
  [ "${FLASHTOOL_REQUIRE_WINE:-0}" = 1 ] && exit 1
  exit 77
fi
status=0
for exe in "$dir/src/app/tarnwick.exe" "$dir/src/app/dostrel.exe" "$dir/src/app/readerflash.exe"; do
  if [ ! -f "$exe" ]; then
    echo "$(basename "$exe") has not been built"
    status=1
    continue
  fi
  dlls=$("$objdump" -p "$exe" | sed -n 's/^\s*DLL Name: //p')
  echo "$(basename "$exe"): $(echo $dlls)"
  for dll in $dlls; do
    case "${dll,,}" in
      kernel32.dll | msvcrt.dll | api-ms-win-* | bcrypt.dll | advapi32.dll | setupapi.dll | odbc32.dll | odbccp32.dll) ;;
      *) echo "  needs $dll, which a clean Windows does not have"; status=1 ;;
    esac
  done
done
exit $status
