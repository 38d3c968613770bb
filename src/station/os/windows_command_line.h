// Joining arguments into one Windows command line that the C runtime of the
// started program splits back into exactly those arguments (the rules of
// CommandLineToArgvW: double quotes group, backslashes are literal unless they
// precede a double quote). Used by child_process_win32.cpp; plain text, so it is
// tested on every platform.
#pragma once

#include <string>
#include <vector>

// One argument, quoted only when it needs it (empty, or holding a space, tab or
// double quote).
std::string windowsArgument(const std::string& arg);

// The program path and the arguments, each quoted so and separated by spaces.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);
