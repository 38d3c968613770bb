/*
 * Names the port by its COM number alone, both for opening it and in the connect messages.
 * portPath is not consulted, and PORT_PATH_ACCEPTED lets the command line know that.
 */
#include <cstdio>

#include "app/port_naming.h"
#include "platform/platform.h"

const char PROGRAM_PATH_SEPARATOR = '\\';
const bool PORT_PATH_ACCEPTED = false;

// The \\.\ prefix serves every port number, those above 9 included.
std::string portDevicePath(const RunOptions& options) {
  char path[32];
  // Each backslash is doubled in the literal: comPort 12 gives \\.\COM12.
  std::snprintf(path, sizeof path, "\\\\.\\COM%d", static_cast<int>(options.comPort));
  return path;
}

void printConnected(const RunOptions& options) {
  consolePrint("Reader with address H%02X is connected to COM-port %d.\n\n",
               static_cast<unsigned>(readerAddress()), static_cast<int>(options.comPort));
}

void printCannotConnect(const RunOptions& options) {
  consolePrint("Error! Cannot connect to COM-port %d\n\n", static_cast<int>(options.comPort));
}
