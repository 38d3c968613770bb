#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <mutex>

#include "station/os/child_process.h"
#include "station/os/posix_fd.h"

extern char** environ;

struct ChildProcess::Impl {
  pid_t pid = -1;
  OwnedFd output;  // the read end of the child's pipe
  std::mutex mutex;
  bool reaped = false;  // once true, pid may belong to another process
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         std::string& error) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Neither end may leak into the children started later.
  fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own (the terminal's Ctrl+C is for readerflash to handle), the
  // signals readerflash catches or ignores back to their defaults, nothing blocked.
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&defaults, s);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argStrings;
  argStrings.push_back(program);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = -1;
  int result = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(pipeFds[1]);
  if (result != 0) {
    close(pipeFds[0]);
    error = std::strerror(result);
    return false;
  }
  impl_->pid = pid;
  impl_->output.reset(pipeFds[0]);
  return true;
}

size_t ChildProcess::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t got = ::read(impl_->output.get(), buffer, size);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

size_t ChildProcess::readAvailable(char* buffer, size_t size, bool& ended) {
  ended = false;
  pollfd ready{impl_->output.get(), POLLIN, 0};
  int polled;
  while ((polled = poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  if (polled < 0 || (ready.revents & (POLLERR | POLLNVAL))) {
    ended = true;
    return 0;
  }
  // Readable or hung up: the read returns at once, 0 only at the end.
  if (polled == 0) return 0;
  size_t got = read(buffer, size);
  ended = got == 0;
  return got;
}

ChildExit ChildProcess::wait() {
  ChildExit result;
  if (impl_->pid <= 0) return result;
  // Waited for without reaping first, so that terminate() never signals a process
  // group whose number the system has already given to someone else.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    while (waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  if (WIFSIGNALED(status)) {
    result.signalled = true;
    result.code = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

void ChildProcess::terminate(bool force) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->pid <= 0 || impl_->reaped) return;
  kill(-impl_->pid, force ? SIGKILL : SIGTERM);
}
