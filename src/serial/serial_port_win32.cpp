#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>

#include "serial_port.h"
#include "serial_port_os.h"

static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD and uint32_t must match");

namespace {

constexpr uint32_t kEvRxFlag = 0x0002;  // EV_RXFLAG
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// The DCB's flag word: the 32 bits of fields that begin with fBinary, right
// after DCBlength and BaudRate.
constexpr size_t kFlagWordOffset = 2 * sizeof(DWORD);
constexpr uint32_t kHandshakeGroup = 0x333C;
constexpr uint32_t kHardwareHandshake = 0x202C;
constexpr uint32_t kSoftwareHandshake = 0x0300;

uint32_t flagWord(const DCB& dcb) {
  uint32_t word;
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(&dcb) + kFlagWordOffset, sizeof word);
  return word;
}

void setFlagWord(DCB& dcb, uint32_t word) {
  std::memcpy(reinterpret_cast<unsigned char*>(&dcb) + kFlagWordOffset, &word, sizeof word);
}

// The current DCB of an open port into dcb: 0 or the code.
uint32_t readDcb(HANDLE handle, DCB& dcb) {
  if (handle == kNoHandle) return SERIAL_ERROR_INVALID_HANDLE;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle, &dcb)) return GetLastError();
  return 0;
}

// A COM device is exclusive to one process. Windows' serial drivers refuse a
// second open themselves; where a port is emulated by a layer that does not
// (Wine over a Unix device, some virtual ports), this named lock, held while the
// port is open, gives the same refusal.
std::string portLockName(const char* devicePath) {
  std::string name = "Local\\readerflash-port-";
  for (const char* c = devicePath; *c; ++c)
    name += (*c == '\\') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  return name;
}

