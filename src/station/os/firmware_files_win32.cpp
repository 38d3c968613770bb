/*
 * Reads firmware files with a size limit, and makes and removes a job's folders and read-only
 * copies through the wide-character Windows API. Paths arrive in UTF-8 and pass through widePath
 * before each system call; only the new job folder's path goes back through utf8Path. Reading
 * first lets openRegularFile refuse what is not a disk file, then gives readToEnd a reader built
 * on readSome. Files have to be removed before their folder, since RemoveDirectoryW takes only an
 * empty one.
 */
#include <windows.h>

#include <algorithm>

#include "station/os/firmware_files.h"
#include "station/os/read_to_end.h"
#include "station/os/win32_handle.h"

namespace {

// A UTF-8 path for the wide-character API.
std::wstring widePath(const std::string& path) {
  // MultiByteToWideChar treats a length of 0 as an error, so the empty path is answered here.
  if (path.empty()) return std::wstring();
  // Called twice: first for the length alone, then to fill a string of that size. "é.hex" is 6
  // bytes in UTF-8 and 5 units in UTF-16. As the byte count is given, no terminator is counted.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &wide[0], length);
  return wide;
}

std::string utf8Path(const std::wstring& path) {
  if (path.empty()) return std::string();
  // The last two arguments have to be null for CP_UTF8, or the call fails.
  int length = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr,
                                   0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), &text[0], length,
                      nullptr, nullptr);
  return text;
}

std::string fault(DWORD code) {
  // A name with characters Windows does not allow cannot belong to a file, so it reads as a
  // missing one.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME)
    return "no such file";
  if (code == ERROR_ACCESS_DENIED) return "no permission to read it";
  if (code == ERROR_SHARING_VIOLATION) return "in use by another program";
  return "cannot be opened (error " + std::to_string(code) + ")";
}

}  // namespace

namespace {

// Opens a regular file on a disk for reading: a folder, a pipe or a device (NUL,
// CON) is refused. False with why.
bool openRegularFile(const std::wstring& wide, OwnedWinHandle& file, std::string& why) {
  // Asked before opening because CreateFileW refuses a folder with "access denied", which fault()
  // would report as a missing permission.
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = fault(GetLastError());
    return false;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    why = "not a regular file";
    return false;
  }
  // Sharing for reading only: if another program has the file open for writing, this fails with a
  // sharing violation, and none can start writing while it is read.
  file.reset(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    why = fault(GetLastError());
    return false;
  }
  // NUL and CON are character devices and can get past the attribute check; the type of the opened
  // handle tells.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    why = "not a regular file";
    return false;
  }
  return true;
}

// One ReadFile of at most 1 GiB (a DWORD's worth) into into.
long long readSome(HANDLE file, uint8_t* into, size_t room, std::string& why) {
  DWORD got = 0;
  // The explicit <size_t> also keeps the min macro of windows.h from expanding here. With 3 GiB of
  // room, 1 GiB is asked for.
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(room, 1u << 30));
  if (!ReadFile(file, into, wanted, &got, nullptr)) {
    why = "cannot be read (error " + std::to_string(GetLastError()) + ")";
    return -1;
  }
  return got;
}

}  // namespace

bool readFirmwareFile(const std::string& path, size_t limit, std::vector<uint8_t>& content,
                      std::string& why, const char* kind) {
  // Cleared first, so that a refusal before the read leaves no earlier content behind.
  content.clear();
  OwnedWinHandle file;
  if (!openRegularFile(widePath(path), file, why)) return false;
  const std::string tooLarge =
      "larger than " + std::to_string(limit >> 20) + " MiB, more than " + kind + " can be";
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) {
    why = fault(GetLastError());
    return false;
  }
  // The limit itself is still allowed. This check also comes before the cast to size_t below,
  // which could cut off a larger size in a 32-bit program.
  if (static_cast<unsigned long long>(size.QuadPart) > limit) {
    why = tooLarge;
    return false;
  }
  // Read to the end, not to the size seen: a file that grows past the limit is refused.
  HANDLE handle = file.get();
  // The lambda borrows the raw handle; file still owns it and stays open until readToEnd has
  // returned.
  auto reader = [handle](uint8_t* into, size_t room, std::string& failure) {
    return readSome(handle, into, room, failure);
  };
  return readToEnd(static_cast<size_t>(size.QuadPart), limit, tooLarge, reader, content, why);
}

bool makeJobFolder(std::string& folder, std::string& error) {
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  // On success the length leaves out the terminator; when the buffer is too small it is the size
  // needed, hence the second test. The path ends in a backslash, so the stem can follow it
  // directly.
  if (length == 0 || length > MAX_PATH) {
    error = "no temporary directory (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // A name no other job has: CreateDirectoryW fails on one that exists.
  const std::wstring stem = std::wstring(base) + L"readerflash-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount());
  // Process 4321 at tick count 98765 tries readerflash-4321-98765-0, then -1 and so on up to -99.
  // Only a taken name is worth another try; other errors end the search.
  for (int n = 0; n < 100; ++n) {
    std::wstring name = stem + L"-" + std::to_wstring(n);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      folder = utf8Path(name);
      return true;
    }
    // Read at once, before another system call can overwrite it.
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      error = "error " + std::to_string(code);
      return false;
    }
  }
  error = "every name taken";
  return false;
}

bool makeFolder(const std::string& path, std::string& error) {
  if (!CreateDirectoryW(widePath(path).c_str(), nullptr)) {
    error = "error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

bool writeReadOnlyFile(const std::string& path, const std::vector<uint8_t>& content,
                       std::string& error) {
  // CREATE_NEW fails if the name exists, and a share mode of 0 keeps everyone else out while the
  // copy is written. The read-only attribute binds later opens, not this handle.
  OwnedWinHandle file(CreateFileW(widePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_READONLY, nullptr));
  if (!file) {
    error = "error " + std::to_string(GetLastError());
    return false;
  }
  size_t written = 0;
  while (written < content.size()) {
    DWORD put = 0;
    DWORD wanted = static_cast<DWORD>(std::min<size_t>(content.size() - written, 1u << 30));
    // A successful call that wrote nothing also ends the loop, which could otherwise go on
    // forever.
    if (!WriteFile(file.get(), content.data() + written, wanted, &put, nullptr) || put == 0) {
      error = "error " + std::to_string(GetLastError());
      return false;
    }
    written += put;
  }
  // Closed by hand so that a failing close is reported instead of lost in the destructor.
  if (!file.close()) {
    error = "error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

void removeFile(const std::string& path) {
  // A read-only file is not deleted until it is writable again. Not there (never
  // made) is fine; anything else is left in the temporary folder.
  const std::wstring wide = widePath(path);
  // The result is ignored: if the file is missing, DeleteFileW fails as well, and that is fine.
  SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(wide.c_str());
}

void removeFolder(const std::string& path) {
  RemoveDirectoryW(widePath(path).c_str());
}
