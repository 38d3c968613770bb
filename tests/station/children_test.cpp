// readerflash's children and the signals that end a job, against a stand-in for
// the tool that misbehaves on purpose (stand_in_tool_posix.cpp, and its Windows
// twin under Wine): copied beside a copy of readerflash as dostrel, told per port
// what to do, and writing down what it saw. Checked: every run is asked to end on
// Ctrl+C, SIGTERM and SIGHUP, one that ignores it is killed after the grace, one
// that still reaches exit 0 is reported ok; each run leads a process group of its
// own, holds nothing of readerflash's but its own pipe end and an empty input; a
// run ended by a signal is reported so; and what Wine makes of the same signals.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;
using Clock = std::chrono::steady_clock;

// Polls until ready() or the deadline; true when ready.
bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A copy of readerflash with the stand-in beside it as its tool, in a directory
// of the test's own; ports whose runs the stand-in plays.
class StandInJob {
 public:
  StandInJob(Build build, const std::string& name) : build_(build) {
    dir_ = testDirectory(name);
    mkdir((dir_ + "/bin").c_str(), 0755);
    std::string exe = build == Build::Windows ? ".exe" : "";
    std::string station = build == Build::Windows
                              ? wine::exe("readerflash")
                              : std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash";
    std::string standIn = build == Build::Windows ? wine::exe("stand_in_tool") : STAND_IN_TOOL;
    EXPECT_FALSE(standIn.empty()) << "the stand-in tool is not built";
    station_ = dir_ + "/bin/readerflash" + exe;
    copied_ = runProcess({"cp", station, station_}).exitCode == 0 &&
              runProcess({"cp", standIn, dir_ + "/bin/dostrel" + exe}).exitCode == 0;
    EXPECT_TRUE(copied_);
    for (int i = 0; i < READERS; ++i)
      ports_.push_back(
          std::make_unique<NamedPort>(build, dir_ + "/reader" + std::to_string(i + 1)));
  }

  bool ready() const { return copied_; }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return programPath(build_, dir_ + "/" + name); }
  const NamedPort& port(int i) const { return *ports_[i]; }

  // Each port gets a real reader behind it (the stand-in never opens it) and its
  // mode.
  void plan(const std::vector<std::string>& modes) {
    for (size_t i = 0; i < modes.size(); ++i) {
      sims_.push_back(std::make_unique<ReaderSim>(readerConfig(READER)));
      EXPECT_TRUE(sims_.back()->start()) << sims_.back()->error();
      ports_[i]->connect(sims_.back()->slavePath());
      EXPECT_TRUE(writeFile(stem(i) + ".mode", modes[i] + "\n"));
    }
    modes_ = modes.size();
  }

  std::string report(int i) const { return plainLineEnds(readFile(stem(i) + ".report")); }
  bool allReady() const {
    for (size_t i = 0; i < modes_; ++i)
      if (!contains(report(static_cast<int>(i)), "ready\n")) return false;
    return true;
  }
  // The pid in its report; 0 before it has written one.
  int pidOf(int i) const {
    std::smatch m;
    std::string text = report(i);
    return std::regex_search(text, m, std::regex("pid (\\d+)\n")) ? std::stoi(m[1]) : 0;
  }

  // readerflash's command line: the ports planned, then extra options first.
  std::vector<std::string> argv(const std::vector<std::string>& options) const {
    std::vector<std::string> argv;
    if (build_ == Build::Windows) argv.push_back(wine::loader());
    argv.push_back(station_);
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t i = 0; i < modes_; ++i) argv.push_back(ports_[i]->name());
    argv.insert(argv.end(), {"--", "/a:31", "/v"});
    return argv;
  }
  std::vector<std::string> env() const {
    std::vector<std::string> env;
    if (build_ == Build::Windows) env = wine::environment();
    env.push_back("FAKE_TOOL_DIR=" + programPath(build_, dir_));
    return env;
  }

 private:
  // Where the stand-in on port i keeps its mode and report: named after what
  // follows its /p: (the link's name; the COM number).
  std::string stem(int i) const {
    std::string arg = ports_[i]->toolArgument().substr(3);
    return dir_ + "/" + arg.substr(arg.find_last_of('/') + 1);
  }

  Build build_;
  std::string dir_, station_;
  bool copied_ = false;
  size_t modes_ = 0;
  std::vector<std::unique_ptr<NamedPort>> ports_;
  std::vector<std::unique_ptr<ReaderSim>> sims_;
};

