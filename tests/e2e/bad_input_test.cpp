// Bad input from the technician's side: files that are huge, endless, not files at
// all or not there, ports that are no terminals or the user's own terminal, and a
// reader that only babbles. Each must end in bounded time with its message and exit
// code, nothing erased.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
#include "support/pty.h"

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

// A file of size bytes that holds no data blocks (all zeros when read).
bool makeSparseFile(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
  close(fd);
  return sized;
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
  // Sparse: a 100 GB file costs no disk. Above the 64 MiB limit a file is refused
  // unread; at the limit it is read (zeros: no record in it).
  std::string hundredGb = dir + "/100-gb.hex";
  ASSERT_TRUE(makeSparseFile(hundredGb, 100ull * 1000 * 1000 * 1000)) << hundredGb;
  std::string overLimit = dir + "/64-mib-and-1.hex";
  ASSERT_TRUE(makeSparseFile(overLimit, 64 * MIB + 1)) << overLimit;
  std::string atLimit = dir + "/64-mib.hex";
  ASSERT_TRUE(makeSparseFile(atLimit, 64 * MIB)) << atLimit;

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
      {"a 100 GB sparse file", programPath(build(), hundredGb),
       missing + programPath(build(), hundredGb) + "'\n\n"},
      {"one byte over 64 MiB", programPath(build(), overLimit),
       missing + programPath(build(), overLimit) + "'\n\n"},
      {"64 MiB of zeros, read and found empty", programPath(build(), atLimit),
       "\n\nError! Unexpected end of file!\n\n"},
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

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// Memory that cannot be had, with the address space limited (ulimit -v): the file
// fails like one that cannot be read, exit 5, nothing erased, never an abort. The
// program itself needs about 6 MiB of address space.
TEST(BadInputNative, AllocationThatFailsEndsTheFileNotTheProgram) {
  if (ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer reserves more address space than allowed";
  std::string dir = testDirectory("bad-input-allocation");
  // 60 MiB (within the size limit) under a 40 MiB limit: the content cannot be held.
  std::string large = dir + "/60-mib.hex";
  ASSERT_TRUE(makeSparseFile(large, 60 * MIB));
  // 16 MiB of empty data records under a 32 MiB limit: the content is held, but its
  // 1.3 million records take about 40 MiB.
  std::string manyRecords = dir + "/many-records.hex";
  std::string content;
  while (content.size() < 16 * MIB) content += ":00200000E0\r\n";
  content += ":00000001FF\r\n";
  ASSERT_TRUE(writeFile(manyRecords, content));

  struct Case {
    const char* what;
    std::string path;
    int limitKib;
  };
  const std::vector<Case> cases = {
      {"the file's content", large, 40 * 1024},
      {"the file's records", manyRecords, 32 * 1024},
  };
  for (const Case& c : cases) {
    ReaderSim sim;
    ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
    std::string port = sim.slavePath();
    ProcessResult r =
        runProcess({"/bin/sh", "-c", "ulimit -v " + std::to_string(c.limitKib) + " && exec \"$@\"",
                    "sh", std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/tarnwick", "/p:" + port,
                    "/a:31", "/os:" + c.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sim.stop();
    EXPECT_EQ(r.out, bannerText("tarnwick") + "Reader with address H31 is connected to " + port +
                         ".\n\nError! Cannot find file '" + c.path + "'\n\n")
        << c.what << "\n"
        << r.err;
    EXPECT_EQ(r.exitCode, 5) << c.what;
    EXPECT_EQ(framesText(sim.requests()), framesText(ENTRY_ONLY)) << c.what;
    EXPECT_EQ(sim.stats().erases, 0u) << c.what;
  }
}

// Where the program's terminal is, as a technician's shell or a script leaves it.
// controlling: the pseudo-terminal is the controlling terminal of the program's
// session (else the session has none). onTerminal: which of standard input,
// output and error are that terminal (bits 0, 1, 2); the others are /dev/null
// and outPath.
struct TerminalPlace {
  bool controlling;
  unsigned onTerminal;
};

struct TerminalRun {
  int exitCode = -1;
  std::string out;  // line ends as the program meant them
};

TerminalRun runOnTerminal(Pty& terminal, const std::vector<std::string>& args, TerminalPlace place,
                          const std::string& outPath) {
  std::vector<std::string> argv{std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/tarnwick"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  TerminalRun run;
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    // A new session takes the first terminal it opens as its controlling terminal,
    // unless it is opened with O_NOCTTY.
    setsid();
    int tty = open(terminal.slavePath.c_str(), place.controlling ? O_RDWR : O_RDWR | O_NOCTTY);
    int input = open("/dev/null", O_RDONLY);
    int output = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (tty < 0 || input < 0 || output < 0) _exit(126);
    const int elsewhere[] = {input, output, output};
    for (int stream = 0; stream < 3; ++stream)
      dup2((place.onTerminal >> stream) & 1 ? tty : elsewhere[stream], stream);
    execv(argp[0], argp.data());
    _exit(127);
  }
  std::string shown;
  int status = 0;
  for (int waited = 0; waited < 20000; waited += 50) {
    shown += terminal.receive(1 << 16, 50);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
  }
  if (run.exitCode < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  shown += terminal.receive(1 << 16, 100);
  // The terminal turns each "\n" into "\r\n".
  for (size_t at = shown.find("\r\n"); at != std::string::npos; at = shown.find("\r\n", at))
    shown.erase(at, 1);
  // Only one of the two holds the program's text: its standard output is one or
  // the other.
  run.out = shown + readFile(outPath);
  return run;
}

bool sameTerminalSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// The user's own terminal is no port: named as /dev/tty or by its own name, with
// the standard streams on it or elsewhere, and in a session without a controlling
// terminal when any one standard stream is on it, it is refused like a port that
// cannot be opened, and its settings (line discipline, signals, speed) stay as
// they were.
TEST(BadInputNative, TheUsersTerminalIsRefusedAsAPort) {
  std::string dir = testDirectory("bad-input-own-terminal");
  constexpr unsigned INPUT = 1, OUTPUT = 2, ERROR = 4, ALL = 7;
  struct Case {
    const char* what;
    bool byItsName;
    TerminalPlace place;
  };
  const std::vector<Case> cases = {
      {"/dev/tty, streams on the terminal", false, {true, ALL}},
      {"its own name, streams on the terminal", true, {true, ALL}},
      {"/dev/tty, streams elsewhere", false, {true, 0}},
      {"its own name, streams elsewhere", true, {true, 0}},
      {"no controlling terminal, standard input on it", true, {false, INPUT}},
      {"no controlling terminal, standard output on it", true, {false, OUTPUT}},
      {"no controlling terminal, standard error on it", true, {false, ERROR}},
  };
  for (const Case& c : cases) {
    Pty terminal;
    ASSERT_TRUE(terminal.ok());
    int observer = open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(observer, 0) << terminal.slavePath;
    // A shell's terminal: lines, echo, signals, 38400 baud (the Pty starts raw).
    termios before{};
    ASSERT_EQ(tcgetattr(observer, &before), 0);
    before.c_iflag |= ICRNL;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ISIG | ICANON | ECHO;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);
    ASSERT_EQ(tcsetattr(observer, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(observer, &before), 0);
    std::string port = c.byItsName ? terminal.slavePath : "/dev/tty";
    TerminalRun run = runOnTerminal(terminal, {"/p:" + port, "/a:31", "/v"}, c.place, dir + "/out");
    termios after{};
    ASSERT_EQ(tcgetattr(observer, &after), 0);
    close(observer);
    EXPECT_EQ(run.out, bannerText("tarnwick") + "Error! Cannot connect to " + port + "\n\n")
        << c.what;
    EXPECT_EQ(run.exitCode, 1) << c.what;
    EXPECT_TRUE(sameTerminalSettings(before, after)) << c.what;
    EXPECT_TRUE(after.c_lflag & ISIG) << c.what;
  }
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
