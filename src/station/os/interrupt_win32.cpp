#include <windows.h>

#include <atomic>

#include "station/os/interrupt.h"

namespace {

std::atomic<bool> interrupted{false};

BOOL WINAPI noteInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      interrupted = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process once this handler returns (or after a few
      // seconds): holding on lets the main thread end the runs and write the log
      // first; its exit then ends this thread too.
      interrupted = true;
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void installInterruptHandler() {
  SetConsoleCtrlHandler(noteInterrupt, TRUE);
}

bool interruptRequested() {
  return interrupted;
}
