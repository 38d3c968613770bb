// The ports readerflash is given: what the technician wrote, what the tool is
// passed, and what tells two spellings of one port apart.
#pragma once

#include <string>
#include <vector>

#include "station/os/port_device.h"  // PORT_FORMS, PORT_HELP, TRANSCRIPT_HELP

struct PortSpec {
  std::string name;          // as shown and logged: "COM3", or a device path
  std::string toolArgument;  // the tool's port switch: "/p:3" or "/p:/dev/ttyUSB0"
  std::string identity;      // equal for two spellings of the same port
  // The readers on its bus ("31", port_addresses.h), one run each in this order;
  // empty: one run, with the switches' own /a:.
  std::vector<std::string> addresses;
};

// Reads one PORT argument: "COM<n>" (any case) or "<n>" with n from 1, and on POSIX
// also a device path beginning with "/". False when the text names no port.
bool readPortSpec(const std::string& text, PortSpec& spec);

// "COM<n>" for a port number, or "" when text is not "COM<n>" or "<n>" (n from 1).
std::string comPortName(const std::string& text);

// A transcript file name for the port: its name with every character other than a
// letter, digit, '.', '-', '_' or '@' (a reader on a bus, "COM3@31") turned into '_' and a leading
// one dropped
// ("/dev/ttyUSB0" gives "dev_ttyUSB0"), and a '_' added to a name that Windows keeps
// for a device ("COM3" gives "COM3_": "COM3.txt" would open the port itself); then ".txt".
std::string transcriptFileName(const std::string& portName);