// The descriptors this process passes on to a program it starts (those without
// close-on-exec): readerflash inherits them, and so its runs, whatever it does.
std::set<int> descriptorsPassedOn() {
  std::set<int> passed;
  for (int fd = 0; fd < 1024; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) passed.insert(fd);
  }
  return passed;
}

// The result column of each run's line, as readerflash prints them when its output
// is not a terminal: "<port> <seconds> s  <result>".
std::map<std::string, std::string> resultsByPort(const std::string& out, const StandInJob& job,
                                                 int ports) {
  std::map<std::string, std::string> results;
  for (int i = 0; i < ports; ++i) {
    std::smatch m;
    std::regex line("(^|\n)" + regexEscaped(job.port(i).name()) + " +\\d+\\.\\d s  ([^\n]*)\n");
    if (std::regex_search(out, m, line)) results[job.port(i).name()] = m[2];
  }
  return results;
}

// ---------------------------------------------------------------------------
// POSIX

struct SignalCase {
  const char* name;
  int signal;
  bool toGroup;  // as a terminal sends it; else to readerflash alone, as kill does
};

void PrintTo(const SignalCase& c, std::ostream* out) {
  *out << c.name;
}

class SignalsEndTheJob : public ::testing::TestWithParam<SignalCase> {};

// Four runs: one that ends by SIGTERM as the tool does, one that ignores it, one
// that reaches exit 0 when asked to end, one that was done before the signal.
TEST_P(SignalsEndTheJob, EveryRunIsAskedToEndAndReported) {
  const SignalCase& c = GetParam();
  StandInJob job(Build::Native, std::string("station-signal-") + c.name);
  ASSERT_TRUE(job.ready());
  job.plan({"wait", "ignore", "finish", "exit 0"});
  BackgroundProcess station(job.argv({"--log", job.path("log.csv")}), job.env(),
                            job.dir() + "/out.txt", job.dir() + "/err.txt");
  ASSERT_TRUE(station.started());
  ASSERT_TRUE(waitFor([&] { return job.allReady(); }, std::chrono::seconds(30)))
      << "the runs did not start";
  ASSERT_TRUE(waitFor([&] { return contains(readFile(job.dir() + "/out.txt"), " ok\n"); },
                      std::chrono::seconds(30)))
      << "the run that exits at once was not reported before the signal";

  if (c.toGroup)
    station.signalGroup(c.signal);
  else
    station.signalProcess(c.signal);
  auto sent = Clock::now();
  int exitCode = -1;
  // The run that ignores SIGTERM is killed after the grace of 3 s.
  ASSERT_TRUE(station.waitExit(30000, exitCode)) << "readerflash did not end after " << c.name;
  double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
  EXPECT_EQ(exitCode, 130) << readFile(job.dir() + "/err.txt");
  EXPECT_GE(seconds, 2.5) << "the run that ignores SIGTERM was not given its grace";

  for (int i = 0; i < 3; ++i) {
    std::string report = job.report(i);
    EXPECT_TRUE(contains(report, "got SIGTERM\n")) << "run " << i << " was not asked to end";
    EXPECT_FALSE(contains(report, "got SIGINT\n") || contains(report, "got SIGHUP\n"))
        << "run " << i << " was sent readerflash's own signal:\n"
        << report;
  }
  // Reaped by readerflash, which has ended: no such process any more.
  int ignoring = job.pidOf(1);
  ASSERT_GT(ignoring, 0);
  EXPECT_TRUE(kill(ignoring, 0) != 0 && errno == ESRCH) << "the run that ignores SIGTERM lives on";

  std::string out = readFile(job.dir() + "/out.txt");
  std::map<std::string, std::string> results = resultsByPort(out, job, 4);
  EXPECT_EQ(results[job.port(0).name()], "interrupted") << out;
  EXPECT_EQ(results[job.port(1).name()], "interrupted") << out;
  EXPECT_EQ(results[job.port(2).name()], "ok") << out;
  EXPECT_EQ(results[job.port(3).name()], "ok") << out;
  EXPECT_TRUE(contains(out, "4 runs: 2 ok, 0 failed, 2 interrupted;")) << out;

  std::vector<std::string> rows = splitLines(readFile(job.dir() + "/log.csv"));
  ASSERT_EQ(rows.size(), 5u);
  std::map<std::string, std::string> logged;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = csvFields(rows[i].substr(0, rows[i].size() - 1));
    ASSERT_GE(f.size(), 6u);
    logged[f[1]] = f[5];
  }
  EXPECT_EQ(logged[job.port(0).name()], "interrupted");
  EXPECT_EQ(logged[job.port(1).name()], "interrupted");
  EXPECT_EQ(logged[job.port(2).name()], "ok");
  EXPECT_EQ(logged[job.port(3).name()], "ok");
}

