// A program started in the background, for tests that act while it runs (send it
// Ctrl+C): its own process group, standard input empty, output into files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class BackgroundProcess {
 public:
  // Starts argv (argv[0] a path) with the extra NAME=value entries in its
  // environment; standard output and error go to outPath and errPath.
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& outPath, const std::string& errPath);
  // Kills the whole group if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends signal to the process group, as a terminal does with Ctrl+C.
  void signalGroup(int signal);
  // Sends signal to the process alone, as kill(1) does.
  void signalProcess(int signal);
  // Waits up to timeoutMs for the exit; false when it still runs. exitCode is the
  // exit status, or 128 + the signal number.
  bool waitExit(int timeoutMs, int& exitCode);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Every process whose command line has an argument ending with program and an
// argument holding text (scanning /proc).
std::vector<int> processesRunning(const std::string& program, const std::string& text);

// Every process other than this one that has path open (scanning /proc).
std::vector<int> processesHolding(const std::string& path);
