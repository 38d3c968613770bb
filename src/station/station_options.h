// readerflash's own command line:
//   readerflash [--tool dostrel|tarnwick] [--log FILE] [--transcripts DIR] PORT... -- SWITCHES...
//   readerflash [--db FILE] [--serials FIRST-LAST] [--save-job FILE] ... PORT... -- SWITCHES...
//   readerflash --job FILE [--db FILE] [--log FILE] [--transcripts DIR] [PORT...]
//   readerflash [--db FILE] --serials-status | --history SERIAL|PORT | --export FILE [--since DATE]
//   readerflash --list
//   readerflash --help | --version
// Options and ports come before "--"; everything after it is the tool's.
#pragma once

#include <string>
#include <vector>

#include "station/ports/port_spec.h"

struct StationOptions {
  enum class Action { Run, List, Help, Version, SaveJob, SerialsStatus, History, Export };
  Action action = Action::Run;
  std::string tool = "dostrel";
  std::string logPath;          // "" when no log is kept
  std::string transcriptsDir;   // "" when no transcripts are kept
  std::vector<PortSpec> ports;  // in the order given
  std::vector<std::string> switches;
  std::string jobPath;      // --job: the job file to run ("" none)
  std::string saveJobPath;  // --save-job (Action::SaveJob)
  std::string serials;      // --serials FIRST-LAST as given ("" none)
  std::string dbPath;       // --db ("" the default place)
  std::string historyKey;   // --history
  std::string exportPath;   // --export
  std::string since;        // --since, with --export
};

// Fills options from the arguments after the program name. False with a one-line
// refusal (no line end, no program name) when they cannot be run: an unknown option
// or tool, an option without its value (these named first, also without "--"), no
// port, a port twice (also with and without addresses), a bad or repeated address,
// no "--", nothing after it, a text that names no port, the tool's switches refused
// by checkToolSwitches; "--" or --tool or --serials with --job (a job's switches are
// the job file's: checked once it is read); ports or "--" with --serials-status,
// --history or --export; --since without --export or not a date. --help, --version
// and --list before "--" win over everything else.
bool parseStationCommandLine(const std::vector<std::string>& args, StationOptions& options,
                             std::string& refusal);

// One PORT argument, with the addresses of its bus ("COM3@31,32"); false with a
// refusal when it names no port or has a bad or repeated address.
bool readPortArgument(const std::string& text, PortSpec& port, std::string& refusal);

// The tool's switches against the ports, before anything runs: no /p:; with a bus,
// addresses on every port and no /a:; and none of the sets switchRefusal refuses
// (a /s:*: of a serial range counts as the number each run gets). False with a
// refusal.
bool checkToolSwitches(const StationOptions& options, std::string& refusal);

// The usage text that --help prints.
std::string stationUsage();