INSTANTIATE_TEST_SUITE_P(Native, SignalsEndTheJob,
                         ::testing::Values(SignalCase{"CtrlC", SIGINT, true},
                                           SignalCase{"SIGTERM", SIGTERM, false},
                                           SignalCase{"SIGHUP", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// readerflash's standard input holds keys, yet each run reads end of input; each
// leads a process group of its own and holds no descriptor beyond 0, 1 and 2 but
// those readerflash was given itself (none of another run's pipe, either end); a
// run ended by a signal is reported as such, not as an exit code.
TEST(StandInRuns, OwnGroupEmptyInputNoOtherPipeAndHowTheyEnded) {
  StandInJob job(Build::Native, "station-children");
  ASSERT_TRUE(job.ready());
  // The last one starts while the first three are still writing to their pipes.
  job.plan({"signal 9", "exit 3", "exit 0", "exit 0"});
  ProcessOptions options;
  options.env = job.env();
  options.stdinData = "y\ny\ny\ny\nq\n";
  options.timeoutMs = 30000;
  std::vector<std::string> argv = job.argv({});
  std::set<int> passedOn = descriptorsPassedOn();
  ProcessResult r = runProcess(argv, options);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;

  for (int i = 0; i < 4; ++i) {
    std::string report = job.report(i);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, std::regex("pid (\\d+)\npgid (\\d+)\n"))) << report;
    EXPECT_EQ(m[1], m[2]) << "run " << i << " is not the leader of a group of its own";
    EXPECT_TRUE(contains(report, "stdin eof\n")) << "run " << i << ":\n" << report;
    std::regex fd("fd (\\d+) ([^\n]*)\n");
    for (auto it = std::sregex_iterator(report.begin(), report.end(), fd);
         it != std::sregex_iterator(); ++it)
      EXPECT_EQ(passedOn.count(std::stoi((*it)[1])), 1u)
          << "run " << i << " holds readerflash's " << (*it)[2] << " as " << (*it)[1];
  }
  std::map<std::string, std::string> results = resultsByPort(r.out, job, 4);
  EXPECT_EQ(results[job.port(0).name()], "ended by signal 9") << r.out;
  EXPECT_EQ(results[job.port(1).name()], "system area write failed (exit 3)") << r.out;
  EXPECT_EQ(results[job.port(2).name()], "ok") << r.out;
  EXPECT_EQ(results[job.port(3).name()], "ok") << r.out;
  EXPECT_TRUE(contains(r.out, "4 runs: 2 ok, 2 failed;")) << r.out;
}

// ---------------------------------------------------------------------------
// Windows, under Wine

bool windowsReady() {
  if (!wine::ensurePrefix() || wine::exe("readerflash").empty() ||
      wine::exe("stand_in_tool").empty()) {
    if (wine::required()) ADD_FAILURE() << "Wine or the Windows build is missing";
    return false;
  }
  return true;
}

// readerflash.exe alone, found by its command line (its runs have Unix processes
// and sessions of their own under Wine).
int stationPid(const StandInJob& job) {
  std::vector<int> found = processesRunning("readerflash.exe", job.port(0).name());
  for (int pid : found)
    if (contains(readFile("/proc/" + std::to_string(pid) + "/cmdline"), job.dir())) return pid;
  return 0;
}

bool noStandInLeft(const StandInJob& job) {
  return processesRunning("dostrel.exe", programPath(Build::Windows, job.dir())).empty();
}

// Ctrl+C reaches readerflash.exe as Wine delivers it (SIGINT to its process): every
// run is ended at once (Windows has no gentle request to a console program in a
// group of its own), the one that ignores the console's events included, and the
// one that was done stays ok. No run holds a handle of readerflash's (its standard
// output and error, the log, the transcripts) or reads its input.
TEST(StandInRunsUnderWine, CtrlCEndsEveryRunAndNoRunHoldsAHandleOfReaderflash) {
  if (!windowsReady()) GTEST_SKIP() << "Wine or the Windows build is missing";
  StandInJob job(Build::Windows, "station-wine-children");
  ASSERT_TRUE(job.ready());
  job.plan({"wait", "ignore", "exit 0"});
  ASSERT_TRUE(writeFile(job.dir() + "/keys.txt", "y\ny\ny\n"));
  std::vector<std::string> argv =
      job.argv({"--log", job.path("log.csv"), "--transcripts", job.path("runs")});
  // Its input is a file with keys in it.
  std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"",
                                    job.dir() + "/keys.txt"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  BackgroundProcess station(shell, job.env(), job.dir() + "/out.txt", job.dir() + "/err.txt");
  ASSERT_TRUE(station.started());
  ASSERT_TRUE(waitFor([&] { return job.allReady(); }, std::chrono::seconds(60)))
      << "the runs did not start";
  ASSERT_TRUE(waitFor([&] { return contains(readFile(job.dir() + "/out.txt"), " ok\r\n"); },
                      std::chrono::seconds(30)));
  int pid = stationPid(job);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  int exitCode = -1;
  ASSERT_TRUE(station.waitExit(30000, exitCode)) << "readerflash.exe did not end after Ctrl+C";
  EXPECT_EQ(exitCode, 130);
  EXPECT_TRUE(waitFor([&] { return noStandInLeft(job); }, std::chrono::seconds(10)));

  for (int i = 0; i < 3; ++i) {
    std::string report = job.report(i);
    EXPECT_TRUE(contains(report, "stdin eof\n")) << "run " << i << ":\n" << report;
    EXPECT_FALSE(contains(report, "handle ")) << "run " << i << ":\n" << report;
  }
  std::string out = plainLineEnds(readFile(job.dir() + "/out.txt"));
  std::map<std::string, std::string> results = resultsByPort(out, job, 3);
  EXPECT_EQ(results[job.port(0).name()], "interrupted") << out;
  EXPECT_EQ(results[job.port(1).name()], "interrupted") << out;
  EXPECT_EQ(results[job.port(2).name()], "ok") << out;
  std::vector<std::string> rows = splitLines(readFile(job.dir() + "/log.csv"));
  EXPECT_EQ(rows.size(), 4u);
}

// What Wine 8 makes of the signals that end a POSIX readerflash: SIGTERM and
// SIGHUP (a closed terminal) are left to their default action, so readerflash.exe
// cannot see them and ends at once, without its summary; its job object then ends
// every run, so that none goes on with nobody to report it.
struct WineKill {
  const char* name;
  int signal;
};

void PrintTo(const WineKill& c, std::ostream* out) {
  *out << c.name;
}

class WineEndsReaderflashAtOnce : public ::testing::TestWithParam<WineKill> {};

TEST_P(WineEndsReaderflashAtOnce, AndItsRunsWithIt) {
  if (!windowsReady()) GTEST_SKIP() << "Wine or the Windows build is missing";
  const WineKill& c = GetParam();
  StandInJob job(Build::Windows, std::string("station-wine-") + c.name);
  ASSERT_TRUE(job.ready());
  job.plan({"wait", "ignore"});
  BackgroundProcess station(job.argv({}), job.env(), job.dir() + "/out.txt",
                            job.dir() + "/err.txt");
  ASSERT_TRUE(station.started());
  ASSERT_TRUE(waitFor([&] { return job.allReady(); }, std::chrono::seconds(60)));
  int pid = stationPid(job);
  ASSERT_GT(pid, 0);
  kill(pid, c.signal);
  int exitCode = -1;
  ASSERT_TRUE(station.waitExit(30000, exitCode));
  EXPECT_EQ(exitCode, 128 + c.signal);
  EXPECT_TRUE(waitFor([&] { return noStandInLeft(job); }, std::chrono::seconds(10)))
      << "a run outlived readerflash.exe";
  EXPECT_FALSE(contains(readFile(job.dir() + "/out.txt"), "runs:"));
}

INSTANTIATE_TEST_SUITE_P(Windows, WineEndsReaderflashAtOnce,
                         ::testing::Values(WineKill{"SIGTERM", SIGTERM},
                                           WineKill{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<WineKill>& info) {
                           return std::string(info.param.name);
                         });

// The same job in a console of Wine's own, hosted by a tmux session: Ctrl+C typed
// there ends it in order (exit 130, every run reported and logged); the console
// closed (the session killed, which hangs up its terminal) ends readerflash.exe at
// once, as SIGHUP does, and its runs with it.
class WineConsole : public ::testing::TestWithParam<bool> {};

TEST_P(WineConsole, CtrlCTypedEndsInOrderAndClosingTakesTheRuns) {
  if (!windowsReady()) GTEST_SKIP() << "Wine or the Windows build is missing";
  std::string tmux = findInPath("tmux");
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";
  bool typed = GetParam();
  StandInJob job(Build::Windows,
                 typed ? "station-wine-console-ctrlc" : "station-wine-console-closed");
  ASSERT_TRUE(job.ready());
  job.plan({"wait", "ignore", "exit 0"});
  std::string command = "exec env";
  for (const std::string& e : job.env()) command += " '" + e + "'";
  for (const std::string& a : job.argv({"--log", job.path("log.csv")})) command += " '" + a + "'";
  command = "(" + command + "); echo $? > '" + job.dir() + "/exit.txt'; sleep 30";
  const std::string socket = job.dir() + "/tmux.socket";
  ASSERT_EQ(runProcess({tmux, "-S", socket, "-f", "/dev/null", "new-session", "-d", "-x", "120",
                        "-y", "30", command})
                .exitCode,
            0);
  struct KillServer {
    std::string tmux, socket;
    ~KillServer() { runProcess({tmux, "-S", socket, "kill-server"}); }
  } cleanup{tmux, socket};
  ASSERT_TRUE(waitFor([&] { return job.allReady(); }, std::chrono::seconds(60)))
      << "the runs did not start";
  // The board shows the run that exits at once as done before anything is sent.
  ASSERT_TRUE(waitFor(
      [&] {
        return contains(runProcess({tmux, "-S", socket, "capture-pane", "-p"}).out, " ok");
      },
      std::chrono::seconds(30)));

  if (typed) {
    runProcess({tmux, "-S", socket, "send-keys", "C-c"});
    ASSERT_TRUE(waitFor([&] { return !readFile(job.dir() + "/exit.txt").empty(); },
                        std::chrono::seconds(30)))
        << "readerflash.exe did not end after Ctrl+C";
    EXPECT_EQ(readFile(job.dir() + "/exit.txt"), "130\n");
    std::vector<std::string> rows = splitLines(readFile(job.dir() + "/log.csv"));
    ASSERT_EQ(rows.size(), 4u);
    std::map<std::string, std::string> logged;
    for (size_t i = 1; i < rows.size(); ++i) {
      std::vector<std::string> f = csvFields(rows[i].substr(0, rows[i].size() - 1));
      ASSERT_GE(f.size(), 6u);
      logged[f[1]] = f[5];
    }
    EXPECT_EQ(logged[job.port(0).name()], "interrupted");
    EXPECT_EQ(logged[job.port(1).name()], "interrupted");
    EXPECT_EQ(logged[job.port(2).name()], "ok");
  } else {
    runProcess({tmux, "-S", socket, "kill-server"});
    EXPECT_TRUE(waitFor([&] { return stationPid(job) == 0; }, std::chrono::seconds(10)))
        << "readerflash.exe outlived its console";
  }
  EXPECT_TRUE(waitFor([&] { return noStandInLeft(job); }, std::chrono::seconds(10)))
      << "a run outlived readerflash.exe";
}

INSTANTIATE_TEST_SUITE_P(Windows, WineConsole, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CtrlCTyped" : "Closed");
                         });

}  // namespace
