#include <windows.h>

#include <chrono>
#include <cstdlib>

#include "station/record/database.h"
#include "station/record/record_os.h"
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

JobLock::~JobLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool JobLock::take(const std::string& path, std::string& error) {
  // Not inheritable (no SECURITY_ATTRIBUTES), so the runs do not keep it.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // Another job holds it open in a way that excludes us: it is alive.
    if (code == ERROR_SHARING_VIOLATION) return false;
    error = "cannot make the lock file '" + path + "' (error " + std::to_string(code) + ")";
    return false;
  }
  OVERLAPPED at = {};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
      error = "cannot lock '" + path + "' (error " + std::to_string(code) + ")";
    return false;
  }
  path_ = path;
  handle_ = reinterpret_cast<long long>(h);
  return true;
}

void JobLock::releaseAndRemove() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Marked for deletion while still held; the file goes when the handle closes.
  FILE_DISPOSITION_INFO dispose = {TRUE};
  SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(h);
  handle_ = -1;
}
