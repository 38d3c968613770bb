/*
 * Starts a child with posix_spawn as the leader of its own process group, and scans /proc for
 * processes by command line or open device. The constructor sets pid_; signalling, waiting and
 * destruction then act only while pid_ is positive and reaped_ is false. waitExit sets reaped_
 * once it has collected the child, because the kernel may then give that pid to another process.
 * The two /proc scans are free functions that share no state with the class.
 */
#include "background_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env,
                                     const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // An inherited variable that env also names is dropped, so the child sees one value: with
    // HOME=/tmp/x in env, the inherited HOME=/root is left out.
    bool replaced = false;
    for (const std::string& extra : env)
      if (extra.substr(0, extra.find('=')) == name) replaced = true;
    if (!replaced) envStrings.push_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers reach into the strings of envStrings, which must not change or grow before the
  // spawn.
  for (std::string& e : envStrings) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(&a[0]);
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 makes the child's group id equal its own pid, which is why kill(-pid_) reaches the
  // group.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // posix_spawn does not search PATH. It returns an error number on failure and may leave pid_
  // unspecified, so pid_ is reset for started().
  if (posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void BackgroundProcess::signalGroup(int signal) {
  if (pid_ > 0 && !reaped_) kill(-pid_, signal);
}

void BackgroundProcess::signalProcess(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

// Polls every 20 ms, checking the child before the deadline, so a timeout of 0 still looks once. A
// call after the child was reaped returns true and leaves exitCode untouched.
bool BackgroundProcess::waitExit(int timeoutMs, int& exitCode) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && !reaped_) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A child ended by SIGINT (2) gives 130.
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return reaped_;
}

std::vector<int> processesHolding(const std::string& path) {
  std::vector<int> holders;
  struct stat target {};
  if (stat(path.c_str(), &target) != 0) return holders;
  DIR* proc = opendir("/proc");
  if (!proc) return holders;
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    // atoi gives 0 for names that are not numbers, such as "self".
    if (pid <= 0 || pid == getpid()) continue;
    std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* fd = readdir(fds)) {
      struct stat info {};
      if (fd->d_name[0] == '.') continue;
      // stat follows links and device numbers are compared, so a symlink to a terminal matches
      // processes that opened the terminal directly.
      if (stat((fdDir + "/" + fd->d_name).c_str(), &info) == 0 && info.st_rdev == target.st_rdev &&
          S_ISCHR(info.st_mode)) {
        holders.push_back(pid);
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return holders;
}

std::vector<int> processesRunning(const std::string& program, const std::string& text) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::FILE* file =
        std::fopen((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), "rb");
    if (!file) continue;
    std::string cmdline;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) cmdline.append(buffer, got);
    std::fclose(file);
    bool named = false, holding = false;
    size_t start = 0;
    while (start < cmdline.size()) {
      // Arguments in cmdline are separated by NUL bytes; a last one without a NUL runs to the end.
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      std::string arg = cmdline.substr(start, end - start);
      // The size check keeps the subtraction from wrapping below zero.
      if (arg.size() >= program.size() &&
          arg.compare(arg.size() - program.size(), program.size(), program) == 0)
        named = true;
      if (arg.find(text) != std::string::npos) holding = true;
      start = end + 1;
    }
    if (named && holding) found.push_back(pid);
  }
  closedir(proc);
  return found;
}
