/*
 * Supplies the stores' POSIX services: paths, ids, random bytes, placing a file and the job lock.
 * JobLock::take and jobLockHeld both describe the byte through lockByte, so a test looks exactly
 * where a live job holds its lock. That lock lives as long as the descriptor kept in Held.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "station/os/posix_fd.h"
#include "station/os/record_os.h"

#ifndef F_OFD_SETLK
#error "open-file-description locks (F_OFD_SETLK) are needed for the job lock"
#endif

std::string defaultDatabasePath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over and HOME is tried instead.
  if (data && data[0] == '/') return std::string(data) + "/readerflash/runs.db";
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.local/share/readerflash/runs.db";
  return "";
}

std::string hostName() {
  char name[256] = {};
  // One byte is held back so that the name stays terminated even if it was cut short.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Process numbers are reused, so the time in microseconds tells apart two jobs that had the same
// one.
std::string newJobId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return hostName() + "-" + std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t got = 0; got < bytes;) {
    // The call may deliver fewer bytes than asked or be interrupted, so the loop asks for the
    // rest.
    ssize_t n = getrandom(&raw[got], bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high half first: 0xAF becomes "af", and 16 bytes make 32
  // characters.
  for (unsigned char c : raw) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

namespace {

// The folder's entry made durable; a failure only weakens durability.
void syncFolderOf(const std::string& path) {
  // A bare name such as "runs.db" has an empty parent, which stands for the current folder.
  std::string folder = std::filesystem::path(path).parent_path().string();
  OwnedFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

}  // namespace

Placement placeNewFile(const std::string& from, const std::string& to, std::string& error) {
  // The kernel checks and renames in one step, so a file appearing at to meanwhile is not
  // replaced.
  int result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without that flag: a second name, then the first one removed.
    result = link(from.c_str(), to.c_str());
    if (result == 0) unlink(from.c_str());
  }
  if (result == 0) {
    syncFolderOf(to);
    return Placement::Placed;
  }
  // errno comes from the last attempt, renameat2 or link; both report a taken name as EEXIST.
  if (errno == EEXIST) return Placement::Exists;
  error = "cannot name it '" + to + "': " + std::strerror(errno);
  return Placement::Failed;
}

bool isReadOnlyFile(const std::string& path) {
  return access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0;
}

namespace {

struct flock lockByte(const std::string& jobId, short type) {
  struct flock byte = {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  // The largest offset, 2^62 + 2^40 - 1, still fits a signed 64-bit off_t.
  byte.l_start = static_cast<off_t>(jobLockOffset(jobId));
  byte.l_len = 1;
  byte.l_pid = 0;  // required of open-file-description locks
  return byte;
}

}  // namespace

struct JobLock::Held {
  OwnedFd fd;
};

JobLock::JobLock() = default;

JobLock::~JobLock() {
  release();
}

bool JobLock::take(const std::string& databasePath, const std::string& jobId, std::string& error) {
  // An earlier lock is dropped first, so a failed take leaves none held.
  release();
  // A write lock needs a descriptor open for writing.
  OwnedFd fd(::open(databasePath.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = "cannot open '" + databasePath + "' for the job's lock: " + std::strerror(errno);
    return false;
  }
  struct flock byte = lockByte(jobId, F_WRLCK);
  if (fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
    int code = errno;
    // These codes mean another holder; error is left untouched, so a caller can tell this from a
    // failure only if it was empty before.
    if (code != EAGAIN && code != EACCES)
      error = "cannot lock '" + databasePath + "' for the job: " + std::strerror(code);
    return false;
  }
  // Moving the descriptor keeps it open, and the lock with it; on the returns above it closes
  // instead.
  held_.reset(new Held{std::move(fd)});
  return true;
}

void JobLock::release() {
  // Closing the descriptor lets go of its lock.
  held_.reset();
}

bool jobLockHeld(const std::string& databasePath, const std::string& jobId, bool& held,
                 std::string& error) {
  OwnedFd fd(::open(databasePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    error = "cannot open '" + databasePath + "' to test a job's lock: " + std::strerror(errno);
    return false;
  }
  // Asks whether an exclusive lock could be placed, without placing it. The kernel sets l_type to
  // F_UNLCK if so, else describes the lock in the way. This descriptor is a separate one, so a
  // lock this process holds through JobLock counts as held too.
  struct flock byte = lockByte(jobId, F_WRLCK);
  bool tested = fcntl(fd.get(), F_OFD_GETLK, &byte) == 0;
  int code = errno;
  if (!tested) {
    error = "cannot test a job's lock on '" + databasePath + "': " + std::strerror(code);
    return false;
  }
  held = byte.l_type != F_UNLCK;
  return true;
}
