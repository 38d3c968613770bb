#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "station/host.h"

const char PATH_SEPARATOR = '/';

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Linux says where the running executable is; elsewhere the path it was started
// by serves when it holds a directory.
std::string ownDirectory(const char* argv0) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    path[length] = '\0';
    return directoryOf(path);
  }
  if (argv0 && std::strchr(argv0, '/') && realpath(argv0, path)) return directoryOf(path);
  return "";
}

}  // namespace

std::string findTool(const std::string& name, const char* argv0) {
  std::string own = ownDirectory(argv0);
  if (!own.empty() && isExecutableFile(own + "/" + name)) return own + "/" + name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (path && start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";  // an empty entry means the current directory
    if (isExecutableFile(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

// The tool takes its arguments as the bytes given and prints them so.
bool toolReceivesUnchanged(const std::string&, std::string&) {
  return true;
}

std::string textFromTool(const std::string& printed) {
  return printed;
}

void printOut(const std::string& text) {
  consolePrint("%s", text.c_str());
}

void printError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

bool prepareLiveBoard() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char* term = getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

int terminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int terminalRows() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}

struct QuietTypedInput::Saved {
  termios settings;
};

// Only in the foreground: a background process that changes the terminal is
// stopped (SIGTTOU), and its keys are not meant for it anyway.
QuietTypedInput::QuietTypedInput() {
  termios settings{};
  if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
      tcgetattr(STDIN_FILENO, &settings) != 0)
    return;
  saved_.reset(new Saved{settings});
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) != 0) saved_.reset();
}

QuietTypedInput::~QuietTypedInput() {
  if (!saved_) return;
  // Discarded before the line editing returns, so that no half line is left.
  tcflush(STDIN_FILENO, TCIFLUSH);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
}

void cursorUpLines(int lines) {
  std::fprintf(stdout, "\x1b[%dA", lines);
}

std::string clearToLineEnd(size_t, int) {
  return "\x1b[K";
}

bool makeDirectories(const std::string& path, std::string& error) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string partial = path.substr(0, i);
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = "not a directory";
    return false;
  }
  return true;
}
