// readerflash's entry on Windows: the arguments as the system holds them (UTF-16,
// through wmain), turned into the UTF-8 that readerflash uses inside, once, here.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "station/station.h"
#include "station/text/wide_text.h"

namespace {

UINT originalOutputCodePage = 0;

void restoreConsoleOutput() {
  SetConsoleOutputCP(originalOutputCodePage);
}

// readerflash's own texts are UTF-8 and may hold any name: the console shows them
// as such while readerflash runs (the console's setting is restored at its end).
// The runs write into pipes, not the console, so what the tool prints is untouched.
void consoleShowsUtf8() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) &&
      !GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode))
    return;
  originalOutputCodePage = GetConsoleOutputCP();
  if (originalOutputCodePage == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  std::atexit(restoreConsoleOutput);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  consoleShowsUtf8();
  std::vector<std::string> args(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) {
    if (!utf8FromWide(argv[i], args[i])) {
      // An unpaired surrogate: a name that no text can carry unchanged.
      std::fprintf(stderr,
                   "readerflash: argument %d holds a broken character (an unpaired UTF-16 "
                   "surrogate); rename the file (see readerflash --help)\n",
                   i);
      return 2;
    }
  }
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(&a[0]);
  pointers.push_back(nullptr);
  return stationMain(argc, pointers.data());
}
