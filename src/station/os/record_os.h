// The OS side of the stores: the user's data folder, the machine's name, a job id,
// random bytes, putting a new file in place without replacing one, and the lock a
// job holds on its database for its lifetime. One file per OS:
// record_os_posix.cpp (open-file-description locks), record_os_win32.cpp
// (LockFileEx, wide names).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The run database's default place: %LOCALAPPDATA%\readerflash\runs.db on Windows,
// $XDG_DATA_HOME/readerflash/runs.db or ~/.local/share/readerflash/runs.db on
// POSIX; "" when the environment names no such folder.
std::string defaultDatabasePath();

// This machine's name; "" when it does not say.
std::string hostName();

// A text no other job on this machine or another has: host, process and a time.
std::string newJobId();

// bytes random bytes from the system's generator as lower-case hex; "" when it
// fails.
std::string randomHex(size_t bytes);

enum class Placement { Placed, Exists, Failed };
// Gives the file at from the name to, in the same folder, unless a file (or link)
// already has that name: Exists then, and from is left as it was. Failed with
// error set when it cannot be done. The new name is made durable (the folder
// synced) where the system allows.
Placement placeNewFile(const std::string& from, const std::string& to, std::string& error);

// True when a file exists at path and this process cannot write it.
bool isReadOnlyFile(const std::string& path);

// Where a job's lock byte lies in its database file: the job id hashed (FNV-1a)
// into 2^40 offsets from 2^62 up, far beyond the bytes SQLite locks (about 1 GiB)
// and any size the file will reach. Two live jobs meet on one byte only when their
// ids hash alike; the second then cannot start ("in use"), and a dead job whose
// byte a live one holds looks alive until that one ends: never the other way round.
inline uint64_t jobLockOffset(const std::string& jobId) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : jobId) hash = (hash ^ c) * 1099511628211ull;
  return (uint64_t{1} << 62) + (hash & ((uint64_t{1} << 40) - 1));
}

// A job's liveness lock: an exclusive lock on the job's byte (jobLockOffset) of the
// database file itself, through a handle of our own. A lock belongs to the file,
// not to a name, so every name of the database (links, relative and absolute
// paths, other drive mappings, short names) sees it, and no lock file is made.
// Held from take() until release(), destruction or the end of the process in any
// way (a kill, a power loss): the system drops it then, which is how the next job
// tells a dead job from a live one. The handle is not inherited by child
// processes. On POSIX the lock is an open-file-description lock, which no other
// descriptor's close drops; but closing our own descriptor drops the classic
// POSIX locks this process's SQLite connections hold on the file, so take(),
// release() and jobLockHeld() are called only while this process has no
// transaction open on it.
class JobLock {
 public:
  JobLock();
  ~JobLock();
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  // Takes the lock without waiting. False when another job holds it, or with
  // error set when the database file cannot be opened or locked at all.
  bool take(const std::string& databasePath, const std::string& jobId, std::string& error);
  // Lets go of the lock.
  void release();

 private:
  struct Held;  // the OS's owned handle, held while the lock is
  std::unique_ptr<Held> held_;
};

// Whether a live job holds jobId's lock on the database file at databasePath
// (through any name). False with error set when the file cannot be opened or the
// lock not tested.
bool jobLockHeld(const std::string& databasePath, const std::string& jobId, bool& held,
                 std::string& error);
