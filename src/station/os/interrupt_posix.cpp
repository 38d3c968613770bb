#include <signal.h>

#include <initializer_list>

#include "station/os/interrupt.h"

namespace {

volatile sig_atomic_t interrupted = 0;

void noteInterrupt(int) {
  interrupted = 1;
}

}  // namespace

void installInterruptHandler() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
  // A closed standard output must not end readerflash while its runs go on, nor a
  // file-size limit (ulimit -f) while it writes a copy, the log or a transcript:
  // the write fails instead (EFBIG) and is reported like a full disk.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool interruptRequested() {
  return interrupted != 0;
}
