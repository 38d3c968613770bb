#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "station/os/posix_fd.h"
#include "station/os/record_file.h"

const char* const TEXT_LINE_END = "\n";

namespace {

std::string openError(int code) {
  // O_NOFOLLOW on a link gives ELOOP, whose own text ("Too many levels of
  // symbolic links") would puzzle a technician.
  if (code == ELOOP) return "a symbolic link";
  return std::strerror(code);
}

// All of data at offset; false with errno set.
bool writeAllAt(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    ssize_t done = pwrite(fd, data, size, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
    offset += done;
  }
  return true;
}

// Opened without following a link, close-on-exec, without blocking on a FIFO or a
// device; refused unless a regular file. -1 with error set.
int openRegular(const std::string& path, int flags, std::string& error) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    error = openError(errno);
    return -1;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return -1;
  }
  // Regular files never block; clear it anyway so writes behave as plain writes.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Holds an flock for as long as it lives.
struct FileLock {
  int fd;
  bool held;
  explicit FileLock(int f) : fd(f) {
    int r;
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    held = r == 0;
  }
  ~FileLock() {
    if (held) flock(fd, LOCK_UN);
  }
};

}  // namespace

struct SharedAppendFile::Impl {
  OwnedFd file;
};

SharedAppendFile::SharedAppendFile() : impl_(new Impl) {}

SharedAppendFile::~SharedAppendFile() = default;

bool SharedAppendFile::open(const std::string& path, std::string& error) {
  // O_RDWR: the last byte is read to see whether a line end is missing.
  impl_->file.reset(openRegular(path, O_RDWR | O_CREAT, error));
  return static_cast<bool>(impl_->file);
}

bool SharedAppendFile::append(const std::string& prefixWhenEmpty, const std::string& text,
                              std::string& error) {
  const int fd = impl_->file.get();
  FileLock lock(fd);
  if (!lock.held) {
    error = std::string("cannot be locked: ") + std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    error = std::strerror(errno);
    return false;
  }
  const off_t length = info.st_size;
  std::string block;
  if (length == 0) {
    block = prefixWhenEmpty;
  } else {
    char last = 0;
    if (pread(fd, &last, 1, length - 1) != 1) {
      error = std::strerror(errno);
      return false;
    }
    if (last != '\n') block = "\r\n";
  }
  block += text;
  if (writeAllAt(fd, block.data(), block.size(), length)) return true;
  error = std::strerror(errno);
  // What was written of the block goes again; the file is as before the append.
  while (ftruncate(fd, length) != 0 && errno == EINTR) {
  }
  return false;
}

struct NewRecordFile::Impl {
  OwnedFd file;
  off_t written = 0;
};

NewRecordFile::NewRecordFile() : impl_(new Impl) {}

NewRecordFile::~NewRecordFile() = default;

bool NewRecordFile::create(const std::string& path, std::string& error) {
  impl_->file.reset(openRegular(path, O_WRONLY | O_CREAT | O_EXCL, error));
  return static_cast<bool>(impl_->file);
}

bool NewRecordFile::write(const char* data, size_t size, std::string& error) {
  if (!writeAllAt(impl_->file.get(), data, size, impl_->written)) {
    error = std::strerror(errno);
    return false;
  }
  impl_->written += static_cast<off_t>(size);
  return true;
}

bool NewRecordFile::close(std::string& error) {
  if (!impl_->file.close()) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool createJobDirectory(const std::string& parent, const std::string& base, std::string& name,
                        std::string& error) {
  for (int n = 1; n < 1000; ++n) {
    name = n == 1 ? base : base + "-" + std::to_string(n);
    // mkdir never follows a link: a link of that name counts as taken.
    if (mkdir((parent + "/" + name).c_str(), 0777) == 0) return true;
    if (errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
  }
  error = "too many jobs started in the same second";
  return false;
}

void removeRecordFile(const std::string& path) {
  unlink(path.c_str());
}

void removeJobDirectory(const std::string& parent, const std::string& name) {
  rmdir((parent + "/" + name).c_str());
}
