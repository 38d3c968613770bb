// A pseudo-terminal pair for tests: the code under test opens slavePath as its
// serial port; the test plays the peer on master.
#pragma once

#include <cstddef>
#include <string>

struct Pty {
  int master = -1;
  std::string slavePath;
  // posix_openpt + grantpt + unlockpt; master raw, O_NONBLOCK and O_CLOEXEC.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const;

  // Writes all of bytes to the master within timeoutMs; false when it could not.
  bool send(const std::string& bytes, int timeoutMs = 1000);
  // Reads from the master until count bytes have come or timeoutMs has passed;
  // returns what came (possibly fewer).
  std::string receive(size_t count, int timeoutMs);
  // Closes the master: the slave side sees the peer hang up.
  void closeMaster();
};
