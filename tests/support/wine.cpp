#include "wine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace wine {

namespace {

constexpr int kFirstComNumber = 100;
constexpr int kComNumbers = 150;

bool isFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Holds an exclusive flock on a file for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Starts the persistent wineserver detached from this process (its own session,
// no inherited pipes, reaped by init), and waits briefly for it to settle. A
// server already running for the prefix makes the new one exit at once.
void startServer(const std::string& serverPath) {
  std::vector<std::string> env = environment();
  pid_t first = fork();
  if (first == 0) {
    if (fork() == 0) {
      setsid();
      int devNull = ::open("/dev/null", O_RDWR);
      dup2(devNull, 0);
      dup2(devNull, 1);
      dup2(devNull, 2);
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(serverPath.c_str(), serverPath.c_str(), "-p", static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  if (first > 0) waitpid(first, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

std::string loader() {
  for (const char* name : {"wine64", "wine"}) {
    std::string found = findInPath(name);
    if (!found.empty()) return found;
  }
  if (access("/usr/lib/wine/wine64", X_OK) == 0) return "/usr/lib/wine/wine64";
  return "";
}

std::string server() {
  std::string loaderPath = loader();
  if (loaderPath.empty()) return "";
  std::string dir = directoryOf(loaderPath);
  for (const std::string& candidate :
       {dir + "/wineserver64", dir + "/wineserver", findInPath("wineserver64"),
        findInPath("wineserver"), std::string("/usr/lib/wine/wineserver64"),
        std::string("/usr/lib/wine/wineserver")}) {
    if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool required() {
  const char* value = getenv("FLASHTOOL_REQUIRE_WINE");
  return value && std::string(value) == "1";
}

std::string windowsBuildDir() {
  const char* value = getenv("FLASHTOOL_WINDOWS_BUILD_DIR");
  if (value && *value) return value;
  return FLASHTOOL_WINDOWS_BUILD_DIR;
}

std::string exe(const std::string& name) {
  std::string dir = windowsBuildDir();
  for (const char* sub : {"/src/app/", "/tests/port/win/", "/tests/station/win/", "/"}) {
    std::string candidate = dir + sub + name + ".exe";
    if (isFile(candidate)) return candidate;
  }
  return "";
}

std::string prefix() {
  return testWorkDir() + "/wineprefix";
}

std::vector<std::string> environment() {
  return {"WINEPREFIX=" + prefix(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

bool ensurePrefix() {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state != 0) return state == 1;
  state = -1;
  std::string loaderPath = loader();
  std::string serverPath = server();
  if (loaderPath.empty() || serverPath.empty()) return false;
  std::string marker = prefix() + "/.flashtool-ready";
  FileLock lock(testWorkDir() + "/wineprefix.lock");
  if (lock.fd() < 0) return false;
  if (!isFile(marker)) {
    // A prefix without its marker is left over from a failed start: begin afresh.
    runProcess({"rm", "-rf", prefix()});
    ProcessOptions options;
    options.env = environment();
    options.timeoutMs = 180000;
    ProcessResult boot = runProcess({loaderPath, "wineboot", "-i"}, options);
    if (boot.exitCode != 0) {
      std::fprintf(stderr, "wineboot -i failed (%d): %s\n", boot.exitCode, boot.err.c_str());
      return false;
    }
    // Let the server write the new registry out before the prefix counts as made.
    options.timeoutMs = 30000;
    runProcess({serverPath, "-w"}, options);
    FILE* file = std::fopen(marker.c_str(), "w");
    if (!file) return false;
    std::fclose(file);
  }
  startServer(serverPath);
  ProcessOptions options;
  options.env = environment();
  options.timeoutMs = 60000;
  ProcessResult trivial = runProcess({loaderPath, "cmd", "/c", "exit", "0"}, options);
  if (trivial.exitCode != 0) {
    std::fprintf(stderr, "wine cmd /c exit 0 failed (%d): %s\n", trivial.exitCode,
                 trivial.err.c_str());
    return false;
  }
  state = 1;
  return true;
}

// Guards heldComNumbers(): ports are made and dropped on several threads.
static std::mutex heldComNumbersMutex;

// The lock files of the COM numbers this process holds, by number.
static std::map<int, int>& heldComNumbers() {
  static std::map<int, int> held;
  return held;
}

int allocateComNumber() {
  std::string dir = testWorkDir();
  FileLock lock(dir + "/com-numbers.lock");
  std::string counterPath = dir + "/com-numbers.next";
  long counter = 0;
  if (FILE* in = std::fopen(counterPath.c_str(), "r")) {
    if (std::fscanf(in, "%ld", &counter) != 1) counter = 0;
    std::fclose(in);
  }
  // The counter spreads the numbers out; the lock on a number's file tells whether
  // a test that began earlier (a long one) still holds it. A held number is passed
  // over: given twice, a test's link would be replaced by another test's reader.
  std::string heldDir = dir + "/com-numbers";
  mkdir(heldDir.c_str(), 0755);
  for (long tried = 0; tried < kComNumbers; ++tried) {
    int n = kFirstComNumber + static_cast<int>((counter + tried) % kComNumbers);
    std::string path = heldDir + "/" + std::to_string(n);
    // Close-on-exec: a program the test starts (a wineserver that outlives it)
    // must not keep the number held.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(heldComNumbersMutex);
      heldComNumbers()[n] = fd;
    }
    if (FILE* out = std::fopen(counterPath.c_str(), "w")) {
      std::fprintf(out, "%ld\n", counter + tried + 1);
      std::fclose(out);
    }
    return n;
  }
  return -1;
}

static std::string comLinkPath(int n) {
  return prefix() + "/dosdevices/com" + std::to_string(n);
}

bool linkComPort(int n, const std::string& target) {
  if (n < kFirstComNumber) return false;
  std::string link = comLinkPath(n);
  unlink(link.c_str());
  return symlink(target.c_str(), link.c_str()) == 0;
}

void unlinkComPort(int n) {
  if (n < kFirstComNumber) return;
  unlink(comLinkPath(n).c_str());
  std::lock_guard<std::mutex> guard(heldComNumbersMutex);
  auto held = heldComNumbers().find(n);
  if (held != heldComNumbers().end()) {
    ::close(held->second);
    heldComNumbers().erase(held);
  }
}

ProcessResult run(const std::string& exePath, const std::vector<std::string>& args,
                  const ProcessOptions& options) {
  std::vector<std::string> argv = {loader(), exePath};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions withPrefix = options;
  std::vector<std::string> env = environment();
  // The caller's own entries come last and so win.
  withPrefix.env.insert(withPrefix.env.begin(), env.begin(), env.end());
  ProcessResult result = runProcess(argv, withPrefix);
  for (std::string* text : {&result.out, &result.err}) {
    std::string plain;
    plain.reserve(text->size());
    for (size_t i = 0; i < text->size(); ++i) {
      if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
      plain += (*text)[i];
    }
    *text = plain;
  }
  return result;
}

std::string startFailure(const ProcessResult& result) {
  // The loader's own lines ("wine: failed to start ...", "wine: could not load
  // ..."), the server's, and the client's when it lost its server.
  std::string found;
  size_t start = 0;
  while (start < result.err.size()) {
    size_t end = result.err.find('\n', start);
    if (end == std::string::npos) end = result.err.size();
    std::string line = result.err.substr(start, end - start);
    for (const char* mark : {"wine: ", "wineserver: ", "wine client error", "err:"}) {
      if (line.rfind(mark, 0) == 0) {
        found += line + "\n";
        break;
      }
    }
    start = end + 1;
  }
  return found;
}

std::string windowsPath(const std::string& posixPath) {
  std::string path = "Z:" + posixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace wine
