// A job's plan: readerflash's options and the job file made into one JobPlan,
// with every refusal, before anything runs. The runner only reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/job/firmware_copies.h"
#include "station/job/job_file.h"
#include "station/job/job_options.h"
#include "station/job/recorder.h"
#include "station/record/run_database.h"
#include "station/record/serial_ledger.h"
#include "station/report/run_row.h"
#include "station/tool/tool_switches.h"

// One run of the tool as planned: a port, or one reader on a port's bus.
struct PlannedRun {
  PortSpec port;
  std::string address;  // "" when the port carries no addresses
  size_t bus = 0;       // the port's place among the job's ports
  size_t index = 0;     // in the job's order
  // The switches as the technician gave them and as the tool gets them (the
  // firmware files its copies), each with the run's serial number in place of the
  // '*' of /s:*:.
  std::vector<std::string> switches, toolSwitches;
  int64_t serial = -1;  // the number handed out to it; -1 when the job hands out none
};

// Everything a job is before it runs.
struct JobPlan {
  StationOptions options;  // with the job file read into them
  std::string toolPath;    // the tool found
  bool fromJobFile = false;
  JobFile jobFile;  // the job file run, when fromJobFile
  JobInfo job;      // its id, host, and the job file's name and hash
  SerialRange range;
  ToolSwitches switches;    // options.switches read as the tool reads them
  FirmwareCopies firmware;  // each file read once: checked, hashed, copied
  size_t buses = 0;         // the ports, each a bus run by one thread
  // The switches naming the copies, '*' of /s:*: still in place: what a run's
  // switches are rebuilt from when a rerun keeps a reader's number.
  std::vector<std::string> runSwitches;
  std::vector<PlannedRun> runs;

  JobStamp stamp() const { return {job.name, job.sha256}; }
};

// How making a plan ended.
enum class PlanResult { Planned, Refused, Interrupted };

// The whole plan, in this order, each step refused with a one-line refusal (exit 2):
// the job file read into options (its switches must pass what a command line's
// pass and reach the tool unchanged), the serial range and the serial-number
// switches, the tool found; each firmware file read once into memory and its pins
// (from the job file), HEX and hash taken from those bytes, so that a refused file
// touches no database; the database prepared through recorder (the job entered, a
// number reserved for each run); then Ctrl+C's handler installed, the read-only
// copies written from the same bytes and the runs fixed with their switches and
// numbers. Interrupted when Ctrl+C came while the copies were made. Refused and
// Interrupted leave nothing of the job behind (the job, once entered, is ended
// with its numbers given back).
PlanResult makeJobPlan(const StationOptions& options, const char* argv0, JobRecorder& recorder,
                       JobPlan& plan, std::string& refusal);

// The first step of a plan for --job: reads the job file into options (tool,
// switches, its server database, refused when --db names another, and the ports
// unless the command line gave some) and fills job's name and hash; the switches are checked with
// the job's own ports, then with the ports given, a refusal they cause naming them. Its pins are
// checked on the bytes read for the copies (FirmwareCopies::read). False with a refusal.
bool loadJobFile(StationOptions& options, JobFile& file, JobInfo& job, std::string& refusal);

// The serial-number switches against the range (empty: none given): /s:*:ADDRESS
// needs a range and a range needs it; it must be the only /s: and comes without /v
// and /r. False with a refusal.
bool checkSerialSwitches(const std::vector<std::string>& switches, const SerialRange& range,
                         std::string& refusal);
