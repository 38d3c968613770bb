// What the readerflash end-to-end tests share: the reader's system area, ports
// whose names stay while the reader behind them changes, running readerflash of
// either build, and a fixture with four ports in a directory of the test's own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/bytes.h"
#include "support/process.h"

namespace station_test {

// The serial number in a simulated reader's system area record (of its reader-th
// reader on a bus).
uint32_t serialOf(const ReaderSim& sim, size_t reader = 0);

constexpr uint8_t READER = 0x31;
constexpr uint32_t APP_BEGIN = 0x8000;
constexpr int READERS = 4;

// A system area whose record carries serial and a valid checksum.
Bytes systemAreaWithSerial(uint32_t serial);

// "\r\n" back to "\n", as the Windows C runtime wrote it to a pipe or file.
std::string plainLineEnds(const std::string& text);

std::string regexEscaped(const std::string& text);

std::string sha256sum(const std::string& path);

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> directoryEntries(const std::string& dir);

// A port whose name stays while the reader behind it changes, so that a direct run
// of the tool and a run under readerflash print the same connection line: a
// symbolic link in the test's directory for the POSIX build, a Wine COM link for
// the Windows build.
class NamedPort {
 public:
  NamedPort(Build build, const std::string& linkPath);
  ~NamedPort();
  NamedPort(const NamedPort&) = delete;
  NamedPort& operator=(const NamedPort&) = delete;

  void connect(const std::string& ptyPath);
  // As readerflash takes it and shows it.
  std::string name() const;
  std::string toolArgument() const;
  // The transcript's file name: COM numbers from 100 up are not device names, and
  // a path has '_' for each '/' and loses the leading one.
  std::string transcriptName() const;
  const std::string& ptyPath() const { return ptyPath_; }

 private:
  Build build_;
  std::string linkPath_;
  int comNumber_ = 0;
  std::string ptyPath_;
};

// readerflash of the build with args.
ProcessResult runStation(Build build, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// Both builds; a directory of the test's own (dir_) and READERS named ports in it.
class StationTest : public BothBuilds {
 protected:
  void SetUp() override;
  // A path as the program of this build opens it.
  std::string path(const std::string& name) const;
  // Fresh readers behind the ports, started; reader i holds serial 70001 + i.
  std::vector<std::unique_ptr<ReaderSim>> startReaders(const std::vector<ReaderSimConfig>& configs);

  std::string dir_;
  std::vector<std::unique_ptr<NamedPort>> ports_;
};

}  // namespace station_test
