// One run of a program as a child process: standard input empty (end of input at
// once), standard output and standard error into one pipe that this object reads.
// On POSIX the child leads a process group of its own, so that the terminal's
// Ctrl+C reaches readerflash alone and terminate() reaches everything the child
// started; on Windows every child is in one job object that ends them all when
// readerflash ends, however it ends. One file per OS: child_process_posix.cpp,
// child_process_win32.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct ChildExit {
  bool signalled = false;  // POSIX: ended by a signal (code is its number)
  int code = 0;            // the exit code
};

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // closes what is left open; neither waits nor ends the process
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program (a path) with args. Not to be called from two threads at once:
  // the child's pipe end must reach this child only. False with error set when the
  // program cannot be started.
  bool start(const std::string& program, const std::vector<std::string>& args, std::string& error);

  // Blocks until output comes; the bytes read (at most size), or 0 at the end of
  // the output (the child and whatever it started have closed the pipe) or on an
  // error.
  size_t read(char* buffer, size_t size);
  // Never blocks: the bytes of output already there (at most size; 0 when none
  // has come yet), with ended set once the output has ended (as read() returning 0).
  // Not to be called while another thread is in read().
  size_t readAvailable(char* buffer, size_t size, bool& ended);

  // Blocks until the child has ended and returns how. Once only.
  ChildExit wait();

  // Ends the child: gently first (POSIX: SIGTERM to its group), forcibly with force
  // (SIGKILL; Windows: always TerminateProcess). May be called from another thread
  // while wait() blocks; does nothing once the child has been waited for.
  void terminate(bool force);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
