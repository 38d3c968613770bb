#include "support/fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace fake {
uint32_t now = 0;
uint64_t sleptMs = 0;
std::string console;
std::string keys;

void reset() {
  now = 0;
  sleptMs = 0;
  console.clear();
  keys.clear();
}
}  // namespace fake

uint32_t tickMs() { return fake::now; }

void sleepMs(uint32_t ms) {
  fake::now += ms;
  fake::sleptMs += ms;
}

void consoleInit() {}

void consolePrint(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length > 0) fake::console.append(text, static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
}

int readKey() {
  if (fake::keys.empty()) return 'q';
  int key = static_cast<unsigned char>(fake::keys.front());
  fake::keys.erase(0, 1);
  return key;
}

FileReadResult readWholeFile(const std::string& path, std::vector<uint8_t>& content) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return FileReadResult::CannotOpen;
  content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return FileReadResult::Ok;
}
