// Bad input from the technician's side: files that are huge, endless, not files at
// all or not there, ports that are no terminals, and a reader that only babbles.
// Each must end in bounded time with its message and exit code, nothing erased.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "reader_sim.h"
#include "support/bytes.h"
#include "support/files.h"

namespace {

const Bytes BOOT_REQUEST = {0x31, 0x0A, 0xE5};
const Bytes PROBE = {0x31, 0x02, 0x0C, 0xC0};
const Bytes HOLD = {0x31, 0x0B, 0x01, 0x82, 0x46};
const std::vector<Bytes> ENTRY_ONLY = {BOOT_REQUEST, PROBE, HOLD};

const Bytes READ_BLOCK_0 = {0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, 0x00, 0x55};

constexpr size_t MIB = 1024 * 1024;

// Frames as hex, one line each, so that a mismatch shows frame by frame.
std::string framesText(const std::vector<Bytes>& frames) {
  std::string text;
  char digits[4];
  for (const Bytes& frame : frames) {
    for (uint8_t byte : frame) {
      std::snprintf(digits, sizeof digits, "%02X ", byte);
      text += digits;
    }
    text += "\n";
  }
  return text;
}

// One 16-byte data record at address, with its checksum (spoilt when asked).
std::string dataRecord(uint16_t address, bool goodChecksum) {
  char text[64];
  unsigned sum = 16 + (address >> 8) + (address & 0xFF);
  int length = std::snprintf(text, sizeof text, ":10%04X00", address);
  for (unsigned i = 0; i < 16; ++i) {
    unsigned byte = (address + i * 7) & 0xFF;
    sum += byte;
    length += std::snprintf(text + length, sizeof text - length, "%02X", byte);
  }
  unsigned checksum = (0x100 - (sum & 0xFF)) & 0xFF;
  if (!goodChecksum) checksum ^= 0x01;
  std::snprintf(text + length, sizeof text - length, "%02X\r\n", checksum);
  return text;
}

// About 50 MiB of valid data records over the whole writable range, again and
// again, ending in a record with a wrong checksum: the whole file must be read and
// checked, and refused before the erase. Made once per test process.
const std::string& hugeHexFile() {
  static std::string path;
  if (!path.empty()) return path;
  std::string dir = testDirectory("bad-input-huge");
  std::string content;
  content.reserve(50 * MIB + 64);
  uint16_t address = 0x2000;
  while (content.size() < 50 * MIB) {
    content += dataRecord(address, true);
    address = address >= 0xEFE0 ? 0x2000 : static_cast<uint16_t>(address + 16);
  }
  content += dataRecord(address, false);
  content += ":00000001FF\r\n";
  path = dir + "/huge.hex";
  if (!writeFile(path, content)) ADD_FAILURE() << "cannot write " << path;
  return path;
}

struct ReaderOutcome {
  ProcessResult result;
  std::vector<Bytes> requests;
  ReaderSimStats stats;
  std::string connected;  // the connection line for this port
};

// Runs tarnwick with "/p:" for a fresh simulated reader, "/a:31" and args.
ReaderOutcome runAgainstReader(Build build, const std::vector<std::string>& args,
                               const ReaderSimConfig& config = ReaderSimConfig(),
                               int timeoutMs = 60000) {
  ReaderOutcome outcome;
  ReaderSim sim(config);
  if (!sim.ok() || !sim.start()) {
    ADD_FAILURE() << "the simulated reader cannot start: " << sim.error();
    return outcome;
  }
  PortLink port(build, sim.slavePath());
  outcome.connected = connectedLine(0x31, port);
  std::vector<std::string> argv{port.argument(), "/a:31"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeoutMs = timeoutMs;
  outcome.result = runProgram(build, "tarnwick", argv, options);
  // Lets the reader take in whatever the program wrote just before it exited.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  sim.stop();
  outcome.requests = sim.requests();
  outcome.stats = sim.stats();
  return outcome;
}

class BadInput : public BothBuilds {};

// Each file fails the operating-system stage with its message and exit code 5,
// after the bootloader entry and before any erase or write.
TEST_P(BadInput, FilesThatCannotBeFlashedEndTheRunBeforeTheErase) {
  std::string dir = testDirectory("bad-input-files-" + buildName(build()));
  std::string noColon = dir + "/no-colon.hex";
  ASSERT_TRUE(writeFile(noColon, std::string(MIB, 'A') + "\r\n"));
  std::string pipe = dir + "/pipe.hex";
  unlink(pipe.c_str());
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0) << pipe;
  std::string longPath = dir + "/";
  while (longPath.size() < 10000) longPath += "missing-directory/";
  longPath.resize(10000);

  struct Case {
    const char* what;
    std::string path;
    std::string message;
  };
  const std::string missing = "Error! Cannot find file '";
  const std::vector<Case> cases = {
      {"a 1 MiB line without a colon", programPath(build(), noColon),
       "\n\nError! Unexpected end of file!\n\n"},
      {"a directory", programPath(build(), dir), missing + programPath(build(), dir) + "'\n\n"},
      {"a named pipe without a writer", programPath(build(), pipe),
       missing + programPath(build(), pipe) + "'\n\n"},
      {"a character device", programPath(build(), "/dev/zero"),
       missing + programPath(build(), "/dev/zero") + "'\n\n"},
      {"a 10,000-character path", programPath(build(), longPath),
       missing + programPath(build(), longPath) + "'\n\n"},
      {"50 MiB with a bad checksum at the end", programPath(build(), hugeHexFile()),
       "\n\nError! Record checksum not valid!\n\n"},
  };
  for (const Case& c : cases) {
    ReaderOutcome run = runAgainstReader(build(), {"/os:" + c.path}, ReaderSimConfig(), 30000);
    EXPECT_FALSE(run.result.timedOut) << c.what;
    EXPECT_EQ(run.result.out, bannerText("tarnwick") + run.connected + c.message) << c.what;
    EXPECT_EQ(run.result.exitCode, 5) << c.what;
    EXPECT_EQ(framesText(run.requests), framesText(ENTRY_ONLY)) << c.what;
    EXPECT_EQ(run.stats.erases, 0u) << c.what;
  }
}

// From the system area read on, the reader answers nothing and sends an endless
// stream of noise: the read gives up after a bounded number of bytes, the verify
// fails with exit code 4, and the run ends within a few seconds.
TEST_P(BadInput, EndlessNoiseFromTheReaderEndsTheRun) {
  ReaderSimConfig config;
  config.noiseAfterRequest = 4;
  ReaderOutcome run = runAgainstReader(build(), {"/v"}, config, 30000);
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_LT(run.result.seconds, 15.0);
  EXPECT_EQ(run.result.out,
            bannerText("tarnwick") + run.connected + "Error! The System Area cannot be read!");
  EXPECT_EQ(run.result.exitCode, 4);
  EXPECT_EQ(framesText(run.requests), framesText({BOOT_REQUEST, PROBE, HOLD, READ_BLOCK_0}));
}

INSTANTIATE_FOR_BOTH_BUILDS(BadInput);

// The huge file natively under /usr/bin/time: its whole content is held once, so
// the peak memory stays near the file's size, and the check takes seconds at most.
TEST(BadInputNative, HugeFileTimeAndMemoryStayBounded) {
  const char* timeTool = "/usr/bin/time";
  struct stat info {};
  if (stat(timeTool, &info) != 0) GTEST_SKIP() << timeTool << " is not installed";
  const std::string& file = hugeHexFile();
  ReaderSim sim;
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  std::vector<std::string> argv{timeTool,
                                "-f",
                                "peak-rss-kib=%M elapsed-s=%e",
                                std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/tarnwick",
                                "/p:" + sim.slavePath(),
                                "/a:31",
                                "/os:" + file};
  ProcessResult r = runProcess(argv);
  sim.stop();
  EXPECT_EQ(r.exitCode, 5);
  unsigned long peakKib = 0;
  double elapsed = -1;
  size_t at = r.err.rfind("peak-rss-kib=");
  ASSERT_NE(at, std::string::npos) << r.err;
  ASSERT_EQ(std::sscanf(r.err.c_str() + at, "peak-rss-kib=%lu elapsed-s=%lf", &peakKib, &elapsed),
            2)
      << r.err;
  std::printf("50 MiB HEX file, native: peak RSS %lu KiB, %.2f s\n", peakKib, elapsed);
  EXPECT_LT(peakKib, 2 * 51200ul);  // under twice the file's size
  EXPECT_LT(elapsed, 10.0);
  EXPECT_EQ(sim.stats().erases, 0u);
}

// A port path that opens but is no terminal is refused like a missing port.
TEST(BadInputNative, PortPathThatIsNoTerminal) {
  std::string dir = testDirectory("bad-input-port");
  std::string regular = dir + "/not-a-port";
  ASSERT_TRUE(writeFile(regular, "not a terminal\n"));
  for (const std::string& path : {regular, dir}) {
    ProcessResult r = runProgram(Build::Native, "dostrel", {"/p:" + path, "/v"});
    EXPECT_EQ(r.out, bannerText("dostrel") + "Error! Cannot connect to " + path + "\n\n") << path;
    EXPECT_EQ(r.exitCode, 1) << path;
  }
}

}  // namespace
