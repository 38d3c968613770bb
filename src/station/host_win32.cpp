#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "station/host.h"

const char PATH_SEPARATOR = '\\';

namespace {

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ownDirectory() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

}  // namespace

std::string findTool(const std::string& name, const char*) {
  std::string file = name + ".exe";
  std::string own = ownDirectory();
  if (!own.empty() && isFile(own + "\\" + file)) return own + "\\" + file;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(';', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::string joined = dir + (dir.back() == '\\' || dir.back() == '/' ? "" : "\\") + file;
      if (isFile(joined)) return joined;
    }
    start = end + 1;
  }
  return "";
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

bool makeDirectories(const std::string& path, std::string& error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    std::string partial = path.substr(0, i);
    // "C:" and a drive's root are not made; they exist or the last step says so.
    if (partial.size() <= 3 && partial.find(':') != std::string::npos) continue;
    if (!CreateDirectoryA(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      error = "cannot be created (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
  }
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "not a directory";
    return false;
  }
  return true;
}
