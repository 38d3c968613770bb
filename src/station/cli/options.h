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

#include "station/job/job_options.h"
#include "station/job/switch_plan.h"       // checkToolSwitches
#include "station/ports/port_addresses.h"  // readPortArgument
#include "station/ports/port_spec.h"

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

// The usage text that --help prints.
std::string stationUsage();
