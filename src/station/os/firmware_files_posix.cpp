/*
 * Reads firmware files with a size limit, and makes and removes the private folders and read-only
 * copies of a job. Reading checks the path, opens it, checks the opened file again and then hands
 * a small read function to readToEnd. A job folder comes first, then the folders and files in it;
 * removal runs the other way, since rmdir takes only empty folders. Failures of reading and
 * creating come back as text, those of removal are dropped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "station/os/firmware_files.h"
#include "station/os/posix_fd.h"
#include "station/os/read_to_end.h"

namespace {

std::string openFault(int error) {
  // ENOTDIR means that a part of the path before the last is no folder, so the file cannot exist
  // either.
  if (error == ENOENT || error == ENOTDIR) return "no such file";
  if (error == EACCES) return "no permission to read it";
  return std::strerror(error);
}

}  // namespace

bool readFirmwareFile(const std::string& path, size_t limit, std::vector<uint8_t>& content,
                      std::string& why, const char* kind) {
  content.clear();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    why = openFault(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // O_NONBLOCK: should the path have become a pipe since, the open does not wait
  // for a writer; the check below refuses it.
  OwnedFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    why = openFault(errno);
    return false;
  }
  // fstat looks at the opened file itself, which the path may have come to name only after the
  // stat above. It also renews info, whose size is used below.
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "not a regular file";
    return false;
  }
  // Shifting by 20 turns bytes into MiB: 67108864 becomes 64.
  const std::string tooLarge =
      "larger than " + std::to_string(limit >> 20) + " MiB, more than " + kind + " can be";
  // A file of exactly limit bytes passes.
  if (static_cast<unsigned long long>(info.st_size) > limit) {
    why = tooLarge;
    return false;
  }
  const int fd = file.get();
  // Returns the bytes read, 0 at the end of the file, or -1 with failure set. A read broken off by
  // a signal is repeated, not reported.
  auto readSome = [fd](uint8_t* into, size_t room, std::string& failure) -> long long {
    for (;;) {
      ssize_t got = read(fd, into, room);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      failure = std::string("cannot be read: ") + std::strerror(errno);
      return -1;
    }
  };
  return readToEnd(static_cast<size_t>(info.st_size), limit, tooLarge, readSome, content, why);
}

bool makeJobFolder(std::string& folder, std::string& error) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would land in the root directory.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/readerflash-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  name.push_back('\0');
  // mkdtemp makes a new folder with a random name, readable by this user alone.
  if (!mkdtemp(name.data())) {
    error = std::strerror(errno);
    return false;
  }
  folder = name.data();
  return true;
}

bool makeFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool writeReadOnlyFile(const std::string& path, const std::vector<uint8_t>& content,
                       std::string& error) {
  // O_EXCL makes the open fail on an existing name, even a symbolic link. Mode 0400 binds later
  // opens; this descriptor can still write.
  OwnedFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400));
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < content.size()) {
    // write may take less than asked: of 10000 bytes it may take 4096, and the next pass offers
    // the remaining 5904.
    ssize_t put = write(file.get(), content.data() + written, content.size() - written);
    if (put < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, or the loop could go round forever.
    if (put <= 0) {
      error = put < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    written += static_cast<size_t>(put);
  }
  // Closed by hand because some file systems report a failed write only at close.
  if (!file.close()) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void removeFile(const std::string& path) {
  // Not there (never made) is fine; anything else is left in the temporary folder.
  unlink(path.c_str());
}

void removeFolder(const std::string& path) {
  rmdir(path.c_str());
}
