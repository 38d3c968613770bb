#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#if defined(__linux__)
#include <linux/serial.h>
#endif

#include "serial_port.h"
#include "serial_port_os.h"
#include "termios_line.h"

namespace {

constexpr uint32_t kInvalidFunction = 1;        // ERROR_INVALID_FUNCTION
constexpr uint32_t kPathNotFound = 3;           // ERROR_PATH_NOT_FOUND
constexpr uint32_t kTooManyOpenFiles = 4;       // ERROR_TOO_MANY_OPEN_FILES
constexpr uint32_t kNotEnoughMemory = 8;        // ERROR_NOT_ENOUGH_MEMORY
constexpr uint32_t kGenFailure = 31;            // ERROR_GEN_FAILURE
constexpr uint32_t kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
constexpr uint32_t kFilenameTooLong = 206;      // ERROR_FILENAME_EXCED_RANGE
constexpr uint32_t kIoDevice = 1117;            // ERROR_IO_DEVICE
constexpr uint32_t kDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr uint32_t EV_RXCHAR_BIT = 0x0001;
constexpr uint32_t EV_RXFLAG_BIT = 0x0002;

// errno of a failing call, as the Windows code its twin would give:
//   ENOENT, ENODEV, ENXIO (no such device)          -> 2 file not found (only at open)
//   ENOTDIR                                         -> 3 path not found
//   EACCES, EPERM, EBUSY, EWOULDBLOCK, EISDIR, EROFS -> 5 access denied
//   EMFILE, ENFILE -> 4; ENOMEM -> 8; ENAMETOOLONG -> 206; EINVAL -> 87
//   ENOTTY (not a terminal)                         -> 1 invalid function
//   EBADF                                           -> 6 invalid handle
//   EIO, EPIPE, and ENXIO/ENODEV after open (hang-up) -> 1167 device not connected
//   anything else                                   -> 31 general failure
uint32_t windowsCode(int error, bool opening) {
  switch (error) {
    case ENOENT:
      return SERIAL_ERROR_FILE_NOT_FOUND;
    case ENODEV:
    case ENXIO:
      return opening ? SERIAL_ERROR_FILE_NOT_FOUND : kDeviceNotConnected;
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EWOULDBLOCK:
    case EISDIR:
    case EROFS:
      return SERIAL_ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return kTooManyOpenFiles;
    case ENOMEM:
      return kNotEnoughMemory;
    case ENAMETOOLONG:
      return kFilenameTooLong;
    case EINVAL:
      return kInvalidParameter;
    case ENOTTY:
      return kInvalidFunction;
    case EBADF:
      return SERIAL_ERROR_INVALID_HANDLE;
    case EIO:
      return opening ? kIoDevice : kDeviceNotConnected;
    case EPIPE:
      return kDeviceNotConnected;
    default:
      return kGenFailure;
  }
}

uint32_t ioCode(int error) {
  return windowsCode(error, false);
}

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One deadline per request, fixed when the request starts.
struct Deadline {
  bool infinite;
  int64_t endNs;
};

Deadline deadlineAfter(uint32_t timeLimitMs) {
  if (timeLimitMs == SERIAL_INFINITE) return {true, 0};
  return {false, monotonicNs() + static_cast<int64_t>(timeLimitMs) * 1000000};
}

// poll's timeout for what is left: -1 without limit, 0 when passed, otherwise the
// rest rounded up (so the wait never ends just short of the deadline) and capped.
int remainingMs(const Deadline& deadline) {
  if (deadline.infinite) return -1;
  int64_t leftNs = deadline.endNs - monotonicNs();
  if (leftNs <= 0) return 0;
  int64_t ms = (leftNs + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Blocks until fd is ready for events: 0 ready, 1460 deadline passed, 1167 hung
// up, 6 not a valid descriptor, or the poll failure's code. A descriptor already
// ready when the deadline has passed still counts as ready.
uint32_t waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = remainingMs(deadline);
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ioCode(errno);
    }
    if (ready == 0) {
      if (timeout == 0) return SERIAL_ERROR_TIMEOUT;
      continue;  // woken early: the next round re-checks the deadline
    }
    if (entry.revents & events) return 0;
    if (entry.revents & POLLNVAL) return SERIAL_ERROR_INVALID_HANDLE;
    return kDeviceNotConnected;  // POLLHUP or POLLERR without data
  }
}

