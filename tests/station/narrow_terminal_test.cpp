// readerflash in the terminal a technician types in (POSIX build): standard input
// and output on a pseudo-terminal that is readerflash's controlling terminal, 100
// columns and 8 rows, with more ports than rows and one long failure. The board
// fits the screen (side by side), no line is wider than the terminal, the summary
// does not wrap, the board is redrawn about ten times a second while its main loop
// sleeps between drawings, and keys typed meanwhile are neither echoed nor left for
// the shell, the terminal's settings put back, also after Ctrl+C.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/pty.h"
#include "support/text.h"

namespace {

constexpr int COLUMNS = 100, ROWS = 8, PORTS = 9;

// readerflash with the pty's slave as its controlling terminal, standard input and
// output; standard error into errPath.
class OnTerminal {
 public:
  OnTerminal(std::vector<std::string> argv, const std::string& slave, const std::string& errPath) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      int tty = open(slave.c_str(), O_RDWR);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (tty < 0 || err < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(err, 2);
      setenv("TERM", "xterm", 1);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~OnTerminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool ended(int& exitCode) {
    int status = 0;
    if (reaped_ || waitpid(pid_, &status, WNOHANG) != pid_) return reaped_;
    reaped_ = true;
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// How often the main thread has gone to sleep of its own accord.
long voluntarySwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string head = "voluntary_ctxt_switches:";
  while (std::getline(status, line))
    if (line.compare(0, head.size(), head) == 0) return std::stol(line.substr(head.size()));
  return -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Outcome {
  int exitCode = -1;
  std::string before, after;   // the output before and after the keys were typed
  double boardSeconds = 0;     // from the first drawing to the end
  double flashingSeconds = 0;  // from the keys (while flashing) to the first run's end
  long wakeUpsPerSecond = -1;
  int pendingInput = -1;  // bytes left in the terminal's input queue at the end
  termios settingsBefore{}, settingsAfter{};
  std::string err;
};

// Nine readers, one refusing a record half-way; keys typed once the board shows
// the flashing stage, then Ctrl+C if asked.
Outcome runTyping(const std::string& name, const std::string& keys, bool interrupt) {
  Outcome o;
  std::string dir = testDirectory(name);
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 60; ++i) pieces.push_back({0x8000 + 16 * i, randomBytes(16, i)});
  EXPECT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(0x31);
  config.paced = true;  // about two seconds a run
  std::vector<std::unique_ptr<ReaderSim>> readers;
  std::vector<std::string> argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  for (int i = 0; i < PORTS; ++i) {
    if (i == PORTS - 1) config.refuseFlashAddress = 0x8000 + 16 * 30;
    readers.emplace_back(new ReaderSim(config));
    EXPECT_TRUE(readers.back()->start());
    argv.push_back(readers.back()->slavePath());
  }
  argv.insert(argv.end(), {"--", "/a:31", "/kob:" + dir + "/app.hex"});

  Pty terminal;
  EXPECT_TRUE(terminal.ok());
  winsize size{};
  size.ws_col = COLUMNS;
  size.ws_row = ROWS;
  EXPECT_EQ(ioctl(terminal.master, TIOCSWINSZ, &size), 0);
  int slave = open(terminal.slavePath.c_str(), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  // As a shell leaves its terminal: echo, line editing, Ctrl+C a signal.
  termios settings{};
  tcgetattr(slave, &settings);
  settings.c_lflag |= ECHO | ECHOE | ECHOK | ICANON | ISIG;
  tcsetattr(slave, TCSANOW, &settings);
  tcgetattr(slave, &o.settingsBefore);

  OnTerminal station(argv, terminal.slavePath, dir + "/err.txt");
  using Clock = std::chrono::steady_clock;
  Clock::time_point firstDrawn{}, typedAt{};
  long switchesAtKeys = -1;
  bool typed = false, interrupted = false;
  for (int waited = 0; waited < 60000 && !station.ended(o.exitCode); waited += 50) {
    std::string got = terminal.receive(1 << 16, 50);
    (typed ? o.after : o.before) += got;
    if (typed && o.flashingSeconds == 0 && o.after.find("  ok") != std::string::npos)
      o.flashingSeconds = std::chrono::duration<double>(Clock::now() - typedAt).count();
    if (firstDrawn == Clock::time_point{} && o.before.find("\x1b[") != std::string::npos)
      firstDrawn = Clock::now();
    if (!typed && o.before.find("flashing app.hex") != std::string::npos) {
      EXPECT_TRUE(terminal.send(keys));
      typed = true;
      typedAt = Clock::now();
      switchesAtKeys = voluntarySwitches(station.pid());
    }
    if (typed && !interrupted && Clock::now() - typedAt > std::chrono::milliseconds(1000)) {
      long later = voluntarySwitches(station.pid());
      double seconds = std::chrono::duration<double>(Clock::now() - typedAt).count();
      if (switchesAtKeys >= 0 && later >= 0)
        o.wakeUpsPerSecond = static_cast<long>((later - switchesAtKeys) / seconds);
      if (interrupt) {
        EXPECT_TRUE(terminal.send("\x03"));
      }
      interrupted = true;
    }
  }
  o.boardSeconds = std::chrono::duration<double>(Clock::now() - firstDrawn).count();
  o.after += terminal.receive(1 << 16, 200);
  int pending = -1;
  if (ioctl(slave, FIONREAD, &pending) == 0) o.pendingInput = pending;
  tcgetattr(slave, &o.settingsAfter);
  close(slave);
  for (auto& r : readers) r->stop();
  o.err = readFile(dir + "/err.txt");
  EXPECT_TRUE(typed) << o.before;
  return o;
}

void expectTerminalGivenBack(const Outcome& o) {
  EXPECT_EQ(o.pendingInput, 0) << "typed keys were left for the shell";
  EXPECT_EQ(o.settingsAfter.c_lflag, o.settingsBefore.c_lflag);
  EXPECT_TRUE(o.settingsAfter.c_lflag & ECHO);
  EXPECT_TRUE(o.settingsAfter.c_lflag & ICANON);
  // Echoed, the keys would show among the board's lines.
  EXPECT_EQ(o.after.find('q'), std::string::npos) << o.after;
}

TEST(NarrowTerminal, BoardAndSummaryFitAndTypedKeysAreDiscarded) {
  Outcome o = runTyping("station-narrow-terminal", "q\n", false);
  ASSERT_EQ(o.exitCode, 1) << o.before << o.after;
  EXPECT_EQ(o.err, "");
  expectTerminalGivenBack(o);

  std::string drawn = o.before + o.after;
  // Every line within the terminal, the board's and the summary's (the first
  // line, with the whole switches, may wrap: it is printed once, above the board).
  std::vector<std::string> lines = splitLines(drawn);
  ASSERT_FALSE(lines.empty());
  lines.erase(lines.begin());
  for (const std::string& line : lines) {
    std::string visible;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        while (i < line.size() && line[i] != 'A' && line[i] != 'K') ++i;
      } else if (line[i] == '\r') {
        visible.clear();
      } else {
        visible += line[i];
      }
    }
    EXPECT_LT(visible.size(), static_cast<size_t>(COLUMNS)) << visible;
  }
  // The board fits the rows: the job's line, then two runs side by side, nine in
  // five lines, so the cursor never goes up more than six.
  EXPECT_GT(count(drawn, "\x1b[6A"), 0u) << drawn;
  for (int up = 7; up <= PORTS + 1; ++up)
    EXPECT_EQ(count(drawn, "\x1b[" + std::to_string(up) + "A"), 0u) << up;
  // The failure is shortened on the board and in the summary, its start kept.
  EXPECT_NE(drawn.find("  application file failed ...\x1b[K"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("  application file failed (exit 6): Error! Unexpected error ...     "),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("May still be in the bootloader"), std::string::npos);

  // Redrawn about ten times a second: at most that, and while the percentages
  // change with every record, far more than once a second.
  double redraws = static_cast<double>(count(drawn, "A\r"));
  EXPECT_LE(redraws, 11 * o.boardSeconds + 2) << o.boardSeconds << " s";
  ASSERT_GT(o.flashingSeconds, 0.5) << o.after;
  double flashingRedraws =
      static_cast<double>(count(o.after.substr(0, o.after.find("  ok")), "A\r"));
  EXPECT_GE(flashingRedraws, 4 * o.flashingSeconds) << o.flashingSeconds << " s";
  // Between drawings the main loop sleeps: a loop that woke every millisecond would
  // go to sleep about a thousand times a second.
  EXPECT_GE(o.wakeUpsPerSecond, 0);
  EXPECT_LT(o.wakeUpsPerSecond, 100);
}

TEST(NarrowTerminal, CtrlCGivesTheTerminalBack) {
  Outcome o = runTyping("station-narrow-ctrl-c", "q\nls\n", true);
  EXPECT_EQ(o.exitCode, 130) << o.before << o.after;
  expectTerminalGivenBack(o);
  EXPECT_NE(o.after.find("interrupted"), std::string::npos) << o.after;
}

}  // namespace

namespace {

// --help names the ports and transcript files of its own platform only.
class StationHelp : public BothBuilds {};

TEST_P(StationHelp, PortsAndTranscriptNamesOfItsOwnPlatform) {
  ProcessResult r = station_test::runStation(GetParam(), {"--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string help = station_test::plainLineEnds(r.out);
  EXPECT_NE(help.find("COM1_.txt to COM9_.txt"), std::string::npos) << help;
  EXPECT_NE(help.find("about 15 s after the start with dostrel and 12 s"), std::string::npos);
  bool windows = GetParam() == Build::Windows;
  EXPECT_EQ(help.find("/dev/") == std::string::npos, windows) << help;
  EXPECT_EQ(help.find("dev_ttyUSB0.txt") == std::string::npos, windows) << help;
  EXPECT_EQ(help.find("DIR\\<start>\\<port>.txt") != std::string::npos, windows) << help;
  for (const std::string& line : splitLines(help)) EXPECT_LT(line.size(), 80u) << line;
}

INSTANTIATE_FOR_BOTH_BUILDS(StationHelp);

}  // namespace
