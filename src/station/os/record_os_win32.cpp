#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "station/os/record_os.h"
#include "station/os/win32_handle.h"
#include "station/text/wide_text.h"

std::string defaultDatabasePath() {
  // Through the wide call: the folder holds the user's name, which the ANSI code
  // page may not.
  wchar_t data[MAX_PATH * 4];
  DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", data, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return "";
  return utf8Text(std::wstring(data, length)) + "\\readerflash\\runs.db";
}

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}

std::string newJobId() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return hostName() + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(bytes),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return "";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) hex += {digits[c >> 4], digits[c & 15]};
  return hex;
}

Placement placeNewFile(const std::string& from, const std::string& to, std::string& error) {
  // Without MOVEFILE_REPLACE_EXISTING a name in use is never taken over.
  if (MoveFileExW(wideText(from).c_str(), wideText(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return Placement::Placed;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return Placement::Exists;
  error = "cannot name it '" + to + "' (error " + std::to_string(code) + ")";
  return Placement::Failed;
}

bool isReadOnlyFile(const std::string& path) {
  std::wstring wide = wideText(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (attributes & FILE_ATTRIBUTE_READONLY) return true;
  OwnedWinHandle h(CreateFileW(wide.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return !h && GetLastError() == ERROR_ACCESS_DENIED;
}

namespace {

// The database file through its wide name, for locking only: read access, every
// kind of sharing (SQLite's own handles must not be kept out), not inheritable.
OwnedWinHandle openForLock(const std::string& databasePath, DWORD& code) {
  OwnedWinHandle h(CreateFileW(wideText(databasePath).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  code = h ? 0 : GetLastError();
  return h;
}

// Locks the job's byte without waiting: 1 taken, 0 held by another, -1 failed
// (code set).
int lockJobByte(HANDLE h, const std::string& jobId, DWORD& code) {
  uint64_t offset = jobLockOffset(jobId);
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return 1;
  code = GetLastError();
  return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? 0 : -1;
}

}  // namespace

struct JobLock::Held {
  OwnedWinHandle handle;
};

JobLock::JobLock() = default;

JobLock::~JobLock() {
  release();
}

bool JobLock::take(const std::string& databasePath, const std::string& jobId, std::string& error) {
  release();
  DWORD code = 0;
  OwnedWinHandle h = openForLock(databasePath, code);
  if (!h) {
    error = "cannot open '" + databasePath + "' for the job's lock (error " + std::to_string(code) +
            ")";
    return false;
  }
  int taken = lockJobByte(h.get(), jobId, code);
  if (taken != 1) {
    if (taken < 0)
      error = "cannot lock '" + databasePath + "' for the job (error " + std::to_string(code) + ")";
    return false;
  }
  held_.reset(new Held{std::move(h)});
  return true;
}

void JobLock::release() {
  // Closing the handle lets go of its locks.
  held_.reset();
}

bool jobLockHeld(const std::string& databasePath, const std::string& jobId, bool& held,
                 std::string& error) {
  DWORD code = 0;
  OwnedWinHandle h = openForLock(databasePath, code);
  if (!h) {
    error = "cannot open '" + databasePath + "' to test a job's lock (error " +
            std::to_string(code) + ")";
    return false;
  }
  // Windows cannot ask who holds a lock: taking it tells, and it is let go at once.
  int taken = lockJobByte(h.get(), jobId, code);
  h.reset();
  if (taken < 0) {
    error =
        "cannot test a job's lock on '" + databasePath + "' (error " + std::to_string(code) + ")";
    return false;
  }
  held = taken == 0;
  return true;
}
