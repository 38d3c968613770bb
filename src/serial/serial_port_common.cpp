#include <cstring>

#include "serial_port.h"

SerialPort serialPort;

SerialPort::SerialPort()
    : lastError(0),
      portHandle(kNoHandle),
      lastEvents(0),
      eventMask(0),
      ioEvent(kNoHandle),
      native() {}

uint32_t SerialPort::getEventMask() {
  lastError = 0;
  if (portHandle == kNoHandle) {
    fail(SERIAL_ERROR_INVALID_HANDLE);
    return 0;
  }
  return eventMask;
}

uint32_t SerialPort::writeString(const char* text, uint32_t* transferred, OverlappedRecord* record,
                                 uint32_t timeLimitMs) {
  return write(text, static_cast<uint32_t>(std::strlen(text)), transferred, record, timeLimitMs);
}

uint32_t SerialPort::takeEvents() {
  uint32_t events = lastEvents & eventMask;
  lastEvents = 0;
  return events;
}