// Whether fd is the terminal the user works in: the controlling terminal (also
// when reached through /dev/tty), or the terminal of standard input, output or
// error. Taking it as a port would write frames to the screen and leave it raw.
bool isUsersTerminal(int fd) {
  struct stat port {};
  if (fstat(fd, &port) != 0 || !S_ISCHR(port.st_mode)) return false;
  // tcgetsid answers only for a terminal that controls a session: ours when the
  // session ids match.
  pid_t session = tcgetsid(fd);
  if (session != static_cast<pid_t>(-1) && session == getsid(0)) return true;
  struct stat other {};
  if (stat("/dev/tty", &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == port.st_rdev)
    return true;
  const int standardStreams[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  for (int standard : standardStreams) {
    if (fstat(standard, &other) == 0 && S_ISCHR(other.st_mode) && other.st_rdev == port.st_rdev)
      return true;
  }
  return false;
}

// Opens the device as the port uses it: read/write, no controlling terminal,
// non-blocking, held exclusively. A second holder, in any process, is refused
// by the flock (TIOCEXCL alone does not stop root); the user's own terminal is
// refused as access denied. 0 with fd set, or the code.
uint32_t openDevice(const char* devicePath, int& fd) {
  fd = -1;
  int opened;
  do {
    opened = ::open(devicePath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return windowsCode(errno, true);
  if (!isatty(opened)) {
    ::close(opened);
    return kInvalidFunction;
  }
  if (isUsersTerminal(opened)) {
    ::close(opened);
    return SERIAL_ERROR_ACCESS_DENIED;
  }
  if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
    uint32_t code = windowsCode(errno, true);
    ::close(opened);
    return code;
  }
  if (ioctl(opened, TIOCEXCL) != 0) {
    uint32_t code = windowsCode(errno, true);
    ::close(opened);
    return code;
  }
  fd = opened;
  return 0;
}

void closeDevice(int fd) {
  // Results ignored: the descriptor is released whatever they say.
  ioctl(fd, TIOCNXCL);
  ::close(fd);
}

// Drivers that buffer input for a while before passing it on (USB-serial
// adapters: up to 16 ms) pass it at once in low-latency mode. Pseudo-terminals
// and many drivers have no such setting, so failures are ignored.
void requestLowLatency(int fd) {
#if defined(__linux__) && defined(ASYNC_LOW_LATENCY)
  serial_struct settings;
  if (ioctl(fd, TIOCGSERIAL, &settings) == 0) {
    settings.flags |= ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &settings);
  }
#else
  (void)fd;
#endif
}

// Handshaking mode 0 and 2 hold DTR and RTS off, mode 1 turns them on for the
// flow control, as the Windows DCB settings do. Lines a driver lacks (ptys) are
// not an error.
void setControlLines(int fd, bool on) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &lines);
}

// The current termios of an open port into line: 0, 6 when it is closed, or the
// failure's code.
uint32_t readTermios(NativeHandle handle, termios& line) {
  if (handle == kNoHandle) return SERIAL_ERROR_INVALID_HANDLE;
  if (tcgetattr(handle, &line) != 0) return ioCode(errno);
  return 0;
}

}  // namespace

void releaseHandles(SerialPort& port) {
  if (port.portHandle == kNoHandle) return;
  closeDevice(port.portHandle);
  port.ioEvent = kNoHandle;
  port.portHandle = kNoHandle;
}

uint32_t SerialPort::open(const char* devicePath, uint32_t inputQueueSize,
                          uint32_t outputQueueSize) {
  lastError = 0;
  if (portHandle != kNoHandle) return setResult(SERIAL_ERROR_ALREADY_INITIALIZED);
  // The kernel's tty buffers have a fixed size.
  (void)inputQueueSize;
  (void)outputQueueSize;
  int fd;
  uint32_t code = openDevice(devicePath, fd);
  if (code != 0) return setResult(code);
  termios line;
  if (tcgetattr(fd, &line) != 0) {
    code = windowsCode(errno, true);
    closeDevice(fd);
    return setResult(code);
  }
  makeRawLine(line);
  if (tcsetattr(fd, TCSANOW, &line) != 0) {
    code = windowsCode(errno, true);
    closeDevice(fd);
    return setResult(code);
  }
  requestLowLatency(fd);
  portHandle = fd;
  ioEvent = fd;
  native.eventChar = 0;
  setEventMask(0xC1);
  setReadTimeouts(0);
  return lastError;
}

uint32_t SerialPort::setup(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits) {
  lastError = 0;
  termios line;
  if (setResult(readTermios(portHandle, line)) != 0) return lastError;
  uint32_t code = setLineFormat(line, baudRate, dataBits, parity, stopBits);
  if (code != 0) return setResult(code);
  if (tcsetattr(portHandle, TCSANOW, &line) != 0) return setResult(ioCode(errno));
  return 0;
}

uint32_t SerialPort::setEventChar(uint8_t eventChar, bool addToMask) {
  lastError = 0;
  termios line;
  if (setResult(readTermios(portHandle, line)) != 0) return lastError;
  uint32_t result = 0;
  if (addToMask) result = setEventMask(getEventMask() | EV_RXFLAG_BIT);
  native.eventChar = eventChar;
  return setResult(result);
}

uint32_t SerialPort::setEventMask(uint32_t mask) {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  eventMask = mask;
  return 0;
}

uint32_t SerialPort::waitEvent(OverlappedRecord* record, uint32_t timeLimitMs) {
  (void)record;
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  // termios reports only that input is waiting: that is EV_RXCHAR.
  uint32_t code = waitReady(portHandle, POLLIN, deadlineAfter(timeLimitMs));
  if (code != 0) return setResult(code);
  lastEvents |= EV_RXCHAR_BIT;
  return 0;
}

