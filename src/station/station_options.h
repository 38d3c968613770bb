// readerflash's own command line:
//   readerflash [--tool dostrel|tarnwick] [--log FILE] [--transcripts DIR] PORT... -- SWITCHES...
//   readerflash --list
//   readerflash --help | --version
// Options and ports come before "--"; everything after it is the tool's.
#pragma once

#include <string>
#include <vector>

#include "station/ports/port_spec.h"

struct StationOptions {
  enum class Action { Run, List, Help, Version };
  Action action = Action::Run;
  std::string tool = "dostrel";
  std::string logPath;          // "" when no log is kept
  std::string transcriptsDir;   // "" when no transcripts are kept
  std::vector<PortSpec> ports;  // in the order given
  std::vector<std::string> switches;
};

// Fills options from the arguments after the program name. False with a one-line
// refusal (no line end, no program name) when they cannot be run: an unknown option
// or tool, an option without its value (these named first, also without "--"), no
// port, a port twice (also with and without addresses), a bad or repeated address,
// a port without addresses beside one with them, an /a: after "--" when a port
// carries addresses, no "--", nothing or a /p: after it, a text that names no port,
// or switches that go wrong on every reader (switchRefusal). --help, --version and
// --list before "--" win over everything else.
bool parseStationCommandLine(const std::vector<std::string>& args, StationOptions& options,
                             std::string& refusal);

// The usage text that --help prints.
std::string stationUsage();
