/*
 * Opens the master end of a pseudo-terminal, raw and non-blocking, and moves bytes through it
 * under a time limit. If the pair cannot be opened, master stays -1; the later calls test it and
 * then give false or an empty string without touching a descriptor. Sending and receiving try the
 * system call first and poll only when it moved nothing, measuring the limit on the steady clock
 * from the start of the call.
 */
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace {

int msSince(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count());
}

}  // namespace

Pty::Pty() {
  int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return;
  const char* name = nullptr;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == nullptr) {
    close(fd);
    return;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Raw mode keeps the terminal layer from echoing or rewriting the bytes.
  termios line;
  if (tcgetattr(fd, &line) == 0) {
    cfmakeraw(&line);
    tcsetattr(fd, TCSANOW, &line);
  }
  slavePath = name;
  master = fd;
}

Pty::~Pty() {
  closeMaster();
}

bool Pty::ok() const {
  return master >= 0;
}

bool Pty::send(const std::string& bytes, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (master >= 0 && sent < bytes.size()) {
    ssize_t n = write(master, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int left = timeoutMs - msSince(start);
    if (left <= 0) return false;
    pollfd entry{master, POLLOUT, 0};
    poll(&entry, 1, left);
  }
  return master >= 0;
}

std::string Pty::receive(size_t count, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  std::string got;
  while (master >= 0 && got.size() < count) {
    char buffer[256];
    // Asks for no more than is still missing, so surplus bytes stay for the next call: a count of
    // 300 asks for 256, then 44.
    size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
    ssize_t n = read(master, buffer, want);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // EIO: no slave is open at the moment; keep waiting for one within the limit.
    if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) break;
    int left = timeoutMs - msSince(start);
    if (left <= 0) break;
    pollfd entry{master, POLLIN, 0};
    int ready = poll(&entry, 1, left < 10 ? left : 10);
    (void)ready;
  }
  return got;
}

void Pty::closeMaster() {
  if (master >= 0) close(master);
  // Makes the destructor's second call harmless after an explicit close.
  master = -1;
}
