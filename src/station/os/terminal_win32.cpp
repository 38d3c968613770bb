#include <windows.h>

#include <cstdio>

#include "platform/platform.h"
#include "station/os/terminal.h"
#include "station/text/wide_text.h"

namespace {

// Through the console's wide call when handle is a console; false when it is not.
bool writeConsole(DWORD which, const std::string& text) {
  HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return false;
  std::wstring wide = wideText(text);
  // In pieces that older consoles take, never between the halves of a surrogate pair.
  const size_t piece = 8192;
  for (size_t at = 0; at < wide.size();) {
    size_t count = wide.size() - at < piece ? wide.size() - at : piece;
    if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0)
      break;
    at += written;
  }
  return true;
}

}  // namespace

void printOut(const std::string& text) {
  std::fflush(stdout);
  if (!writeConsole(STD_OUTPUT_HANDLE, text)) consolePrint("%s", text.c_str());
}

void printError(const std::string& text) {
  std::fflush(stderr);
  if (!writeConsole(STD_ERROR_HANDLE, text)) std::fputs(text.c_str(), stderr);
}

// The board is redrawn through the console's own calls, which every Windows
// console has (terminal sequences need Windows 10 and a console mode asked for).
bool prepareLiveBoard() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode);
}

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  return 80;
}

int terminalRows() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
    return info.srWindow.Bottom - info.srWindow.Top + 1;
  return 24;
}

struct QuietTypedInput::Saved {
  HANDLE input;
  DWORD mode;
};

// Ctrl+C stays a signal (ENABLE_PROCESSED_INPUT); keys are neither echoed nor
// gathered into lines.
QuietTypedInput::QuietTypedInput() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return;
  saved_.reset(new Saved{input, mode});
  if (!SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)))
    saved_.reset();
}

QuietTypedInput::~QuietTypedInput() {
  if (!saved_) return;
  FlushConsoleInputBuffer(saved_->input);
  SetConsoleMode(saved_->input, saved_->mode);
}

void cursorUpLines(int lines) {
  std::fflush(stdout);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(out, &info)) return;
  COORD to{
      0, static_cast<SHORT>(info.dwCursorPosition.Y > lines ? info.dwCursorPosition.Y - lines : 0)};
  SetConsoleCursorPosition(out, to);
}

std::string clearToLineEnd(size_t written, int columns) {
  size_t width = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  return std::string(written < width ? width - written : 0, ' ');
}
