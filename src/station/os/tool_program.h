// The tool as a program of this OS: where it is, and how its arguments and its
// printed texts cross between it and readerflash. One file per OS:
// tool_program_posix.cpp, tool_program_win32.cpp. Paths and texts are UTF-8.
#pragma once

#include <string>

// The tool `name` (without ".exe"): beside readerflash's own executable first, then
// in the directories of the PATH. "" when neither has it. argv0 helps where the
// system cannot say where the running executable is.
std::string findTool(const std::string& name, const char* argv0);

// True when the tool, started with arg among its arguments, receives it unchanged;
// otherwise instead says what it receives. On Windows the tool, a program of the
// ANSI API, gets its command line in the ANSI code page, where a character the
// code page lacks becomes a look-alike ("ａ" becomes "a") or "?"; on POSIX it gets
// the bytes as given.
bool toolReceivesUnchanged(const std::string& arg, std::string& instead);

// A text the tool printed (an error message) as readerflash's UTF-8: on Windows the
// tool prints in the ANSI code page.
std::string textFromTool(const std::string& printed);
