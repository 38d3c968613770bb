#include "station/os/windows_command_line.h"

std::string windowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled, and the quote itself escaped.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  // Before the closing quote, backslashes are doubled so that they stay literal.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is read up to the next quote, without escapes: quote it plainly.
  std::string line = "\"" + program + "\"";
  for (const std::string& a : args) line += " " + windowsArgument(a);
  return line;
}
