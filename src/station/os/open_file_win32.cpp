/*
 * Converts name and mode to UTF-16 for _wfopen; if either fails, the result is null with EINVAL.
 */
#include <cerrno>

#include "station/os/open_file.h"
#include "station/text/wide_text.h"

std::FILE* openFile(const std::string& path, const char* mode) {
  std::wstring widePath, wideMode;
  if (!wideFromUtf8(path, widePath) || !wideFromUtf8(mode, wideMode)) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(widePath.c_str(), wideMode.c_str());
}
