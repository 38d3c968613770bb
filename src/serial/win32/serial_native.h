// Win32 handles of the serial port: HANDLE values, null when closed.
#pragma once

using NativeHandle = void*;
constexpr NativeHandle kNoHandle = nullptr;

struct _OVERLAPPED;
using OverlappedRecord = _OVERLAPPED;

// The driver keeps every setting; nothing extra is held.
struct SerialNativeState {};
