// Running a program as a separate process and capturing what it prints.
#pragma once

#include <string>
#include <vector>

struct ProcessOptions {
  std::vector<std::string> env;  // extra NAME=value, replacing an inherited NAME
  std::string stdinData;         // fed to standard input, which is then closed
  // Set: standard output and error both go to this file (made or emptied)
  // instead of out and err.
  std::string outputPath;
  int timeoutMs = 60000;
  // Above 0: the running process's memory high-water mark (VmHWM) is read this
  // often into ProcessResult::sampledPeakKiB.
  int memorySampleMs = 0;
  // When not empty, ProcessResult::watchSeenSeconds tells when standard output
  // first contained this text; with inputAfterWatch standard input stays open,
  // stdinData held back, until then (so a program blocked on its input must have
  // shown the text while it waits, or it runs into the time limit).
  std::string watchFor;
  bool inputAfterWatch = false;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
  double seconds = 0;  // from the start until the process was seen to end
  // Resource usage (wait4): the process's own, with that of the descendants it
  // waited for.
  double userSeconds = 0;
  double systemSeconds = 0;
  // The same split: the process's own user + system time (its threads, without
  // any child), and what its waited-for descendants used, read from
  // /proc/<pid>/stat just before the process is reaped (clock ticks, 10 ms). -1
  // when it could not be read (a time limit hit, no /proc).
  double ownCpuSeconds = -1;
  double childrenCpuSeconds = -1;
  long maxRssKiB = 0;            // peak resident memory
  long sampledPeakKiB = 0;       // largest VmHWM sampled (memorySampleMs), else 0
  double watchSeenSeconds = -1;  // from the start; -1: watchFor never seen
};

// Runs argv[0] (searched in PATH when it has no '/') with the arguments argv[1..]
// in a process group of its own. Standard input is a pipe fed with stdinData and
// then closed (end of input); standard output and error are captured separately.
// When the process outlives timeoutMs its whole group is killed and timedOut set.
// A program that cannot be started gives exit code 127 and a message in err.
// Output that descendants still hold open after the exit is collected for 200 ms
// at most.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The directory for files the tests make: $FLASHTOOL_TEST_WORK_DIR or the
// build's testwork directory, created when missing.
std::string testWorkDir();

// Where an executable named name is found in PATH; "" when nowhere.
std::string findInPath(const std::string& name);
