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
// refusal (no line end, no program name) when they cannot be run: no port, a port
// twice, no "--", nothing or a /p: after it, an unknown option or tool, an option
// without its value, a text that names no port; "--" or --tool or --serials with
// --job (a job's switches are the job file's); ports or "--" with --serials-status,
// --history or --export; --since without --export or not a date. --help, --version
// and --list before "--" win over everything else.
bool parseStationCommandLine(const std::vector<std::string>& args, StationOptions& options,
                             std::string& refusal);

// The usage text that --help prints.
std::string stationUsage();
