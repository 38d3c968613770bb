#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/platform.h"

uint32_t tickMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void sleepMs(uint32_t ms) {
  timespec rest{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void consoleInit() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void consolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

namespace {

// The terminal settings in force before a key read, restored afterwards and on
// the signals that end the program while it waits.
termios savedTerminal;
volatile sig_atomic_t terminalChanged = 0;

void restoreTerminalAndExit(int signalNumber) {
  if (terminalChanged) tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

int readByte() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got == 1) return byte;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace

int readKey() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    int byte = readByte();
    return byte < 0 ? 'q' : byte;
  }
  termios raw = savedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  struct sigaction restore {};
  restore.sa_handler = restoreTerminalAndExit;
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{};
  sigaction(SIGINT, &restore, &oldInt);
  sigaction(SIGTERM, &restore, &oldTerm);
  sigaction(SIGHUP, &restore, &oldHup);
  terminalChanged = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  int byte = readByte();
  // An arrow or function key sends a sequence; the first byte is the key, the
  // rest must not be taken for later key presses.
  tcflush(STDIN_FILENO, TCIFLUSH);
  tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  terminalChanged = 0;
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  return byte < 0 ? 'q' : byte;
}

FileReadResult readWholeFile(const std::string& path, std::vector<uint8_t>& content) {
  content.clear();
  // Without O_NONBLOCK a named pipe with no writer would block here; anything but
  // a regular file is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileReadResult::CannotOpen;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<uint64_t>(info.st_size) > FIRMWARE_FILE_SIZE_LIMIT) {
    close(fd);
    return FileReadResult::CannotOpen;
  }
  try {
    content.resize(static_cast<size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    close(fd);
    return FileReadResult::CannotOpen;
  } catch (const std::length_error&) {
    close(fd);
    return FileReadResult::CannotOpen;
  }
  size_t delivered = 0;
  // One read for the whole file; only a short read (or a signal) takes another.
  while (delivered < content.size()) {
    ssize_t got = read(fd, content.data() + delivered, content.size() - delivered);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    delivered += static_cast<size_t>(got);
  }
  close(fd);
  content.resize(delivered);
  return FileReadResult::Ok;
}
