// The program's one channel to the reader: a COM port opened for overlapped I/O
// (Win32) or a raw, exclusively held terminal (POSIX).
//
// Every operation first sets lastError to 0 and then stores its outcome there;
// operations returning an error code return that same value. Getters return their
// value and leave the code in lastError. takeEvents and cancelIo leave lastError
// alone. Codes: 0 success, a Windows system error code (POSIX maps file-not-found
// to 2 and access-denied to 5), or the class's own codes below.
//
// The members are shared (serial_port_common.cpp) where they are the same on
// both OSes; the rest is in serial_port_posix.cpp or serial_port_win32.cpp, the
// one the build picks. "POSIX:" notes say where the POSIX port differs.
#pragma once

#include <cstdint>

// The OS's handle and record types and the port's per-OS state: posix/ or
// win32/serial_native.h, whichever folder the build puts on the include path.
#include "serial_native.h"

constexpr uint32_t SERIAL_OK = 0;
constexpr uint32_t SERIAL_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t SERIAL_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t SERIAL_ERROR_INVALID_HANDLE = 6;          // port not open
constexpr uint32_t SERIAL_ERROR_ALREADY_INITIALIZED = 1247;  // open on an open port
constexpr uint32_t SERIAL_ERROR_TIMEOUT = 1460;              // limit passed, request cancelled
constexpr uint32_t SERIAL_E_INVALIDARG = 0x80070057;         // mode out of range
constexpr uint32_t SERIAL_INFINITE = 0xFFFFFFFF;             // no time limit

class SerialPort {
 public:
  // Closed; makes no system call.
  SerialPort();
  // Closes the port if it is still open.
  virtual ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the device for reading and writing, unshared. Sets the driver queues
  // (skipped when both are 0), event mask 0xC1 and read mode 0. 1247 when already
  // open. On failure of the open itself the port stays closed.
  // POSIX: the device must be a terminal (else 1, ERROR_INVALID_FUNCTION, what the
  // Windows serial calls give for a non-serial handle); it is put in raw mode and
  // held exclusively (TIOCEXCL and flock). The queue sizes are not adjustable
  // and are ignored. ioEvent mirrors portHandle (there is no event object).
  virtual uint32_t open(const char* devicePath, uint32_t inputQueueSize, uint32_t outputQueueSize);
  // Closes the port if open; always 0.
  virtual uint32_t close();
  // Line format: baud rate, data bits, parity (0 none, 1 odd, 2 even, ...),
  // stop bits (0 one, 1 one and a half, 2 two).
  // POSIX: values the line cannot take give 87 (ERROR_INVALID_PARAMETER); one and
  // a half stop bits become two.
  virtual uint32_t setup(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits);
  virtual uint32_t setEventChar(uint8_t eventChar, bool addToMask);
  virtual uint32_t setEventMask(uint32_t mask);
  // Waits for a line event into lastEvents, completed like read.
  // POSIX: sees only arriving input (EV_RXCHAR).
  virtual uint32_t waitEvent(OverlappedRecord* record, uint32_t timeLimitMs);
  // 0 none, 1 hardware (RTS/CTS, DTR/DSR), 2 XON/XOFF; else 0x80070057.
  // POSIX: modes 0 and 2 also drop DTR and RTS, mode 1 raises them, where the
  // driver has those lines.
  virtual uint32_t setHandshaking(int32_t mode);
  // 0: reads complete at once with what has arrived. 1: reads complete only when
  // every requested byte has arrived (or their time limit passes). Else 0x80070057.
  virtual uint32_t setReadTimeouts(int32_t mode);
  virtual int32_t getBaudRate();     // -1 on failure
  virtual int32_t getDataBits();     // -1 on failure
  virtual int32_t getParity();       // -1 on failure; 0 when parity checking is off
  virtual int32_t getStopBits();     // -1 on failure
  virtual int32_t getHandshaking();  // 1, 2 or 0; -1 on failure
  virtual uint32_t getEventMask();   // the mask last accepted; 0 when closed
  virtual uint8_t getEventChar();    // 0 on failure
  // write() of the text without its terminating zero.
  virtual uint32_t writeString(const char* text, uint32_t* transferred, OverlappedRecord* record,
                               uint32_t timeLimitMs);
  // Writes the whole buffer as one request. transferred (optional) is set to 0 on
  // entry and receives the bytes moved. Without a record the call waits up to
  // timeLimitMs (SERIAL_INFINITE: no limit); past it the request is cancelled, has
  // finished before the call returns, and the result is 1460.
  // POSIX: records are ignored (every request waits for its own time limit); a
  // peer that hangs up gives 1167 (ERROR_DEVICE_NOT_CONNECTED), never 1460.
  virtual uint32_t write(const void* buffer, uint32_t length, uint32_t* transferred,
                         OverlappedRecord* record, uint32_t timeLimitMs);
  // Reads into the buffer as one request (in mode 1: all length bytes). Time limit
  // and counter as for write. After 1460 the buffer's content is undefined.
  // POSIX: as for write.
  virtual uint32_t read(void* buffer, uint32_t length, uint32_t* transferred,
                        OverlappedRecord* record, uint32_t timeLimitMs);
  // Aborts outstanding requests and empties both driver queues. (Virtual so that
  // scripted ports in tests see it.)
  virtual uint32_t purge();

  uint32_t sendBreak();
  uint32_t takeEvents();      // lastEvents & eventMask, then clears lastEvents
  uint32_t takeCommErrors();  // line error bits; 0 on failure (POSIX: always 0, none kept)
  bool isCtsOn();
  bool isDsrOn();
  bool isRingOn();
  bool isRlsdOn();
  bool cancelIo();
  // Opens the device as open does and closes it: 0, 1 (not found), 2 (access
  // denied) or -1 (other).
  static int checkPort(const char* devicePath);

  uint32_t lastError;
  NativeHandle portHandle;
  uint32_t lastEvents;
  uint32_t eventMask;
  NativeHandle ioEvent;
  // What the platform needs beyond the handles (POSIX: read mode, event char;
  // Win32: the port's exclusivity lock).
  SerialNativeState native;

 private:
  // Stores an operation's outcome (0 or a code) in lastError and returns it.
  uint32_t setResult(uint32_t code) {
    lastError = code;
    return code;
  }
};

// The program's one port, constructed closed before main runs.
extern SerialPort serialPort;