// The lock for devicePath, or nullptr with ERROR_ACCESS_DENIED in code when
// another process holds it.
HANDLE takePortLock(const char* devicePath, DWORD& code) {
  HANDLE lock = CreateMutexA(nullptr, FALSE, portLockName(devicePath).c_str());
  if (lock != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(lock);
    code = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // A lock that cannot be made leaves the driver's own exclusivity in charge.
  code = 0;
  return lock;
}

HANDLE openDevice(const char* devicePath) {
  return CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

enum class Request { Write, Read, WaitEvent };

// Issues one request and completes it: at once, through the caller's record, or
// on ioEvent within the time limit. A request that is abandoned (time limit,
// failed wait) is cancelled and waited for, because the record and the buffer
// belong to the system until it has finished.
uint32_t transfer(SerialPort& port, Request request, void* buffer, uint32_t length,
                  uint32_t* counter, OverlappedRecord* record, uint32_t timeLimitMs) {
  HANDLE handle = port.portHandle;
  OVERLAPPED privateRecord;
  std::memset(&privateRecord, 0, sizeof privateRecord);
  privateRecord.hEvent = port.ioEvent;
  OVERLAPPED* overlapped = record ? record : &privateRecord;
  DWORD moved = 0;
  BOOL done = FALSE;
  switch (request) {
    case Request::Write:
      done = WriteFile(handle, buffer, length, &moved, overlapped);
      break;
    case Request::Read:
      done = ReadFile(handle, buffer, length, &moved, overlapped);
      break;
    case Request::WaitEvent:
      // The system writes the events into lastEvents when the wait completes.
      done = WaitCommEvent(handle, reinterpret_cast<DWORD*>(&port.lastEvents), overlapped);
      break;
  }
  if (done) {
    SetEvent(overlapped->hEvent);
    if (counter) *counter = moved;
    return 0;
  }
  DWORD code = GetLastError();
  if (code != ERROR_IO_PENDING) return code;
  if (record) return 0;
  DWORD waited = WaitForSingleObject(port.ioEvent, timeLimitMs);
  if (waited == WAIT_OBJECT_0) {
    if (request == Request::WaitEvent) return 0;
    if (!GetOverlappedResult(handle, &privateRecord, &moved, FALSE)) return GetLastError();
    if (counter) *counter = moved;
    return 0;
  }
  code = waited == WAIT_TIMEOUT ? SERIAL_ERROR_TIMEOUT : GetLastError();
  // CancelIo's result is ignored: the wait below ends the request either way
  // (normally with ERROR_OPERATION_ABORTED).
  CancelIo(handle);
  DWORD ignored = 0;
  GetOverlappedResult(handle, &privateRecord, &ignored, TRUE);
  return code;
}

}  // namespace

void releaseHandles(SerialPort& port) {
  if (port.portHandle == kNoHandle) return;
  if (port.native.portLock != nullptr) CloseHandle(port.native.portLock);
  port.native.portLock = nullptr;
  // Results ignored: nothing more can be done with a handle that will not close.
  CloseHandle(port.ioEvent);
  port.ioEvent = kNoHandle;
  CloseHandle(port.portHandle);
  port.portHandle = kNoHandle;
}

uint32_t SerialPort::open(const char* devicePath, uint32_t inputQueueSize,
                          uint32_t outputQueueSize) {
  lastError = 0;
  if (portHandle != kNoHandle) return setResult(SERIAL_ERROR_ALREADY_INITIALIZED);
  HANDLE handle = openDevice(devicePath);
  if (handle == INVALID_HANDLE_VALUE) return setResult(GetLastError());
  DWORD lockCode = 0;
  HANDLE lock = takePortLock(devicePath, lockCode);
  if (lockCode != 0) {
    CloseHandle(handle);
    return setResult(lockCode);
  }
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    uint32_t code = GetLastError();
    if (lock != nullptr) CloseHandle(lock);
    CloseHandle(handle);
    return setResult(code);
  }
  portHandle = handle;
  ioEvent = event;
  native.portLock = lock;
  if (inputQueueSize != 0 || outputQueueSize != 0) {
    if (!SetupComm(portHandle, inputQueueSize, outputQueueSize)) {
      uint32_t code = GetLastError();
      close();
      return setResult(code);
    }
  }
  setEventMask(EV_RXCHAR | EV_BREAK | EV_ERR);
  setReadTimeouts(0);
  // The device's default configuration; both results are ignored.
  COMMCONFIG config;
  std::memset(&config, 0, sizeof config);
  config.dwSize = sizeof config;
  DWORD size = sizeof config;
  if (GetDefaultCommConfigA(devicePath, &config, &size)) SetCommConfig(portHandle, &config, size);
  return lastError;
}

uint32_t SerialPort::setup(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits) {
  lastError = 0;
  DCB dcb;
  if (setResult(readDcb(portHandle, dcb)) != 0) return lastError;
  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.ByteSize = static_cast<BYTE>(dataBits & 0xFF);
  dcb.Parity = static_cast<BYTE>(parity & 0xFF);
  dcb.StopBits = static_cast<BYTE>(stopBits & 0xFF);
  dcb.fParity = parity != 0 ? 1 : 0;
  if (!SetCommState(portHandle, &dcb)) return setResult(GetLastError());
  return 0;
}

uint32_t SerialPort::setEventChar(uint8_t eventChar, bool addToMask) {
  lastError = 0;
  DCB dcb;
  if (setResult(readDcb(portHandle, dcb)) != 0) return lastError;
  dcb.EvtChar = static_cast<char>(eventChar);
  uint32_t result = 0;
  if (addToMask) result = setEventMask(getEventMask() | kEvRxFlag);
  if (!SetCommState(portHandle, &dcb)) return setResult(GetLastError());
  return setResult(result);
}

uint32_t SerialPort::setEventMask(uint32_t mask) {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  if (!SetCommMask(portHandle, mask)) return setResult(GetLastError());
  eventMask = mask;
  return 0;
}

uint32_t SerialPort::waitEvent(OverlappedRecord* record, uint32_t timeLimitMs) {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  return setResult(transfer(*this, Request::WaitEvent, nullptr, 0, nullptr, record, timeLimitMs));
}

