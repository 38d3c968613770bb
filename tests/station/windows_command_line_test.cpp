// The command line a Windows child gets: its C runtime must split it back into
// exactly the arguments readerflash was given.
#include "station/os/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The C runtime's splitting rules (CommandLineToArgvW), for the arguments after
// the program name.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks at the end of the line do not make an empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
      if (line[i] == '\\') {
        // Backslashes are special only before a quote, so the whole run is counted first. Five and
        // a quote give two backslashes and a literal quote; four and a quote give two backslashes,
        // and the quote opens or closes quoting.
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            continue;
          }
          --i;  // the quote is read below
          continue;
        }
        arg.append(n, '\\');
        // i is already past the run, and the for loop will add one more.
        --i;
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes, a doubled quote stands for one quote and quoting goes on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
          continue;
        }
        quoted = !quoted;
        continue;
      }
      arg += line[i];
    }
    // Added even when empty, which is how "" becomes an argument.
    args.push_back(arg);
  }
  return args;
}

TEST(WindowsCommandLine, ArgumentsSurviveTheSplitting) {
  const std::vector<std::string> args = {
      "/p:3",       "/kob:C:\\My Documents\\KOB v2.00.hex",
      "",           "/os:\"quoted.hex\"",
      "trailing\\", "C:\\dir with space\\",
      "a\\\\\"b",   "tab\there",
  };
  std::string line = windowsCommandLine("C:\\Program Files\\bench\\dostrel.exe", args);
  EXPECT_EQ(line.substr(0, 40), "\"C:\\Program Files\\bench\\dostrel.exe\" /p:");
  // The first quote followed by a blank closes the program name, which the splitter above does not
  // handle.
  std::string rest = line.substr(line.find("\" ") + 2);
  EXPECT_EQ(splitLikeWindows(rest), args) << line;
}

TEST(WindowsCommandLine, PlainArgumentsStayUnquoted) {
  EXPECT_EQ(windowsArgument("/a:31"), "/a:31");
  EXPECT_EQ(windowsArgument("C:\\fw\\app.hex"), "C:\\fw\\app.hex");
  EXPECT_EQ(windowsArgument("a b"), "\"a b\"");
  EXPECT_EQ(windowsArgument(""), "\"\"");
  // The last backslash is doubled, or it would turn the closing quote into a literal one.
  EXPECT_EQ(windowsArgument("C:\\a b\\"), "\"C:\\a b\\\\\"");
}

}  // namespace
