/*
 * Hands the name to std::fopen byte for byte, without conversion.
 */
#include "station/os/open_file.h"

std::FILE* openFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}