uint32_t SerialPort::setHandshaking(int32_t mode) {
  lastError = 0;
  DCB dcb;
  if (setResult(readDcb(portHandle, dcb)) != 0) return lastError;
  uint32_t word = flagWord(dcb) & ~kHandshakeGroup;
  switch (mode) {
    case 0:
      break;
    case 1:
      word |= kHardwareHandshake;
      break;
    case 2:
      word |= kSoftwareHandshake;
      break;
    default:
      return setResult(SERIAL_E_INVALIDARG);
  }
  setFlagWord(dcb, word);
  if (!SetCommState(portHandle, &dcb)) return setResult(GetLastError());
  return 0;
}

uint32_t SerialPort::setReadTimeouts(int32_t mode) {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  COMMTIMEOUTS timeouts;
  if (!GetCommTimeouts(portHandle, &timeouts)) return setResult(GetLastError());
  switch (mode) {
    case 0:
      timeouts.ReadIntervalTimeout = MAXDWORD;
      break;
    case 1:
      timeouts.ReadIntervalTimeout = 0;
      break;
    default:
      return setResult(SERIAL_E_INVALIDARG);
  }
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(portHandle, &timeouts)) return setResult(GetLastError());
  return 0;
}

uint32_t readLineSettings(const SerialPort& port, LineSettings& settings) {
  DCB dcb;
  uint32_t code = readDcb(port.portHandle, dcb);
  if (code != 0) return code;
  settings.baudRate = static_cast<int32_t>(dcb.BaudRate);
  settings.dataBits = dcb.ByteSize;
  settings.parity = dcb.fParity ? dcb.Parity : 0;
  settings.stopBits = dcb.StopBits;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE && dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
    settings.handshaking = 1;
  else if (dcb.fOutX && dcb.fInX)
    settings.handshaking = 2;
  else
    settings.handshaking = 0;
  settings.eventChar = static_cast<uint8_t>(dcb.EvtChar);
  return 0;
}

uint32_t writeRequest(SerialPort& port, const void* buffer, uint32_t length, uint32_t& counter,
                      OverlappedRecord* record, uint32_t timeLimitMs) {
  return transfer(port, Request::Write, const_cast<void*>(buffer), length, &counter, record,
                  timeLimitMs);
}

uint32_t readRequest(SerialPort& port, void* buffer, uint32_t length, uint32_t& counter,
                     OverlappedRecord* record, uint32_t timeLimitMs) {
  return transfer(port, Request::Read, buffer, length, &counter, record, timeLimitMs);
}

uint32_t SerialPort::purge() {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  if (!PurgeComm(portHandle, kPurgeAll)) return setResult(GetLastError());
  return 0;
}

uint32_t SerialPort::sendBreak() {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  // The three results are ignored: an open port always yields 0.
  SetCommBreak(portHandle);
  Sleep(100);
  ClearCommBreak(portHandle);
  return 0;
}

uint32_t readCommErrors(SerialPort& port, uint32_t& errors) {
  DWORD bits = 0;
  if (!ClearCommError(port.portHandle, &bits, nullptr)) return GetLastError();
  errors = bits;
  return 0;
}

uint32_t readModemLines(NativeHandle handle, ModemLines& lines) {
  DWORD status = 0;
  if (!GetCommModemStatus(handle, &status)) return GetLastError();
  lines.cts = (status & MS_CTS_ON) != 0;
  lines.dsr = (status & MS_DSR_ON) != 0;
  lines.ring = (status & MS_RING_ON) != 0;
  lines.rlsd = (status & MS_RLSD_ON) != 0;
  return 0;
}

bool SerialPort::cancelIo() {
  return CancelIo(portHandle) != 0;
}

int SerialPort::checkPort(const char* devicePath) {
  HANDLE handle = openDevice(devicePath);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return 1;
    if (code == ERROR_ACCESS_DENIED) return 2;
    return -1;
  }
  DWORD lockCode = 0;
  HANDLE lock = takePortLock(devicePath, lockCode);
  if (lock != nullptr) CloseHandle(lock);
  CloseHandle(handle);
  return lockCode == ERROR_ACCESS_DENIED ? 2 : 0;
}
