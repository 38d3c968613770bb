/*
 * Moves whole files between disk and strings through C stdio, byte for byte.
 */
#include "files.h"

#include <cstdio>

bool writeFile(const std::string& path, const std::string& content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
  // fclose stands first so that it runs even after a short write; its result counts because
  // buffered data may fail only when flushed.
  return std::fclose(file) == 0 && written;
}

bool readFile(const std::string& path, std::string& content) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

std::string readFile(const std::string& path) {
  std::string content;
  readFile(path, content);
  return content;
}
