// POSIX handles of the serial port: file descriptors, -1 when closed.
#pragma once

#include <cstdint>

using NativeHandle = int;
constexpr NativeHandle kNoHandle = -1;

// A caller's own asynchronous record. POSIX has no overlapped I/O; a call given
// one behaves as a call without it.
struct OverlappedRecord {
  int unused;
};

// What termios cannot hold: the read mode of setReadTimeouts and the event
// character of setEventChar.
struct SerialNativeState {
  int32_t readMode;
  uint8_t eventChar;
};