uint32_t SerialPort::setHandshaking(int32_t mode) {
  lastError = 0;
  termios line;
  if (setResult(readTermios(portHandle, line)) != 0) return lastError;
  if (!setLineHandshaking(line, mode)) return setResult(SERIAL_E_INVALIDARG);
  if (tcsetattr(portHandle, TCSANOW, &line) != 0) return setResult(ioCode(errno));
  setControlLines(portHandle, mode == 1);
  return 0;
}

uint32_t SerialPort::setReadTimeouts(int32_t mode) {
  lastError = 0;
  termios line;
  if (setResult(readTermios(portHandle, line)) != 0) return lastError;
  if (mode != 0 && mode != 1) return setResult(SERIAL_E_INVALIDARG);
  native.readMode = mode;
  return 0;
}

uint32_t readLineSettings(const SerialPort& port, LineSettings& settings) {
  termios line;
  uint32_t code = readTermios(port.portHandle, line);
  if (code != 0) return code;
  settings.baudRate = lineBaudRate(line);
  settings.dataBits = lineDataBits(line);
  settings.parity = lineParity(line);
  settings.stopBits = lineStopBits(line);
  settings.handshaking = lineHandshaking(line);
  settings.eventChar = port.native.eventChar;
  return 0;
}

uint32_t writeRequest(SerialPort& port, const void* buffer, uint32_t length, uint32_t& counter,
                      OverlappedRecord* record, uint32_t timeLimitMs) {
  (void)record;
  const int portHandle = port.portHandle;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  Deadline deadline = deadlineAfter(timeLimitMs);
  uint32_t sent = 0;
  while (sent < length) {
    ssize_t n = ::write(portHandle, bytes + sent, length - sent);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ioCode(errno);
    uint32_t code = waitReady(portHandle, POLLOUT, deadline);
    if (code != 0) return code;
  }
  counter = sent;
  return 0;
}

uint32_t readRequest(SerialPort& port, void* buffer, uint32_t length, uint32_t& counter,
                     OverlappedRecord* record, uint32_t timeLimitMs) {
  (void)record;
  const int portHandle = port.portHandle;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  Deadline deadline = deadlineAfter(timeLimitMs);
  const bool waitForAll = port.native.readMode == 1;
  uint32_t got = 0;
  while (got < length) {
    // Waiting for every byte, the port is polled before each read: a read after a
    // short one, or before anything has arrived, would find the queue empty and
    // cost a call for nothing (one a byte on a 9600-baud line). Mode 0 reads at
    // once.
    if (waitForAll) {
      uint32_t code = waitReady(portHandle, POLLIN, deadline);
      if (code != 0) return code;
    }
    ssize_t n = ::read(portHandle, bytes + got, length - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      if (!waitForAll) break;
      continue;
    }
    if (n == 0) return kDeviceNotConnected;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ioCode(errno);
    if (!waitForAll) break;
  }
  counter = got;
  return 0;
}

uint32_t SerialPort::purge() {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  if (tcflush(portHandle, TCIOFLUSH) != 0) return setResult(ioCode(errno));
  return 0;
}

uint32_t SerialPort::sendBreak() {
  lastError = 0;
  if (portHandle == kNoHandle) return setResult(SERIAL_ERROR_INVALID_HANDLE);
  // As on Windows, the three steps' results are ignored.
  ioctl(portHandle, TIOCSBRK);
  timespec hold{0, 100 * 1000000L};
  while (nanosleep(&hold, &hold) != 0 && errno == EINTR) {
  }
  ioctl(portHandle, TIOCCBRK);
  return 0;
}

uint32_t readCommErrors(SerialPort& port, uint32_t& errors) {
  (void)port;
  // termios keeps no line-error bits to report or clear.
  errors = 0;
  return 0;
}

uint32_t readModemLines(NativeHandle handle, ModemLines& lines) {
  int bits = 0;
  if (ioctl(handle, TIOCMGET, &bits) != 0) return ioCode(errno);
  lines.cts = (bits & TIOCM_CTS) != 0;
  lines.dsr = (bits & TIOCM_DSR) != 0;
  lines.ring = (bits & TIOCM_RNG) != 0;
  lines.rlsd = (bits & TIOCM_CAR) != 0;
  return 0;
}

bool SerialPort::cancelIo() {
  // Every request finishes before its call returns: nothing is outstanding.
  return portHandle != kNoHandle;
}

int SerialPort::checkPort(const char* devicePath) {
  int fd;
  uint32_t code = openDevice(devicePath, fd);
  if (code == 0) {
    closeDevice(fd);
    return 0;
  }
  if (code == SERIAL_ERROR_FILE_NOT_FOUND) return 1;
  if (code == SERIAL_ERROR_ACCESS_DENIED) return 2;
  return -1;
}
