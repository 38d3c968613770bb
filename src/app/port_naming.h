// How the platform names serial ports and programs.
#pragma once

#include <string>

#include "options/run_options.h"

// The separator before the program's file name in its path.
extern const char PROGRAM_PATH_SEPARATOR;

// Whether "/p:" also takes a device path (a value beginning with "/").
extern const bool PORT_PATH_ACCEPTED;

// The device path that the connect stage opens.
std::string portDevicePath(const RunOptions& options);

// Prints the connection line, or the connect failure, for the chosen port.
void printConnected(const RunOptions& options);
void printCannotConnect(const RunOptions& options);
