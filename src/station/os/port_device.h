// What a port the technician names is on this OS: the device the tool opens, the
// tool's port switch for it, and what tells two spellings of one device apart. One
// file per OS: port_device_posix.cpp, port_device_win32.cpp.
#pragma once

#include <string>

struct PortDevice {
  std::string name;          // as shown and logged: "COM3", or a device path
  std::string toolArgument;  // the tool's port switch: "/p:3" or "/p:/dev/ttyUSB0"
  std::string identity;      // equal for two spellings of the same device
};

// The device of a PORT argument: comName is its "COM<n>" form ("" when text has
// none). False when text names no port on this OS (POSIX also takes a device path
// beginning with "/"; Windows takes COM ports only).
bool portDevice(const std::string& text, const std::string& comName, PortDevice& device);

// How PORT may be written on this OS: one line for the refusal, and the lines of
// the usage text (each indented to its column and ending with "\n").
extern const char* const PORT_FORMS;
extern const char* const PORT_HELP;
// The usage text's lines on the transcripts' file names, which differ per OS.
extern const char* const TRANSCRIPT_HELP;
