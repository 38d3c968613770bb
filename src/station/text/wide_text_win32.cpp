/*
 * Converts text in two steps: a first system call measures the result, a second fills a string of
 * that size. Two private helpers do this for each direction and report failure through a flag, and
 * the strict and lenient public functions differ in the flags they pass. The ANSI check builds on
 * these, converting there and back and comparing.
 */
#include <windows.h>

#include "station/text/wide_text.h"

namespace {

std::wstring toWide(UINT codePage, DWORD flags, const std::string& text, bool& valid) {
  valid = true;
  // The system call fails on a length of 0, so without this an empty text would count as invalid.
  if (text.empty()) return std::wstring();
  int length = static_cast<int>(text.size());
  // With an explicit length no terminating null is counted, so needed is exactly the size of the
  // result.
  int needed = MultiByteToWideChar(codePage, flags, text.data(), length, nullptr, 0);
  if (needed <= 0) {
    valid = false;
    return std::wstring();
  }
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(codePage, flags, text.data(), length, &wide[0], needed);
  return wide;
}

std::string toUtf8(DWORD flags, const std::wstring& wide, bool& valid) {
  valid = true;
  if (wide.empty()) return std::string();
  int length = static_cast<int>(wide.size());
  int needed =
      WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) {
    valid = false;
    return std::string();
  }
  std::string utf8(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, flags, wide.data(), length, &utf8[0], needed, nullptr, nullptr);
  return utf8;
}

}  // namespace

bool wideFromUtf8(const std::string& utf8, std::wstring& wide) {
  bool valid = false;
  wide = toWide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, valid);
  return valid;
}

std::wstring wideText(const std::string& utf8) {
  bool valid = false;
  return toWide(CP_UTF8, 0, utf8, valid);
}

bool utf8FromWide(const std::wstring& wide, std::string& utf8) {
  bool valid = false;
  utf8 = toUtf8(WC_ERR_INVALID_CHARS, wide, valid);
  return valid;
}

std::string utf8Text(const std::wstring& wide) {
  bool valid = false;
  return toUtf8(0, wide, valid);
}

// Goes through UTF-16, since the system has no direct conversion between two code pages; a failed
// first step gives "".
std::string utf8FromAnsi(const std::string& ansi) {
  bool valid = false;
  return utf8Text(toWide(CP_ACP, 0, ansi, valid));
}

bool survivesAnsi(const std::string& utf8, std::string& received) {
  std::wstring wide;
  if (!wideFromUtf8(utf8, wide)) {
    received.clear();
    return false;
  }
  if (wide.empty()) {
    received.clear();
    return true;
  }
  // What the system gives the program: its own conversion, best-fit look-alikes
  // included.
  int length = static_cast<int>(wide.size());
  int needed = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string ansi(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
  if (needed > 0)
    WideCharToMultiByte(CP_ACP, 0, wide.data(), length, &ansi[0], needed, nullptr, nullptr);
  received = utf8FromAnsi(ansi);
  // Unchanged only when the bytes read back as the same text and no character
  // needed a look-alike or the default "?". A UTF-8 ANSI code page (65001) takes
  // neither the flag nor the used-default report, and holds every character.
  bool valid = false;
  // wide is not empty here, so an empty ansi means the conversion failed. "ａ" sent as "a" reads
  // back as "a" and stops here.
  if (ansi.empty() || toWide(CP_ACP, 0, ansi, valid) != wide) return false;
  if (GetACP() == CP_UTF8) return true;
  BOOL usedDefault = FALSE;
  std::string exact(ansi.size(), '\0');
  // The buffer has ansi's size: a strict result needing more bytes makes the call return 0, which
  // the length comparison rejects.
  int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), length, &exact[0],
                                    static_cast<int>(exact.size()), nullptr, &usedDefault);
  return written == static_cast<int>(ansi.size()) && !usedDefault && exact == ansi;
}
