#include "support/fake_platform.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/platform.h"

namespace fake {
uint32_t now = 0;
uint64_t sleptMs = 0;
std::string console;
std::string keys;
uint32_t keyReadsAfterEnd = 0;

void reset() {
  now = 0;
  sleptMs = 0;
  console.clear();
  keys.clear();
  keyReadsAfterEnd = 0;
}
}  // namespace fake

namespace {
// Code that keeps asking for a key after the input has ended would loop for ever
// here; past this many reads the fake ends the test with an exception instead.
constexpr uint32_t KEY_READS_AFTER_END_LIMIT = 100;
}  // namespace

uint32_t tickMs() {
  return fake::now;
}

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
  if (length > 0)
    fake::console.append(text,
                         static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
}

int readKey() {
  if (fake::keys.empty()) {
    if (++fake::keyReadsAfterEnd > KEY_READS_AFTER_END_LIMIT)
      throw std::runtime_error("readKey: still asked for keys long after the end of input");
    return 'q';
  }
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
