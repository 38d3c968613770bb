// A job's plan before anything runs: the job file read into the options, the
// serial-number switches checked against the range, and (once the firmware has
// been copied) the copies checked against the job file's pins.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "station/job/job_file.h"
#include "station/job/job_options.h"
#include "station/record/run_database.h"
#include "station/record/serial_ledger.h"

// --job: reads the job file into options (tool, switches, and the ports unless the
// command line gave some), checks every pinned file, and fills job's name and hash.
// False with a refusal (exit 2).
bool loadJobFile(StationOptions& options, JobFile& file, JobInfo& job, std::string& refusal);

// The job's copies of its firmware files (what the runs flash) against the job
// file's pins: a file that changed between the check and the copy is refused.
bool copiesMatchPins(const JobFile& file, const std::array<FirmwareHash, FIRMWARE_SLOTS>& copies,
                     std::string& refusal);

// The serial-number switches against the range (empty: none given): /s:*:ADDRESS
// needs a range and a range needs it; it must be the only /s: and comes without /v
// and /r. False with a refusal.
bool checkSerialSwitches(const std::vector<std::string>& switches, const SerialRange& range,
                         std::string& refusal);

// The whole plan of a job from the command line's options: a new job id and this
// host, the job file read into options (its switches must reach the tool
// unchanged), the serial range read and the serial-number switches checked against
// it. False with a refusal (exit 2).
bool planJob(StationOptions& options, JobFile& jobFile, JobInfo& job, SerialRange& range,
             std::string& refusal);
