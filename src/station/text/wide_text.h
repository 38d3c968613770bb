// Windows only: readerflash's UTF-8 text to and from the UTF-16 of the system's wide
// calls, and the ANSI code page that the tool, a program of the ANSI API, receives
// its command line in and prints in.
#pragma once

#include <string>

// UTF-8 to UTF-16; false (and wide empty) when utf8 is not valid UTF-8.
bool wideFromUtf8(const std::string& utf8, std::wstring& wide);

// The same for text known to be valid (built from UTF-16 that was): an invalid
// byte becomes U+FFFD.
std::wstring wideText(const std::string& utf8);

// UTF-16 to UTF-8; false when wide is not valid UTF-16 (an unpaired surrogate,
// which a Windows file name may hold and UTF-8 cannot).
bool utf8FromWide(const std::wstring& wide, std::string& utf8);

// The same for text from the system (its messages): an unpaired surrogate becomes
// U+FFFD.
std::string utf8Text(const std::wstring& wide);

// Text in the ANSI code page (what the tool prints) as UTF-8.
std::string utf8FromAnsi(const std::string& ansi);

// True when text reaches a program of the ANSI API unchanged: the system converts
// the wide command line into the ANSI code page, mapping a character it lacks to a
// look-alike ("ａ" to "a") or to "?". received is what that program gets, as UTF-8.
bool survivesAnsi(const std::string& utf8, std::string& received);
