// Runs the built programs as processes, the POSIX build directly and the
// Windows build under Wine, against a port given by its POSIX device path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "reader_sim.h"
#include "support/process.h"

enum class Build { Native, Windows };

// "native" or "windows", for test names.
std::string buildName(Build build);
inline void PrintTo(Build build, std::ostream* out) { *out << buildName(build); }

// Parameterised over both builds.
class BothBuilds : public ::testing::TestWithParam<Build> {
 protected:
  // Skips (or fails, when Wine is required) a Windows case that cannot run.
  void SetUp() override;
  Build build() const { return GetParam(); }
};

// Instantiates a BothBuilds fixture for the two builds.
#define INSTANTIATE_FOR_BOTH_BUILDS(Fixture)                             \
  INSTANTIATE_TEST_SUITE_P(                                              \
      Builds, Fixture, ::testing::Values(Build::Native, Build::Windows), \
      [](const ::testing::TestParamInfo<Build>& info) { return buildName(info.param); })

// Why the build cannot run here, or "" when it can.
std::string buildUnavailable(Build build);

// A port the program can be pointed at: the pty slave path on POSIX, a Wine COM
// number linked to it for the Windows build. Unlinks on destruction.
class PortLink {
 public:
  PortLink(Build build, const std::string& devicePath);
  ~PortLink();
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;
  // The "/p:" argument that opens this port.
  std::string argument() const;
  // What the connection line and the connect failure name: "COM-port N" or the path.
  std::string portName() const;

 private:
  Build build_;
  std::string devicePath_;
  int comNumber_ = 0;
};

// Runs program ("tarnwick" or "dostrel") of the build with args; console text
// with line ends as the program meant them.
ProcessResult runProgram(Build build, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& options = {});

// The banner as the program prints it for the variant.
std::string bannerText(const std::string& program);

// "Reader with address H%02X is connected to <port>.\n\n"
std::string connectedLine(unsigned address, const PortLink& port);

// A file path both builds can open: Wine maps the POSIX root to drive Z:.
std::string programPath(Build build, const std::string& posixPath);

// A fresh directory for one test's files.
std::string testDirectory(const std::string& name);

// "Reader with address H%02X is connected to <portName>.\n\n"
std::string connectedLine(unsigned address, const std::string& portName);

// What one run of a program against the simulated reader left behind.
struct SimulatedRun {
  ProcessResult result;
  std::vector<std::vector<uint8_t>> requests;  // the reader's requests() after the run
  ReaderSimStats stats;
  SimMode finalMode = SimMode::Application;
  std::string portName;  // as the connection line names the port
};

// Alongside a running program; must return by itself (use waitUntil with a limit).
using DuringRun = std::function<void(ReaderSim&)>;

// Starts sim (configured and preset by the caller, not yet started), links its
// port for build, runs program with the "/p:" argument followed by args, then
// stops sim; its flash and system area stay readable. during, when given, runs on
// a thread of its own while the program runs.
SimulatedRun runWithReader(Build build, ReaderSim& sim, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options = {},
                           const DuringRun& during = nullptr);

// The same with a fresh reader made from config.
SimulatedRun runWithReader(Build build, const ReaderSimConfig& config, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options = {},
                           const DuringRun& during = nullptr);

// "31 0A E5": the bytes in upper-case hex, separated by spaces.
std::string hexBytes(const std::vector<uint8_t>& bytes);
// One line per frame, each as hexBytes, so that a mismatch shows frame by frame.
std::string hexFrames(const std::vector<std::vector<uint8_t>>& frames);
