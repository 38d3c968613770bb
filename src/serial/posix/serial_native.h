// POSIX handles of the serial port: file descriptors, -1 when closed.
#pragma once

using NativeHandle = int;
constexpr NativeHandle kNoHandle = -1;

// A caller's own asynchronous record. POSIX has no overlapped I/O; a call given
// one behaves as a call without it.
struct OverlappedRecord {
  int unused;
};
