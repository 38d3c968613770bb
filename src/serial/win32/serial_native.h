// Win32 handles of the serial port: HANDLE values, null when closed.
#pragma once

using NativeHandle = void*;
constexpr NativeHandle kNoHandle = nullptr;

struct _OVERLAPPED;
using OverlappedRecord = _OVERLAPPED;

// The driver keeps every setting. portLock is the named lock that makes the
// device exclusive to one process (see open).
struct SerialNativeState {
  void* portLock = nullptr;
};
