// The per-OS hooks behind serial_port_common.cpp, implemented in
// serial_port_posix.cpp and serial_port_win32.cpp. Private to the serial library.
// None of them touches lastError: the shared members store what they return.
#pragma once

#include <cstdint>

#include "serial_port.h"

// The line settings the getters report, read in one go.
struct LineSettings {
  int32_t baudRate;
  int32_t dataBits;
  int32_t parity;  // 0 when parity checking is off
  int32_t stopBits;
  int32_t handshaking;  // 1, 2 or 0
  uint8_t eventChar;
};

// The current settings of the port: 0, 6 when it is closed, or the failure's code.
uint32_t readLineSettings(const SerialPort& port, LineSettings& settings);

// The modem status lines, read in one go: 0 or the failure's code.
struct ModemLines {
  bool cts;
  bool dsr;
  bool ring;
  bool rlsd;
};
uint32_t readModemLines(NativeHandle handle, ModemLines& lines);

// One write or read request on an open port, as SerialPort::write and read
// describe it; counter is 0 on entry and receives the bytes moved.
uint32_t writeRequest(SerialPort& port, const void* buffer, uint32_t length, uint32_t& counter,
                      OverlappedRecord* record, uint32_t timeLimitMs);
uint32_t readRequest(SerialPort& port, void* buffer, uint32_t length, uint32_t& counter,
                     OverlappedRecord* record, uint32_t timeLimitMs);

// The line error bits of an open port, cleared: 0 or the failure's code.
uint32_t readCommErrors(SerialPort& port, uint32_t& errors);

// Closes the port's handles if it is open and marks them closed.
void releaseHandles(SerialPort& port);
