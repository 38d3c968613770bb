// A HANDLE owned by OwnedHandle (Windows files of os/ only). The system returns
// either INVALID_HANDLE_VALUE or null for "no handle", depending on the call: both
// hold nothing here.
#pragma once

#include <windows.h>

#include "station/os/owned_handle.h"

struct Win32HandleTraits {
  using Native = HANDLE;
  static HANDLE none() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  static bool close(HANDLE h) { return CloseHandle(h) != 0; }
};

using OwnedWinHandle = OwnedHandle<Win32HandleTraits>;
