// A bench of the factory as a machine of its own, with a host name of its own, for
// tests of several benches sharing one server database.
//
//   BenchMachine bench(build(), "BENCH3", dir_);
//   ASSERT_TRUE(bench.ready()) << bench.error();
//   std::string port = bench.linkPort(sim.slavePath());     // as readerflash names it
//   ProcessResult r = bench.run({"--db", db, "--serials", "1-99", port, "--", ...});
//
// Natively every program of the bench runs in a UTS namespace of its own (unshare
// --uts, then hostname), so gethostname() answers the bench's name. Under Wine the
// computer name is the one of the namespace the prefix's wineserver session began
// in, and every program of one wineserver sees the same one: a Windows bench gets a
// Wine prefix of its own, copied from the tests' prefix (hard links for Wine's own
// files, real copies of the registry and the user profile, which Wine and the
// program write in place), with a persistent wineserver started in its namespace.
// GetComputerName answers in upper case, so give names in upper case. The
// destructor stops that wineserver and removes the copy.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/process.h"

class BenchMachine {
 public:
  // Why benches of their own host names cannot run here (unshare refused: not
  // root), or "" when they can.
  static std::string unavailable();

  // name: letters and digits; folder: where a Windows bench's prefix is copied
  // (on the file system of the tests' prefix).
  BenchMachine(Build build, const std::string& name, const std::string& folder);
  ~BenchMachine();
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // A port for the reader behind ptyPath, as readerflash takes and shows it: the
  // pty path natively, "COMn" in the bench's own prefix for the Windows build. The
  // same index links the same name again, to a new reader.
  std::string linkPort(size_t index, const std::string& ptyPath);

  // The command line and environment that start readerflash of the build with
  // args on this bench (for BackgroundProcess).
  std::vector<std::string> argv(const std::vector<std::string>& args) const;
  std::vector<std::string> env() const;
  // A power cut for a program started with argv(): it and every process it
  // started (readerflash's tools run in groups and, under Wine, sessions of their
  // own, so a group's kill misses them), all SIGKILLed at once: every process in
  // the program's UTS namespace. The bench's wineserver and Wine's services, begun
  // in a namespace of their own, stay. Returns how many processes it killed.
  static int powerOff(pid_t program);
  // readerflash with args on this bench, its output with plain line ends.
  ProcessResult run(const std::vector<std::string>& args, int timeoutMs = 60000) const;

 private:
  bool copyPrefix();
  bool startWine();

  Build build_;
  std::string name_;
  std::string folder_;
  std::string prefix_;              // the Windows bench's Wine prefix
  std::vector<std::string> links_;  // a port's link, by index
  std::vector<int> comNumbers_;     // the Windows bench's COM numbers, by index
  std::string error_;
};
