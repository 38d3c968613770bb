/*
 * Gives the job log and the transcripts their Windows form. Both kinds of file are opened through
 * openRegular, which vets the path, and written through writeAllAt at an explicit offset, so
 * writes do not depend on the handle's file pointer. SharedAppendFile measures the end afresh
 * under a FileLock for each append, while NewRecordFile counts its own bytes. A successful open or
 * create must come before append or write.
 */
#include <windows.h>


#include "station/os/record_file.h"
#include "station/os/win32_handle.h"
#include "station/text/wide_text.h"

const char* const TEXT_LINE_END = "\r\n";

namespace {

// The system's texts end in a period and a line break, so the tail is trimmed to let callers embed
// them: "Access is denied.\r\n" becomes "Access is denied". A code without a text gives "error "
// and the number.
std::string systemMessage(DWORD code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in text, hence the cast and
  // the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed for placeholders
  // such as %1.
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length ? std::string(text, length) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

// Opened with the handle not inheritable (no security attributes), a reparse
// point itself rather than what it points to, then refused unless a plain file
// on a disk. INVALID_HANDLE_VALUE with error set.
HANDLE openRegular(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                   std::string& error) {
  HANDLE file = CreateFileW(wideText(path).c_str(), access, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = systemMessage(GetLastError());
    return file;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // The checks run on the open handle, not on the path, so what was checked is what gets used even
  // if the name changes meanwhile. The file type test turns away pipes and consoles.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    error = "not a regular file";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = "a symbolic link (reparse point)";
  } else {
    return file;
  }
  CloseHandle(file);
  return INVALID_HANDLE_VALUE;
}

// Splits a 64-bit offset into the two halves Windows takes: 0x100000005 gives Offset 5 and
// OffsetHigh 1.
OVERLAPPED at(LONGLONG offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

// All of data at offset; false with the system's error code still to be taken.
bool writeAllAt(HANDLE file, const char* data, size_t size, LONGLONG offset) {
  while (size > 0) {
    // WriteFile counts in a DWORD, so large data goes in pieces of at most 256 MiB: 600 MiB is
    // written as 256, 256 and 88.
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD done = 0;
    OVERLAPPED position = at(offset);
    if (!WriteFile(file, data, chunk, &done, &position)) return false;
    // A success that wrote nothing would loop forever. It sets no error code, so one is supplied
    // for the callers, who read GetLastError.
    if (done == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    data += done;
    size -= done;
    offset += done;
  }
  return true;
}

// Holds an exclusive lock on the whole file for as long as it lives.
struct FileLock {
  HANDLE file;
  bool held;
  explicit FileLock(HANDLE f) : file(f) {
    OVERLAPPED whole = at(0);
    // Without LOCKFILE_FAIL_IMMEDIATELY this waits for the other job. The range reaches far past
    // the present end, so it also covers the bytes about to be appended.
    held = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0;
  }
  ~FileLock() {
    OVERLAPPED whole = at(0);
    // The range must be exactly the one locked, or the unlock fails.
    if (held) UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  }
};

}  // namespace

struct SharedAppendFile::Impl {
  OwnedWinHandle file;
};

SharedAppendFile::SharedAppendFile() : impl_(new Impl) {}

SharedAppendFile::~SharedAppendFile() = default;

bool SharedAppendFile::open(const std::string& path, std::string& error) {
  // Shared for reading and writing: another job appends under the lock, and the
  // technician may open the log while the job runs.
  impl_->file.reset(openRegular(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error));
  return static_cast<bool>(impl_->file);
}

bool SharedAppendFile::append(const std::string& prefixWhenEmpty, const std::string& text,
                              std::string& error) {
  // Taken before the size is read: otherwise another job could append in between and this block
  // would overwrite its text.
  FileLock lock(impl_->file.get());
  if (!lock.held) {
    error = "cannot be locked: " + systemMessage(GetLastError());
    return false;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl_->file.get(), &size)) {
    error = systemMessage(GetLastError());
    return false;
  }
  const LONGLONG length = size.QuadPart;
  std::string block;
  if (length == 0) {
    block = prefixWhenEmpty;
  } else {
    char last = 0;
    DWORD got = 0;
    // In a file of 120 bytes this reads offset 119. The lock belongs to this handle, so it does
    // not bar the read.
    OVERLAPPED position = at(length - 1);
    if (!ReadFile(impl_->file.get(), &last, 1, &got, &position) || got != 1) {
      error = systemMessage(GetLastError());
      return false;
    }
    if (last != '\n') block = "\r\n";
  }
  block += text;
  if (writeAllAt(impl_->file.get(), block.data(), block.size(), length)) return true;
  // Fetched before the calls below can replace the error code. The lock is still held while the
  // file is cut, so another job's append cannot be cut off with it.
  error = systemMessage(GetLastError());
  // What was written of the block goes again; the file is as before the append.
  LARGE_INTEGER end{};
  end.QuadPart = length;
  if (SetFilePointerEx(impl_->file.get(), end, nullptr, FILE_BEGIN))
    SetEndOfFile(impl_->file.get());
  return false;
}

struct NewRecordFile::Impl {
  OwnedWinHandle file;
  // Offset of the next write. It moves only after a complete write, so a write following a failed
  // one starts at the same place.
  LONGLONG written = 0;
};

NewRecordFile::NewRecordFile() : impl_(new Impl) {}

NewRecordFile::~NewRecordFile() = default;

bool NewRecordFile::create(const std::string& path, std::string& error) {
  // Others may read the transcript while it grows, but cannot open it for writing.
  impl_->file.reset(openRegular(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, error));
  return static_cast<bool>(impl_->file);
}

bool NewRecordFile::write(const char* data, size_t size, std::string& error) {
  if (!writeAllAt(impl_->file.get(), data, size, impl_->written)) {
    error = systemMessage(GetLastError());
    return false;
  }
  impl_->written += static_cast<LONGLONG>(size);
  return true;
}

bool NewRecordFile::close(std::string& error) {
  if (!impl_->file.close()) {
    error = systemMessage(GetLastError());
    return false;
  }
  return true;
}

bool createJobDirectory(const std::string& parent, const std::string& base, std::string& name,
                        std::string& error) {
  // Creating is itself the test for a free name, so two jobs cannot both get the same one. The
  // names tried run from base through base-2 up to base-999.
  for (int n = 1; n < 1000; ++n) {
    name = n == 1 ? base : base + "-" + std::to_string(n);
    if (CreateDirectoryW(wideText(parent + "\\" + name).c_str(), nullptr)) return true;
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS) {
      error = systemMessage(code);
      return false;
    }
  }
  error = "too many jobs started in the same second";
  return false;
}

// The result is ignored, so a failed removal goes unreported.
void removeRecordFile(const std::string& path) {
  DeleteFileW(wideText(path).c_str());
}

void removeJobDirectory(const std::string& parent, const std::string& name) {
  RemoveDirectoryW(wideText(parent + "\\" + name).c_str());
}
