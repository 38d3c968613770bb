// Prints every file on a disk that this process has a handle to, one
// "open: <path>" line each, the first being its own executable, which it opens
// itself so that a test can see the list is read. Copied beside readerflash.exe
// as dostrel.exe, it shows what a run inherits from readerflash.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(length > 0 ? static_cast<size_t>(length) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], length, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main() {
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  HANDLE own = CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (own == INVALID_HANDLE_VALUE) return 1;
  std::printf("open: %s\n", utf8(self).c_str());
  for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
    HANDLE h = reinterpret_cast<HANDLE>(value);
    if (h == own || GetFileType(h) != FILE_TYPE_DISK) continue;
    wchar_t name[4096];
    DWORD length = GetFinalPathNameByHandleW(h, name, 4096, FILE_NAME_NORMALIZED);
    if (length > 0 && length < 4096) std::printf("open: %s\n", utf8(name).c_str());
  }
  return 0;
}
