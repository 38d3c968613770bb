// The SerialPort members that are the same on every OS; what differs comes from
// the hooks in serial_port_os.h.
#include <cstring>

#include "serial_port.h"
#include "serial_port_os.h"

SerialPort serialPort;

namespace {

// A getter: one field of the current settings, or onFailure with the code in
// lastError.
template <typename T>
T lineSetting(SerialPort& port, T LineSettings::*field, T onFailure) {
  LineSettings settings;
  port.lastError = readLineSettings(port, settings);
  if (port.lastError != 0) return onFailure;
  return settings.*field;
}

// One modem status line; false on failure, with the code in lastError.
bool modemLineOn(SerialPort& port, bool ModemLines::*line) {
  ModemLines lines;
  port.lastError = readModemLines(port.portHandle, lines);
  return port.lastError == 0 && lines.*line;
}

// What write and read share: lastError cleared, the caller's counter (or a
// private one) at 0, a closed port refused with 6, then the OS request, whose
// result is stored and returned.
template <typename Request>
uint32_t runRequest(SerialPort& port, uint32_t* transferred, Request request) {
  port.lastError = 0;
  uint32_t privateCounter;
  uint32_t& counter = transferred ? *transferred : privateCounter;
  counter = 0;
  if (port.portHandle == kNoHandle) return port.lastError = SERIAL_ERROR_INVALID_HANDLE;
  return port.lastError = request(counter);
}

}  // namespace

SerialPort::SerialPort()
    : lastError(0),
      portHandle(kNoHandle),
      lastEvents(0),
      eventMask(0),
      ioEvent(kNoHandle),
      native() {}

SerialPort::~SerialPort() {
  releaseHandles(*this);
}

uint32_t SerialPort::close() {
  lastError = 0;
  releaseHandles(*this);
  return 0;
}

int32_t SerialPort::getBaudRate() {
  return lineSetting(*this, &LineSettings::baudRate, -1);
}

int32_t SerialPort::getDataBits() {
  return lineSetting(*this, &LineSettings::dataBits, -1);
}

int32_t SerialPort::getParity() {
  return lineSetting(*this, &LineSettings::parity, -1);
}

int32_t SerialPort::getStopBits() {
  return lineSetting(*this, &LineSettings::stopBits, -1);
}

int32_t SerialPort::getHandshaking() {
  return lineSetting(*this, &LineSettings::handshaking, -1);
}

uint8_t SerialPort::getEventChar() {
  return lineSetting(*this, &LineSettings::eventChar, uint8_t{0});
}

uint32_t SerialPort::getEventMask() {
  lastError = 0;
  if (portHandle == kNoHandle) {
    setResult(SERIAL_ERROR_INVALID_HANDLE);
    return 0;
  }
  return eventMask;
}

uint32_t SerialPort::writeString(const char* text, uint32_t* transferred, OverlappedRecord* record,
                                 uint32_t timeLimitMs) {
  return write(text, static_cast<uint32_t>(std::strlen(text)), transferred, record, timeLimitMs);
}

uint32_t SerialPort::write(const void* buffer, uint32_t length, uint32_t* transferred,
                           OverlappedRecord* record, uint32_t timeLimitMs) {
  return runRequest(*this, transferred, [&](uint32_t& counter) {
    return writeRequest(*this, buffer, length, counter, record, timeLimitMs);
  });
}

uint32_t SerialPort::read(void* buffer, uint32_t length, uint32_t* transferred,
                          OverlappedRecord* record, uint32_t timeLimitMs) {
  return runRequest(*this, transferred, [&](uint32_t& counter) {
    return readRequest(*this, buffer, length, counter, record, timeLimitMs);
  });
}

uint32_t SerialPort::takeEvents() {
  uint32_t events = lastEvents & eventMask;
  lastEvents = 0;
  return events;
}

uint32_t SerialPort::takeCommErrors() {
  lastError = 0;
  if (portHandle == kNoHandle) {
    setResult(SERIAL_ERROR_INVALID_HANDLE);
    return 0;
  }
  uint32_t errors = 0;
  if (setResult(readCommErrors(*this, errors)) != 0) return 0;
  return errors;
}

bool SerialPort::isCtsOn() {
  return modemLineOn(*this, &ModemLines::cts);
}

bool SerialPort::isDsrOn() {
  return modemLineOn(*this, &ModemLines::dsr);
}

bool SerialPort::isRingOn() {
  return modemLineOn(*this, &ModemLines::ring);
}

bool SerialPort::isRlsdOn() {
  return modemLineOn(*this, &ModemLines::rlsd);
}
