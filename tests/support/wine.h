// Running the Windows build under Wine, with COM ports linked to pseudo-terminals.
#pragma once

#include <string>
#include <vector>

#include "process.h"

namespace wine {

// The wine64 loader: wine64 or wine from PATH, else /usr/lib/wine/wine64; "" when
// Wine is not installed.
std::string loader();
// The wineserver belonging to loader(); "" when none is found.
std::string server();
// True when FLASHTOOL_REQUIRE_WINE=1: a missing Wine or Windows build is then a
// test failure instead of a skip.
bool required();
// $FLASHTOOL_WINDOWS_BUILD_DIR, else the directory configured at build time.
std::string windowsBuildDir();
// The path of name.exe inside windowsBuildDir() (looked for in src/app,
// tests/port/win, tests/station/win and the top), or "" when it has not been built.
std::string exe(const std::string& name);
// The prefix that run() uses: <test work dir>/wineprefix.
std::string prefix();
// Makes the prefix usable, once per test process: creates it on first use (under
// a file lock, so parallel test processes do not race; a marker file makes re-use
// fast), keeps a wineserver running for it and runs one trivial program so that
// Wine's device manager has made its own links. False when Wine is missing or the
// prefix cannot be made.
bool ensurePrefix();
// A COM number from 100 up that no test process holds: this process holds it
// (an exclusive lock on a file of its own, given up by unlinkComPort or when the
// process ends, however it ends). -1 when every number is held.
int allocateComNumber();
// <prefix>/dosdevices/comN -> target (replacing an old link). n must be >= 100.
bool linkComPort(int n, const std::string& target);
// Removes the link and gives the number up.
void unlinkComPort(int n);
// Runs exePath with args under the prefix; "\r\n" in its output turned into "\n".
ProcessResult run(const std::string& exePath, const std::vector<std::string>& args,
                  const ProcessOptions& options = {});
// The environment entries run() adds (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES).
std::vector<std::string> environment();
// What Wine itself printed when it could not run a program (its loader's and its
// server's own messages on standard error), or "" when the run shows none.
std::string startFailure(const ProcessResult& result);
// A POSIX path as the Windows build sees it under Wine: Z: and backslashes.
std::string windowsPath(const std::string& posixPath);

}  // namespace wine
