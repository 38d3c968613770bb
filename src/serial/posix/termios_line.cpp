/*
 * Translates between Windows-style numbers and termios flag bits, working only on a termios struct
 * in memory: the caller fetches the settings beforehand and applies them to the device afterwards.
 * makeRawLine lays the base and resets format and flow control, so it has to come before
 * setLineFormat and setLineHandshaking, which each replace just their own bits. The line...
 * getters decode those same bits, and one speed table serves both directions.
 */
#include "termios_line.h"

#include <cstddef>

namespace {

constexpr uint32_t kInvalidParameter = 87;

struct SpeedEntry {
  int32_t baudRate;
  speed_t speed;
};

// Rates match exactly, with no rounding to a neighbour: 9600 is found, 9601 is refused. Those
// above 38400 exist only where the system defines their constant.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},     {110, B110},   {134, B134},     {150, B150},
    {200, B200},       {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

// On false, speed is left unassigned and must not be used.
bool speedFor(int32_t baudRate, speed_t& speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.baudRate == baudRate) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

bool sizeFor(int32_t dataBits, tcflag_t& size) {
  switch (dataBits) {
    case 5:
      size = CS5;
      return true;
    case 6:
      size = CS6;
      return true;
    case 7:
      size = CS7;
      return true;
    case 8:
      size = CS8;
      return true;
    default:
      return false;
  }
}

// The c_cflag parity bits for a Windows parity value. Mark and space parity need
// CMSPAR, which not every system has.
bool parityFor(int32_t parity, tcflag_t& bits) {
  switch (parity) {
    case 0:
      bits = 0;
      return true;
    case 1:
      bits = PARENB | PARODD;
      return true;
    case 2:
      bits = PARENB;
      return true;
#ifdef CMSPAR
    case 3:
      bits = PARENB | PARODD | CMSPAR;
      return true;
    case 4:
      bits = PARENB | CMSPAR;
      return true;
#endif
    default:
      return false;
  }
}

constexpr tcflag_t parityMask() {
#ifdef CMSPAR
  return PARENB | PARODD | CMSPAR;
#else
  return PARENB | PARODD;
#endif
}

// A result of 0 makes setting and clearing the flag harmless no-ops, but a test against it needs
// care; see lineHandshaking.
constexpr tcflag_t hardwareFlow() {
#ifdef CRTSCTS
  return CRTSCTS;
#else
  return 0;
#endif
}

}  // namespace

void makeRawLine(termios& line) {
  // With IGNBRK, BRKINT and PARMRK all off, a break on the line arrives as a plain zero byte.
  line.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                         IXON | IXOFF | IXANY | INPCK);
  line.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  line.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | parityMask() | CSTOPB | HUPCL | hardwareFlow());
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
}

uint32_t setLineFormat(termios& line, int32_t baudRate, int32_t dataBits, int32_t parity,
                       int32_t stopBits) {
  speed_t speed;
  tcflag_t size;
  tcflag_t parityBits;
  if (!speedFor(baudRate, speed) || !sizeFor(dataBits, size) || !parityFor(parity, parityBits) ||
      stopBits < 0 || stopBits > 2) {
    return kInvalidParameter;
  }
  // Work on a copy, so that a speed refused halfway cannot leave the caller's line partly changed.
  termios changed = line;
  if (cfsetispeed(&changed, speed) != 0 || cfsetospeed(&changed, speed) != 0) {
    return kInvalidParameter;
  }
  // The size is a field of several bits: without clearing it first, the old and new sizes would
  // mix.
  changed.c_cflag &= ~static_cast<tcflag_t>(CSIZE | parityMask() | CSTOPB);
  changed.c_cflag |= size | parityBits;
  // One and a half stop bits do not exist in termios; two is the nearest.
  if (stopBits != 0) changed.c_cflag |= CSTOPB;
  line = changed;
  return 0;
}

int32_t lineBaudRate(const termios& line) {
  // The output speed suffices, since setLineFormat sets both directions alike.
  speed_t speed = cfgetospeed(&line);
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baudRate;
  }
  return -1;
}

int32_t lineDataBits(const termios& line) {
  switch (line.c_cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

int32_t lineParity(const termios& line) {
  if ((line.c_cflag & PARENB) == 0) return 0;
#ifdef CMSPAR
  // CMSPAR is tested first because it changes the meaning of PARODD: with it, PARODD is mark (3)
  // instead of odd (1).
  if (line.c_cflag & CMSPAR) return (line.c_cflag & PARODD) ? 3 : 4;
#endif
  return (line.c_cflag & PARODD) ? 1 : 2;
}

// A format set with 1 (one and a half) reads back as 2.
int32_t lineStopBits(const termios& line) {
  return (line.c_cflag & CSTOPB) ? 2 : 0;
}

bool setLineHandshaking(termios& line, int32_t mode) {
  if (mode < 0 || mode > 2) return false;
  // Both kinds are cleared first, so going from mode 1 to 2 does not leave hardware flow control
  // on.
  line.c_cflag &= ~hardwareFlow();
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  if (mode == 1) line.c_cflag |= hardwareFlow();
  if (mode == 2) line.c_iflag |= IXON | IXOFF;
  return true;
}

int32_t lineHandshaking(const termios& line) {
  // Without the test for 0, a system lacking CRTSCTS would compare 0 with 0 and report hardware
  // handshaking every time.
  if (hardwareFlow() != 0 && (line.c_cflag & hardwareFlow()) == hardwareFlow()) return 1;
  if ((line.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF)) return 2;
  return 0;
}
