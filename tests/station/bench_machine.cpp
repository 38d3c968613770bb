#include "bench_machine.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "station_harness.h"
#include "support/wine.h"

namespace {

// Runs the rest of its command line with the host name $0, in a UTS namespace of
// its own (unshare execs, so the program keeps the pid and the process group).
// argv[0] is a path, as BackgroundProcess needs.
std::vector<std::string> inNamespace(const std::string& name) {
  return {findInPath("unshare"), "--uts", "sh", "-c", "hostname \"$0\" && exec \"$@\"", name};
}

// A copy of prefix $1 at $2 that shares no file Wine or the program writes: Wine's
// own files hard-linked, the registry and other top-level files, the user profile
// and ProgramData copied (Wine saves a registry file with more than one link in
// place), without the tests' COM links and without a readerflash database.
const char* const COPY_PREFIX =
    "set -e; rm -rf \"$2\"; cp -al \"$1\" \"$2\"\n"
    "for f in \"$1\"/* \"$1\"/.[!.]*; do [ ! -f \"$f\" ] || cp -p --remove-destination \"$f\" "
    "\"$2/\"; done\n"
    "for d in users ProgramData; do rm -rf \"$2/drive_c/$d\"; cp -a \"$1/drive_c/$d\" "
    "\"$2/drive_c/$d\"; done\n"
    "rm -rf \"$2\"/drive_c/users/*/AppData/Local/readerflash\n"
    "find \"$2/dosdevices\" -name 'com[1-9][0-9][0-9]*' -exec rm -f {} +\n";

// The UTS namespace a process is in ("uts:[4026531838]"), or "" when it is gone.
std::string utsNamespace(const std::string& pid) {
  char link[64] = {};
  ssize_t n = readlink(("/proc/" + pid + "/ns/uts").c_str(), link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : "";
}

// The processes in namespace ns.
std::vector<pid_t> processesIn(const std::string& ns) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid > 0 && utsNamespace(entry->d_name) == ns) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

}  // namespace

std::string BenchMachine::unavailable() {
  static const std::string why = [] {
    std::vector<std::string> argv = inNamespace("probe");
    argv.push_back("true");
    ProcessOptions options;
    options.timeoutMs = 10000;
    ProcessResult r = runProcess(argv, options);
    if (r.exitCode == 0) return std::string();
    return "a bench of its own host name needs a UTS namespace of its own, which needs root "
           "(CAP_SYS_ADMIN): unshare --uts was refused: " +
           r.err;
  }();
  return why;
}

BenchMachine::BenchMachine(Build build, const std::string& name, const std::string& folder)
    : build_(build), name_(name), folder_(folder) {
  if (build_ == Build::Native) return;
  prefix_ = folder + "/wine-" + name;
  if (!wine::ensurePrefix()) {
    error_ = "the tests' Wine prefix cannot be made";
    return;
  }
  if (copyPrefix()) startWine();
}

BenchMachine::~BenchMachine() {
  for (const std::string& link : links_) unlink(link.c_str());
  if (build_ == Build::Native) return;
  ProcessOptions options;
  options.env = env();
  options.timeoutMs = 30000;
  runProcess({wine::server(), "-k"}, options);
  runProcess({wine::server(), "-w"}, options);
  runProcess({"rm", "-rf", prefix_});
}

bool BenchMachine::copyPrefix() {
  // Another test may add or remove a file of the profile while it is copied: try
  // again.
  ProcessResult copied;
  for (int attempt = 0; attempt < 3; ++attempt) {
    copied = runProcess({"sh", "-c", COPY_PREFIX, "sh", wine::prefix(), prefix_});
    if (copied.exitCode == 0) return true;
  }
  error_ = "cannot copy the Wine prefix to " + prefix_ + ": " + copied.err;
  return false;
}

// A persistent wineserver begun in the bench's namespace (it leaves 30 s after its
// last program, so a test that dies leaves none behind for long), then one trivial
// program that starts Wine's services and shows the computer name they took.
bool BenchMachine::startWine() {
  ProcessOptions options;
  options.env = env();
  options.timeoutMs = 60000;
  std::vector<std::string> server = inNamespace(name_);
  server.insert(server.end(), {wine::server(), "-p30"});
  ProcessResult started = runProcess(server, options);
  if (started.exitCode != 0) {
    error_ = "the bench's wineserver did not start: " + started.err;
    return false;
  }
  std::vector<std::string> echo = inNamespace(name_);
  echo.insert(echo.end(), {wine::loader(), "cmd", "/c", "echo %COMPUTERNAME%"});
  ProcessResult shown = runProcess(echo, options);
  std::string computerName = station_test::plainLineEnds(shown.out);
  if (shown.exitCode != 0 || computerName != name_ + "\n") {
    error_ = "the bench's Wine reports the computer name '" + computerName + "', not " + name_ +
             " (" + shown.err + ")";
    return false;
  }
  return true;
}

std::string BenchMachine::linkPort(size_t index, const std::string& ptyPath) {
  while (links_.size() <= index) {
    size_t n = links_.size() + 1;
    if (build_ == Build::Windows) {
      comNumbers_.push_back(wine::allocateComNumber());
      links_.push_back(prefix_ + "/dosdevices/com" + std::to_string(comNumbers_.back()));
    } else {
      links_.push_back(folder_ + "/" + name_ + "-reader" + std::to_string(n));
    }
  }
  const std::string& link = links_[index];
  unlink(link.c_str());
  if (symlink(ptyPath.c_str(), link.c_str()) != 0) ADD_FAILURE() << "cannot link " << link;
  return build_ == Build::Windows ? "COM" + std::to_string(comNumbers_[index]) : link;
}

std::vector<std::string> BenchMachine::argv(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = inNamespace(name_);
  if (build_ == Build::Windows)
    argv.insert(argv.end(), {wine::loader(), wine::exe("readerflash")});
  else
    argv.push_back(std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> BenchMachine::env() const {
  if (build_ == Build::Native) return {};
  std::vector<std::string> env = wine::environment();
  for (std::string& entry : env)
    if (entry.rfind("WINEPREFIX=", 0) == 0) entry = "WINEPREFIX=" + prefix_;
  return env;
}

int BenchMachine::powerOff(pid_t program) {
  std::string ns = utsNamespace(std::to_string(program));
  if (ns.empty()) return 0;
  if (ns == utsNamespace("self")) {
    // Not yet in its own namespace, so it has started nothing yet.
    return kill(program, SIGKILL) == 0 ? 1 : 0;
  }
  // Again until none is left, for a process started while the others were killed
  // (a dead one has no namespace any more, even before it is reaped).
  int killed = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> alive = processesIn(ns);
    if (alive.empty()) break;
    for (pid_t pid : alive) killed += kill(pid, SIGKILL) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(round == 0 ? 0 : 5));
  }
  return killed;
}

ProcessResult BenchMachine::run(const std::vector<std::string>& args, int timeoutMs) const {
  ProcessOptions options;
  options.env = env();
  options.timeoutMs = timeoutMs;
  ProcessResult r = runProcess(argv(args), options);
  r.out = station_test::plainLineEnds(r.out);
  r.err = station_test::plainLineEnds(r.err);
  return r;
}
