// The OS side of the record: the user's data folder, the machine's name, a job id,
// and the lock a job holds for its lifetime. One file per OS: record_os_posix.cpp
// (flock), record_os_win32.cpp (LockFileEx).
#pragma once

#include <string>

// This machine's name; "" when it does not say.
std::string hostName();

// A text no other job on this machine or another has: host, process and a time.
std::string newJobId();

// An exclusive lock on a file, held from take() until the object is destroyed or
// the process ends in any way (a kill, a power loss): the operating system drops it
// then, which is how the next job tells a dead job from a live one. The file is
// created when missing; its handle is not inherited by child processes.
class JobLock {
 public:
  JobLock() = default;
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  // Takes the lock without waiting. False when another process holds it, or with
  // error set when the file cannot be made or locked at all.
  bool take(const std::string& path, std::string& error);
  // Lets go of the lock and deletes its file.
  void releaseAndRemove();

 private:
  std::string path_;
  long long handle_ = -1;  // a descriptor or a HANDLE
};
