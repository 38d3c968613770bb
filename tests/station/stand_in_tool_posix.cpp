// A stand-in for the tool that misbehaves on purpose, for readerflash's tests of
// its children: copied beside a copy of readerflash as `dostrel`. It learns what
// to do from <FAKE_TOOL_DIR>/<port>.mode (<port>: the last part of its /p:
// argument) and writes what it sees to <FAKE_TOOL_DIR>/<port>.report, a line at a
// time:
//   pid N / pgid N        its process and process group
//   stdin eof|data|silent what its standard input gave within a second
//   fd N TARGET           every open descriptor beyond 0, 1 and 2
//   ready                 its signal handlers are in place
//   got SIGTERM|SIGINT|SIGHUP
// Modes: "exit N" (at once), "signal N" (ends itself by signal N), "wait" (until
// a signal ends it, by default action), "ignore" (notes SIGTERM and goes on, for
// 40 s at most), "finish" (on SIGTERM, exit 0).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int report = -1;
// What a signal does, read by the handler: 0 note it, 1 exit 0 on SIGTERM, 2 end by it.
volatile sig_atomic_t onSignalDo = 0;

void note(const std::string& line) {
  std::string text = line + "\n";
  if (write(report, text.data(), text.size()) < 0) _exit(99);
}

void onSignal(int s) {
  // Only async-signal-safe calls here.
  const char* text = s == SIGTERM ? "got SIGTERM\n" : s == SIGINT ? "got SIGINT\n" : "got SIGHUP\n";
  if (write(report, text, std::strlen(text)) < 0) _exit(99);
  if (onSignalDo == 1 && s == SIGTERM) _exit(0);
  if (onSignalDo == 2) {
    signal(s, SIG_DFL);
    raise(s);
  }
}

std::string readWhole(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("FAKE_TOOL_DIR");
  if (!dir || argc < 2 || std::strncmp(argv[1], "/p:", 3) != 0) return 98;
  std::string port = argv[1] + 3;
  port = port.substr(port.find_last_of('/') + 1);
  std::string base = std::string(dir) + "/" + port;
  std::string mode = readWhole(base + ".mode");
  onSignalDo = mode == "finish" ? 1 : mode == "wait" ? 2 : 0;
  report = open((base + ".report").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (report < 0) return 97;

  note("pid " + std::to_string(getpid()));
  note("pgid " + std::to_string(getpgrp()));
  pollfd input{0, POLLIN, 0};
  char byte;
  if (poll(&input, 1, 1000) <= 0)
    note("stdin silent");
  else
    note(read(0, &byte, 1) > 0 ? "stdin data" : "stdin eof");
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(fds)) {
      int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] == '.' || fd <= 2 || fd == dirfd(fds) || fd == report) continue;
      char target[512] = "?";
      ssize_t length = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target,
                                sizeof target - 1);
      if (length > 0) target[length] = '\0';
      note("fd " + std::to_string(fd) + " " + target);
    }
    closedir(fds);
  }

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
  note("ready");
  std::printf("Stand-in on %s: %s\n", argv[1], mode.c_str());
  std::fflush(stdout);

  if (mode.compare(0, 5, "exit ") == 0) return std::atoi(mode.c_str() + 5);
  if (mode.compare(0, 7, "signal ") == 0) {
    int s = std::atoi(mode.c_str() + 7);
    signal(s, SIG_DFL);
    raise(s);
    return 96;
  }
  // wait, ignore, finish: until a signal decides.
  for (int i = 0; i < 400; ++i) usleep(100000);
  return 95;
}
