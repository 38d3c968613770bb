#include "bench_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "line_time.h"
#include "reader_sim.h"
#include "support/process.h"
#include "support/wine.h"

extern char** environ;

namespace {

constexpr double BITS_PER_BYTE = 10.0;
constexpr double BAUD = 9600.0;
constexpr int HWM_SAMPLE_MS = 10;

double nowS() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// VmHWM of a running process in KiB, 0 when it cannot be read.
long readHwmKiB(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      kib = std::strtol(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return kib;
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  if (rank < 1) rank = 1;
  if (rank > sorted.size()) rank = sorted.size();
  return static_cast<double>(sorted[rank - 1]);
}

double median(const std::vector<int64_t>& sorted) {
  if (sorted.empty()) return 0;
  size_t n = sorted.size();
  if (n % 2 == 1) return static_cast<double>(sorted[n / 2]);
  return (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2])) / 2.0;
}

std::string windowsPath(const std::string& posixPath) {
  std::string path = "Z:" + posixPath;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The inherited environment with entries replaced or added.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string e = *entry;
    bool replaced = false;
    for (const std::string& x : extra) {
      const size_t nameLength = x.find('=') + 1;
      if (e.compare(0, nameLength, x, 0, nameLength) == 0) replaced = true;
    }
    if (!replaced) result.push_back(e);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Kills the child's process group when the run outlives its limit, and samples
// the child's memory high-water mark meanwhile.
class Watchdog {
 public:
  Watchdog(pid_t pid, int timeoutMs) : pid_(pid), timeoutMs_(timeoutMs) {
    thread_ = std::thread(&Watchdog::watch, this);
  }
  ~Watchdog() { finish(); }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() const { return fired_; }
  long hwmKiB() const { return hwm_; }

 private:
  void watch() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      hwm_ = std::max(hwm_, readHwmKiB(pid_));
      if (std::chrono::steady_clock::now() >= deadline) {
        fired_ = true;
        kill(-pid_, SIGKILL);
        return;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(HWM_SAMPLE_MS));
    }
  }

  pid_t pid_;
  int timeoutMs_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool fired_ = false;
  long hwm_ = 0;
};

bool fileContains(const std::string& path, const char* text) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::string content;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
  std::fclose(file);
  return content.find(text) != std::string::npos;
}

// How much later than the paced line's schedule an answered frame's reply was done.
int64_t replyLateUs(const SimFrame& frame) {
  return frame.replyDoneUs - frame.lastByteUs - lineTimeNs(frame.reply.size()) / NS_PER_US;
}

// The same pairs as ReaderSim::turnaroundsUs, with the answered frame's command and,
// for a paced line, how late the reply's last byte went out against the line's
// schedule (the reader's own share of the time).
void writeTurnarounds(const ReaderSim& sim, bool paced, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "# frame command turnaround_us reply_late_us\n");
  std::vector<SimFrame> frames = sim.frames();
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const SimFrame& frame = frames[i];
    if (frame.replyDoneUs == 0) continue;
    const std::vector<uint8_t>& bytes = frame.bytes;
    unsigned command = 0;
    if (bytes.size() > 3 && bytes[1] == 0x0B) {
      command = bytes[3];
    } else if (bytes.size() > 2) {
      command = bytes[2];
    }
    long long late = paced ? replyLateUs(frame) : 0;
    std::fprintf(file, "%zu %02X %lld %lld\n", i, command,
                 static_cast<long long>(frames[i + 1].firstByteUs - frame.replyDoneUs), late);
  }
  std::fclose(file);
}

}  // namespace

const char* buildName(BenchBuild build) {
  return build == BenchBuild::Native ? "native" : "windows";
}

const char* modeName(BenchMode mode) {
  return mode == BenchMode::Paced ? "paced" : "unpaced";
}

double wireSeconds(uint64_t count) {
  return static_cast<double>(count) * BITS_PER_BYTE / BAUD;
}

