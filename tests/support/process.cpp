#include "process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Once the process has exited, output that descendants might still hold open
// is collected for this long at most.
constexpr int kDrainAfterExitMs = 200;

bool makePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// The inherited environment with the extra entries added; a later entry replaces
// an earlier one of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) result.push_back(*entry);
  for (const std::string& e : extra) {
    bool replaced = false;
    for (std::string& existing : result) {
      if (nameOf(existing) == nameOf(e)) {
        existing = e;
        replaced = true;
      }
    }
    if (!replaced) result.push_back(e);
  }
  return result;
}

int elapsedMs(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double secondsOf(const timeval& t) {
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

// The process's own utime + stime and its waited-for children's cutime + cstime
// from /proc/<pid>/stat, in seconds; false when it cannot be read. Works on a
// process that has ended and is not reaped yet: its threads' times are all summed
// into it by then.
bool readCpuSplit(pid_t pid, double& own, double& children) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char line[1024];
  bool got = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  // The name in parentheses may hold blanks: the fields are counted after its end.
  const char* rest = got ? std::strrchr(line, ')') : nullptr;
  if (rest == nullptr) return false;
  unsigned long long utime = 0, stime = 0;
  long long cutime = 0, cstime = 0;
  // After ')': state (3), ppid, pgrp, session, tty, tpgid, flags, minflt, cminflt,
  // majflt, cmajflt, utime (14), stime, cutime, cstime (17).
  if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld",
                  &utime, &stime, &cutime, &cstime) != 4) {
    return false;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  own = static_cast<double>(utime + stime) / tick;
  children = static_cast<double>(cutime + cstime) / tick;
  return true;
}

int statusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string testWorkDir() {
  const char* fromEnv = getenv("FLASHTOOL_TEST_WORK_DIR");
  std::string dir = fromEnv && *fromEnv ? fromEnv : FLASHTOOL_TEST_WORK_DIR;
  std::string partial;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      partial = dir.substr(0, i);
      mkdir(partial.c_str(), 0755);
    }
  }
  return dir;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  Clock::time_point start = Clock::now();
  if (argv.empty()) {
    result.exitCode = 127;
    result.err = "runProcess: empty argument vector\n";
    return result;
  }
  std::string program = findInPath(argv[0]);
  if (program.empty()) {
    result.exitCode = 127;
    result.err = "runProcess: cannot find " + argv[0] + "\n";
    return result;
  }
  std::vector<std::string> envStrings = mergedEnvironment(options.env);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = argv;
  std::vector<char*> args;
  for (std::string& a : argStrings) args.push_back(&a[0]);
  args.push_back(nullptr);

  int in[2], out[2] = {-1, -1}, err[2] = {-1, -1};
  int outputFile = -1;
  if (!makePipe(in)) return result;
  if (!options.outputPath.empty()) {
    outputFile = open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outputFile < 0) {
      close(in[0]), close(in[1]);
      result.exitCode = 127;
      result.err = "runProcess: cannot open " + options.outputPath + "\n";
      return result;
    }
  } else if (!makePipe(out)) {
    close(in[0]), close(in[1]);
    return result;
  } else if (!makePipe(err)) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return result;
  }
  // A child that stops reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(outputFile >= 0 ? outputFile : out[1], 1);
    dup2(outputFile >= 0 ? outputFile : err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), args.data(), envp.data());
    const char message[] = "runProcess: exec failed\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
  }
  close(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(outputFile);
  int inFd = in[1], outFd = out[0], errFd = err[0];
  if (pid < 0) {
    closeFd(inFd), closeFd(outFd), closeFd(errFd);
    result.err = "runProcess: fork failed\n";
    return result;
  }
  setpgid(pid, pid);  // also here, so the group exists before any kill below
  // Readable once the process has ended, so that the loop sees the exit at once;
  // without it (old kernels) the loop notices within its slice.
  int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  bool inputReleased = !options.inputAfterWatch || options.watchFor.empty();
  if (inputReleased && options.stdinData.empty()) closeFd(inFd);

  size_t stdinSent = 0;
  bool exited = false;
  int status = 0;
  int exitedAtMs = 0;
  rusage usage{};
  int sampledAtMs = -options.memorySampleMs;
  while (outFd >= 0 || errFd >= 0 || inFd >= 0 || !exited) {
    if (!exited) {
      if (options.memorySampleMs > 0 && elapsedMs(start) - sampledAtMs >= options.memorySampleMs) {
        result.sampledPeakKiB = std::max(result.sampledPeakKiB, readHwmKiB(pid));
        sampledAtMs = elapsedMs(start);
      }
      // Seen ended but left unreaped first, so that its own time can still be read
      // apart from its children's.
      siginfo_t info{};
      pid_t done = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        if (!readCpuSplit(pid, result.ownCpuSeconds, result.childrenCpuSeconds)) {
          result.ownCpuSeconds = result.childrenCpuSeconds = -1;
        }
        while ((done = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
        }
      }
      if (done == pid) {
        exited = true;
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        exitedAtMs = elapsedMs(start);
        closeFd(inFd);
        closeFd(exitFd);
      }
    }
    int now = elapsedMs(start);
    if (exited && now - exitedAtMs >= kDrainAfterExitMs) break;
    if (!exited && now >= options.timeoutMs) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      exited = true;
      result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      exitedAtMs = now;
      closeFd(inFd);
      closeFd(exitFd);
      continue;
    }
    pollfd fds[4];
    int count = 0;
    if (exitFd >= 0) fds[count++] = {exitFd, POLLIN, 0};
    if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
    if (inFd >= 0 && inputReleased) fds[count++] = {inFd, POLLOUT, 0};
    // Short slices: the loop also watches for the time limit, the memory samples
    // and, without exitFd, for the exit (then more often once nothing else is open).
    int slice = exited ? kDrainAfterExitMs - (now - exitedAtMs) : count == 0 ? 1 : 20;
    if (!exited && options.memorySampleMs > 0) slice = std::min(slice, options.memorySampleMs);
    if (slice < 1) slice = 1;
    int ready = poll(fds, static_cast<nfds_t>(count), slice);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == exitFd) continue;  // the next turn reaps the process
      if (fd == inFd) {
        ssize_t n =
            write(inFd, options.stdinData.data() + stdinSent, options.stdinData.size() - stdinSent);
        if (n > 0) stdinSent += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || stdinSent == options.stdinData.size()) {
          closeFd(inFd);
        }
        continue;
      }
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        if (fd == outFd && !options.watchFor.empty() && result.watchSeenSeconds < 0 &&
            result.out.find(options.watchFor) != std::string::npos) {
          result.watchSeenSeconds = std::chrono::duration<double>(Clock::now() - start).count();
          inputReleased = true;
          if (options.stdinData.empty()) closeFd(inFd);
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fd == outFd) closeFd(outFd);
        if (fd == errFd) closeFd(errFd);
      }
    }
  }
  closeFd(inFd), closeFd(outFd), closeFd(errFd), closeFd(exitFd);
  result.exitCode = statusToExitCode(status);
  result.userSeconds = secondsOf(usage.ru_utime);
  result.systemSeconds = secondsOf(usage.ru_stime);
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}
