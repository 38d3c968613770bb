#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "station/host.h"
#include "station/text/wide_text.h"

const char PATH_SEPARATOR = '\\';

namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Through the wide calls: a folder whose name the ANSI code page lacks is still
// this folder, not a look-alike that holds another tool or none.
std::wstring ownDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? L"" : path.substr(0, cut);
}

std::wstring environmentPath() {
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(L"PATH", &value[0], size);
  value.resize(length < size ? length : 0);
  return value;
}

// The path as readerflash's UTF-8; "" when it cannot be one (an unpaired surrogate).
std::string found(const std::wstring& path) {
  std::string utf8;
  return utf8FromWide(path, utf8) ? utf8 : "";
}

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

std::string findTool(const std::string& name, const char*) {
  std::wstring file = wideText(name) + L".exe";
  std::wstring own = ownDirectory();
  if (!own.empty() && isFile(own + L"\\" + file)) return found(own + L"\\" + file);
  std::wstring dirs = environmentPath();
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(L';', start);
    if (end == std::wstring::npos) end = dirs.size();
    std::wstring dir = dirs.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring joined = dir + (dir.back() == L'\\' || dir.back() == L'/' ? L"" : L"\\") + file;
      if (isFile(joined)) return found(joined);
    }
    start = end + 1;
  }
  return "";
}

bool toolReceivesUnchanged(const std::string& arg, std::string& instead) {
  std::string received;
  if (survivesAnsi(arg, received)) return true;
  instead = "'" + received + "' (the ANSI code page here is " + std::to_string(GetACP()) + ")";
  return false;
}

std::string textFromTool(const std::string& printed) {
  return utf8FromAnsi(printed);
}

// The C runtime's own writes hand a console the bytes in its code page, which
// need not be UTF-8 (the ANSI code page under Wine); the console's wide call shows
// any name.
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

bool makeDirectories(const std::string& utf8Path, std::string& error) {
  std::wstring path;
  if (!wideFromUtf8(utf8Path, path)) {
    error = "not a valid name";
    return false;
  }
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L'\\' && path[i] != L'/') continue;
    std::wstring partial = path.substr(0, i);
    // "C:" and a drive's root are not made; they exist or the last step says so.
    if (partial.size() <= 3 && partial.find(L':') != std::wstring::npos) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = "cannot be created (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
  }
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "not a directory";
    return false;
  }
  return true;
}