BenchResult runBench(const BenchRun& run) {
  BenchResult result;
  ReaderSimConfig config;
  config.address = 0x31;
  config.paced = run.mode == BenchMode::Paced;
  ReaderSim sim(config);
  if (!sim.ok()) {
    result.failure = "simulated reader: " + sim.error();
    return result;
  }

  std::vector<std::string> argv;
  std::vector<std::string> extraEnv;
  int comNumber = 0;
  if (run.build == BenchBuild::Native) {
    argv = {run.exe, "/p:" + sim.slavePath(), "/a:31", "/frm:" + run.imagePath, "/b"};
  } else {
    if (!wine::ensurePrefix()) {
      result.failure = "the Wine prefix cannot be made";
      return result;
    }
    comNumber = wine::allocateComNumber();
    if (!wine::linkComPort(comNumber, sim.slavePath())) {
      result.failure = "cannot link COM" + std::to_string(comNumber);
      return result;
    }
    argv = {wine::loader(),
            run.exe,
            "/p:" + std::to_string(comNumber),
            "/a:31",
            "/frm:" + windowsPath(run.imagePath),
            "/b"};
    extraEnv = wine::environment();
  }
  std::vector<std::string> wrapperWords;
  size_t from = 0;
  while (from < run.wrapper.size()) {
    size_t end = run.wrapper.find(' ', from);
    if (end == std::string::npos) end = run.wrapper.size();
    if (end > from) wrapperWords.push_back(run.wrapper.substr(from, end - from));
    from = end + 1;
  }
  if (!wrapperWords.empty()) {
    std::string found = findInPath(wrapperWords[0]);
    if (found.empty()) {
      result.failure = "cannot find " + wrapperWords[0];
      if (comNumber != 0) wine::unlinkComPort(comNumber);
      return result;
    }
    wrapperWords[0] = found;
    argv.insert(argv.begin(), wrapperWords.begin(), wrapperWords.end());
  }
  result.outputPath = run.workDir + "/" + buildName(run.build) + "-" + modeName(run.mode) + ".out";

  std::vector<std::string> envStrings = environmentWith(extraEnv);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(&a[0]);
  args.push_back(nullptr);

  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int output = ::open(result.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (input < 0 || output < 0) {
    result.failure = "cannot open " + result.outputPath + ": " + std::strerror(errno);
    if (input >= 0) ::close(input);
    if (output >= 0) ::close(output);
    return result;
  }

  sim.start();
  const double start = nowS();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(input, 0);
    dup2(output, 1);
    dup2(output, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(input);
  ::close(output);
  if (pid < 0) {
    result.failure = std::string("fork: ") + std::strerror(errno);
    sim.stop();
    return result;
  }
  setpgid(pid, pid);

  Watchdog watchdog(pid, run.timeoutMs);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double end = nowS();
  watchdog.finish();
  sim.stop();
  if (comNumber != 0) wine::unlinkComPort(comNumber);

  result.wallS = end - start;
  result.userS = seconds(usage.ru_utime);
  result.systemS = seconds(usage.ru_stime);
  result.maxRssKiB = usage.ru_maxrss;
  result.hwmKiB = watchdog.hwmKiB();
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  ReaderSimStats stats = sim.stats();
  result.bytesReceived = stats.bytesReceived;
  result.bytesSent = stats.bytesSent;
  result.flashWrites = stats.flashWrites;
  result.wireFloorS = wireSeconds(stats.bytesReceived + stats.bytesSent);
  if (!run.turnaroundsPath.empty()) writeTurnarounds(sim, config.paced, run.turnaroundsPath);
  std::vector<int64_t> turns = sim.turnaroundsUs();
  std::sort(turns.begin(), turns.end());
  result.turnarounds = turns.size();
  result.turnMedianUs = median(turns);
  result.turnP99Us = percentile(turns, 99.0);
  result.turnMaxUs = turns.empty() ? 0 : static_cast<double>(turns.back());
  if (config.paced) {
    int64_t lateUs = 0;
    for (const SimFrame& frame : sim.frames()) {
      if (frame.replyDoneUs != 0) lateUs += replyLateUs(frame);
    }
    result.readerLateS = static_cast<double>(lateUs) * 1e-6;
  }
  result.flashMatches = run.image != nullptr && sim.flash() == run.image->flash;

  if (watchdog.fired()) {
    result.failure = "killed after " + std::to_string(run.timeoutMs / 1000) + " s";
  } else if (result.exitCode != 0) {
    result.failure = "exit code " + std::to_string(result.exitCode);
  } else if (!fileContains(result.outputPath, "Ready!")) {
    result.failure = "no \"Ready!\" line in " + result.outputPath;
  } else if (run.image == nullptr || result.flashWrites != run.image->dataRecords) {
    result.failure = std::to_string(result.flashWrites) + " write-flash requests for " +
                     std::to_string(run.image ? run.image->dataRecords : 0) + " records";
  } else if (!result.flashMatches) {
    result.failure = "the reader's flash differs from the image";
  } else {
    result.ok = true;
  }
  return result;
}
