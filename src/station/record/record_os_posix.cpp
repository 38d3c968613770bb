/*
 * Finds the user's database path, names the machine and the job, and holds a job's lock as an
 * flock on an open descriptor, which take() stores only once the lock is held and whose closing
 * lets it go.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "station/record/database.h"
#include "station/record/record_os.h"

std::string defaultDatabasePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as its standard asks, and HOME is tried next.
  if (data && data[0] == '/') return std::string(data) + "/readerflash/runs.db";
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.local/share/readerflash/runs.db";
  return "";
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::string newJobId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return hostName() + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

JobLock::~JobLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool JobLock::take(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = "cannot make the lock file '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close() may change errno.
    int code = errno;
    close(fd);
    // A lock held elsewhere leaves error untouched, which is how the caller tells it from a real
    // failure.
    if (code != EWOULDBLOCK) error = "cannot lock '" + path + "': " + std::strerror(code);
    return false;
  }
  path_ = path;
  handle_ = fd;
  return true;
}

void JobLock::releaseAndRemove() {
  if (handle_ < 0) return;
  // Removed while still held, so that no other process locks the file in between.
  unlink(path_.c_str());
  close(static_cast<int>(handle_));
  handle_ = -1;
}
