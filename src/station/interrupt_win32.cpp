/*
 * Turns console control events into a flag for polling, which stays set once raised.
 */
#include <windows.h>

#include <atomic>

#include "station/interrupt.h"

namespace {

// Atomic because Windows runs the handler on a separate thread.
std::atomic<bool> interrupted{false};

BOOL WINAPI noteInterrupt(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      interrupted = true;
      // TRUE keeps the default handler from ending the process at Ctrl+C.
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
