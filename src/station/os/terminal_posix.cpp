#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "station/os/terminal.h"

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
