#include <windows.h>


#include "station/os/tool_program.h"
#include "station/text/wide_text.h"

namespace {

bool isFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Through the wide calls: a folder whose name the ANSI code page lacks is still
// this folder, not a look-alike that holds another tool or none.
std::wstring ownDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return L"";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? L"" : path.substr(0, cut);
}

std::wstring environmentPath() {
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return L"";
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(L"PATH", &value[0], size);
  value.resize(length < size ? length : 0);
  return value;
}

// The path as readerflash's UTF-8; "" when it cannot be one (an unpaired surrogate).
std::string found(const std::wstring& path) {
  std::string utf8;
  return utf8FromWide(path, utf8) ? utf8 : "";
}

}  // namespace

std::string findTool(const std::string& name, const char*) {
  std::wstring file = wideText(name) + L".exe";
  std::wstring own = ownDirectory();
  if (!own.empty() && isFile(own + L"\\" + file)) return found(own + L"\\" + file);
  std::wstring dirs = environmentPath();
  size_t start = 0;
  while (start < dirs.size()) {
    size_t end = dirs.find(L';', start);
    if (end == std::wstring::npos) end = dirs.size();
    std::wstring dir = dirs.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring joined = dir + (dir.back() == L'\\' || dir.back() == L'/' ? L"" : L"\\") + file;
      if (isFile(joined)) return found(joined);
    }
    start = end + 1;
  }
  return "";
}

bool toolReceivesUnchanged(const std::string& arg, std::string& instead) {
  std::string received;
  if (survivesAnsi(arg, received)) return true;
  instead = "'" + received + "' (the ANSI code page here is " + std::to_string(GetACP()) + ")";
  return false;
}

std::string textFromTool(const std::string& printed) {
  return utf8FromAnsi(printed);
}

// The C runtime's own writes hand a console the bytes in its code page, which
// need not be UTF-8 (the ANSI code page under Wine); the console's wide call shows
// any name.
