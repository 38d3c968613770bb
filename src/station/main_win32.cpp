// readerflash's entry on Windows: the arguments as the system holds them (UTF-16,
// through wmain), turned into the UTF-8 that readerflash uses inside, once, here.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "station/station.h"
#include "station/text/wide_text.h"

int wmain(int argc, wchar_t** argv) {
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
