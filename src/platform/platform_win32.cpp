#include <conio.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"

uint32_t tickMs() {
  return GetTickCount();
}

void sleepMs(uint32_t ms) {
  Sleep(ms);
}

void consoleInit() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void consolePrint(const char* format, ...) {
  // Formatted first and written in one piece: printing straight to the unbuffered
  // stream would make one write for every character.
  char local[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(local, sizeof local, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof local) {
    std::fwrite(local, 1, static_cast<size_t>(length), stdout);
  } else if (length >= 0) {
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    std::fwrite(text.data(), 1, static_cast<size_t>(length), stdout);
  }
  va_end(again);
}

int readKey() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode)) {
    int key = _getch();
    // Arrow and function keys arrive as a prefix (0 or 0xE0) and a code: one key.
    if (key == 0 || key == 0xE0) _getch();
    return key;
  }
  unsigned char byte = 0;
  DWORD got = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE ||
      !ReadFile(input, &byte, 1, &got, nullptr) || got != 1)
    return 'q';
  return byte;
}

FileReadResult readWholeFile(const std::string& path, std::vector<uint8_t>& content) {
  content.clear();
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileReadResult::CannotOpen;
  // Only a file on a disk is firmware: a pipe or a device (NUL, CON) is refused.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return FileReadResult::CannotOpen;
  }
  DWORD high = 0;
  DWORD low = GetFileSize(file, &high);
  if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 ||
      low > FIRMWARE_FILE_SIZE_LIMIT) {
    CloseHandle(file);
    return FileReadResult::CannotOpen;
  }
  try {
    content.resize(low);
  } catch (const std::bad_alloc&) {
    CloseHandle(file);
    return FileReadResult::CannotOpen;
  } catch (const std::length_error&) {
    CloseHandle(file);
    return FileReadResult::CannotOpen;
  }
  DWORD delivered = 0;
  // The read's own success report is not needed: what it delivered is the content.
  if (low > 0) ReadFile(file, content.data(), low, &delivered, nullptr);
  CloseHandle(file);
  content.resize(delivered);
  return FileReadResult::Ok;
}
