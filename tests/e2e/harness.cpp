/*
 * Builds and launches one program under test, natively or through Wine, and gathers what it
 * printed and what the simulated reader received. A reader run starts the simulator, wraps its
 * device path in a port link, puts the port argument before the test's own arguments, and copies
 * the simulator's records once it has stopped. The text helpers produce the expected console
 * output and a readable form of the frames to compare with those results. Set-up trouble is mostly
 * reported as a test failure that does not stop the run.
 */
#include "e2e/harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/wine.h"

std::string buildName(Build build) {
  return build == Build::Native ? "native" : "windows";
}

// The first obstacle found is the one reported. The prefix is prepared last, so that work is not
// started when Wine or either program is missing.
std::string buildUnavailable(Build build) {
  if (build == Build::Native) return "";
  if (wine::loader().empty()) return "Wine is not installed";
  if (wine::exe("dostrel").empty() || wine::exe("tarnwick").empty())
    return "the Windows build is missing under " + wine::windowsBuildDir();
  if (!wine::ensurePrefix()) return "the Wine prefix cannot be prepared";
  return "";
}

void BothBuilds::SetUp() {
  std::string why = buildUnavailable(build());
  if (why.empty()) return;
  // Both macros return from SetUp, and googletest then leaves out the test body.
  if (wine::required()) FAIL() << why;
  GTEST_SKIP() << why;
}

PortLink::PortLink(Build build, const std::string& devicePath)
    : build_(build), devicePath_(devicePath) {
  if (build_ == Build::Windows) {
    comNumber_ = wine::allocateComNumber();
    // A failed link is recorded without stopping: the object is still built, and its destructor
    // still unlinks the number.
    if (!wine::linkComPort(comNumber_, devicePath_))
      ADD_FAILURE() << "cannot link COM" << comNumber_ << " to " << devicePath_;
  }
}

PortLink::~PortLink() {
  if (build_ == Build::Windows) wine::unlinkComPort(comNumber_);
}

std::string PortLink::argument() const {
  return build_ == Build::Native ? "/p:" + devicePath_ : "/p:" + std::to_string(comNumber_);
}

std::string PortLink::portName() const {
  return build_ == Build::Native ? devicePath_ : "COM-port " + std::to_string(comNumber_);
}

ProcessResult runProgram(Build build, const std::string& program,
                         const std::vector<std::string>& args, const ProcessOptions& options) {
  if (build == Build::Windows) {
    ProcessResult result = wine::run(wine::exe(program), args, options);
    // The tools print nothing on standard error: whatever is there is Wine's, from
    // a run that may never have reached the program.
    if (!result.err.empty()) {
      ADD_FAILURE() << "Wine wrote to standard error running " << program << ".exe (exit "
                    << result.exitCode << " after " << result.seconds << " s):\n"
                    << result.err;
    }
    return result;
  }
  std::vector<std::string> argv{std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

std::string bannerText(const std::string& program) {
  bool first = program == "tarnwick";
  // The row of '=' has a fixed length, 45 or 44, and does not follow the title's length. Any name
  // other than "tarnwick" gets the Dostrel banner.
  return std::string("\n") + (first ? "Tarnwick" : "Dostrel") +
         " 1.3, flash programming tool for addressed RFID readers\n" +
         std::string(first ? 45 : 44, '=') + "\n\n";
}

std::string connectedLine(unsigned address, const PortLink& port) {
  return connectedLine(address, port.portName());
}

std::string connectedLine(unsigned address, const std::string& portName) {
  char head[64];
  // Only the low byte is shown, so 0x131 prints as H31. That also keeps the text at 40 characters,
  // well within the buffer.
  std::snprintf(head, sizeof head, "Reader with address H%02X is connected to ", address & 0xFF);
  return head + portName + ".\n\n";
}

std::string programPath(Build build, const std::string& posixPath) {
  return build == Build::Native ? posixPath : wine::windowsPath(posixPath);
}

std::string testDirectory(const std::string& name) {
  std::string root = std::string(FLASHTOOL_TEST_WORK_DIR);
  mkdir(root.c_str(), 0755);
  // The process id keeps test processes running at the same time apart. A second call with the
  // same name in one process empties the first call's directory. The name goes into a
  // single-quoted shell command, so it must not contain a single quote.
  std::string dir = root + "/" + name + "-" + std::to_string(getpid());
  std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(command.c_str()) != 0) ADD_FAILURE() << "cannot make " << dir;
  return dir;
}

SimulatedRun runWithReader(Build build, ReaderSim& sim, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options,
                           const DuringRun& during) {
  SimulatedRun run;
  // The caller gets a default run here, with no requests and an empty port name, so its own
  // expectations may fail as well.
  if (!sim.ok() || !sim.start()) {
    ADD_FAILURE() << "the simulated reader cannot start: " << sim.error();
    return run;
  }
  // Lives until the function returns, so the COM number stays linked until the program has ended
  // and the reader has stopped.
  PortLink port(build, sim.slavePath());
  run.portName = port.portName();
  std::vector<std::string> argv{port.argument()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::thread beside;
  if (during) beside = std::thread([&sim, &during] { during(sim); });
  run.result = runProgram(build, program, argv, options);
  // The thread holds references to sim and during, so it must end before this function returns.
  // Joining before the stop also lets the callback work with a running reader; a callback that
  // never returns would block here.
  if (beside.joinable()) beside.join();
  // Lets the reader take in whatever the program wrote just before it exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  sim.stop();
  run.requests = sim.requests();
  run.stats = sim.stats();
  run.finalMode = sim.mode();
  return run;
}

SimulatedRun runWithReader(Build build, const ReaderSimConfig& config, const std::string& program,
                           const std::vector<std::string>& args, const ProcessOptions& options,
                           const DuringRun& during) {
  ReaderSim sim(config);
  return runWithReader(build, sim, program, args, options, during);
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char digits[4];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02X", b);
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

std::string hexFrames(const std::vector<std::vector<uint8_t>>& frames) {
  std::string text;
  // Each frame ends in a newline, the last one too, so expected texts can be joined by plain
  // concatenation. No frames give an empty string.
  for (const std::vector<uint8_t>& frame : frames) text += hexBytes(frame) + "\n";
  return text;
}
