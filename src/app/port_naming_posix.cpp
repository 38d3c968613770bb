/*
 * Turns the chosen port into a device path and into the connect messages for a POSIX system. A
 * nonempty portPath takes precedence over comPort in all three functions, so the messages speak of
 * the same port that is opened.
 */
#include <cstdio>

#include "app/port_naming.h"
#include "platform/platform.h"

const char PROGRAM_PATH_SEPARATOR = '/';
const bool PORT_PATH_ACCEPTED = true;

// COM1 is /dev/ttyS0, as Linux (and Wine) number them.
std::string portDevicePath(const RunOptions& options) {
  if (!options.portPath.empty()) return options.portPath;
  // The longest result, "/dev/ttyS-2147483649", is 20 characters and a terminator, so 32 bytes
  // hold any 32-bit port number.
  char path[32];
  // In 64 bits: COM-2147483648 gives /dev/ttyS-2147483649, a name that fails to open.
  std::snprintf(path, sizeof path, "/dev/ttyS%lld", static_cast<long long>(options.comPort) - 1);
  return path;
}

void printConnected(const RunOptions& options) {
  unsigned address = readerAddress();
  if (options.portPath.empty())
    consolePrint("Reader with address H%02X is connected to COM-port %d.\n\n", address,
                 static_cast<int>(options.comPort));
  else
    consolePrint("Reader with address H%02X is connected to %s.\n\n", address,
                 options.portPath.c_str());
}

void printCannotConnect(const RunOptions& options) {
  if (options.portPath.empty())
    consolePrint("Error! Cannot connect to COM-port %d\n\n", static_cast<int>(options.comPort));
  else
    consolePrint("Error! Cannot connect to %s\n\n", options.portPath.c_str());
}
