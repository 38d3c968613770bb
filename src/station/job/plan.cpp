#include "station/job/plan.h"

#include <algorithm>
#include <cstdio>

#include "station/job/switch_plan.h"
#include "station/os/interrupt.h"
#include "station/os/tool_program.h"
#include "station/ports/port_addresses.h"
#include "station/record/connection_string.h"
#include "station/record/store.h"
#include "station/tool/tool_switches.h"

bool checkSerialSwitches(const std::vector<std::string>& switches, const SerialRange& range,
                         std::string& refusal) {
  const ToolSwitches read = readToolSwitches(switches);
  const size_t serialSwitches = read.systemAreaSwitches.size();
  const bool verify = read.verifyOrRewrite;
  bool handOut = false;
  for (const std::string& s : read.systemAreaSwitches) {
    if (s.find('*') != std::string::npos) {
      if (!isHandOutSwitch(s)) {
        refusal = "'" + s +
                  "': a serial number from the range is asked for as /s:*:ADDRESS "
                  "(ADDRESS decimal)";
        return false;
      }
      handOut = true;
    }
  }
  if (handOut && range.empty()) {
    refusal = "/s:*: hands out serial numbers from a range: give --serials FIRST-LAST";
    return false;
  }
  if (!handOut && !range.empty()) {
    refusal = "--serials needs /s:*:ADDRESS among the switches, which takes the numbers";
    return false;
  }
  if (handOut && serialSwitches > 1) {
    refusal = "/s:*: must be the only /s: switch: the tool writes the last one given";
    return false;
  }
  if (handOut && verify) {
    refusal =
        "/s:*: cannot be combined with /v or /r: a successful verify keeps the reader's "
        "own serial number and wastes the one handed out";
    return false;
  }
  return true;
}

namespace {

// The job file's ports, each read as a PORT argument; one named twice (in any of
// its forms) is refused.
bool readJobPorts(const JobFile& file, std::vector<PortSpec>& ports, std::string& refusal) {
  for (const std::string& name : file.ports) {
    PortSpec port;
    if (!readPortArgument(name, port, refusal)) {
      refusal = "in the job file: " + refusal;
      return false;
    }
    for (const PortSpec& other : ports) {
      if (other.identity == port.identity) {
        refusal = "the job file names the port '" + name + "' twice";
        return false;
      }
    }
    ports.push_back(port);
  }
  return true;
}

// A --db as messages show it: a server without its secrets.
std::string shownDatabase(const std::string& db) {
  return isServerDatabase(db) ? "odbc:" + showConnectionString(db.substr(5)) : db;
}

// "COM3@31,32 COM4": the ports as they were given.
std::string portsText(const std::vector<PortSpec>& ports) {
  std::string given;
  for (const PortSpec& port : ports) {
    given += (given.empty() ? "" : " ") + port.name;
    for (size_t i = 0; i < port.addresses.size(); ++i)
      given += (i == 0 ? "@" : ",") + port.addresses[i];
  }
  return given;
}

}  // namespace

bool loadJobFile(StationOptions& options, JobFile& file, JobInfo& job, std::string& refusal) {
  std::string error;
  if (!readJobFile(options.jobPath, file, error)) {
    refusal = error;
    return false;
  }
  job.sha256 = file.sha256;
  job.name = file.name;
  // The job file pins its database: its records and its range's numbers are kept
  // there, whatever --db a command line adds.
  if (!file.db.empty()) {
    if (!options.dbPath.empty() && options.dbPath != file.db) {
      refusal = "--db " + shownDatabase(options.dbPath) + ": the job file '" + options.jobPath +
                "' keeps its records in " + file.db + ", and no other: leave --db out";
      return false;
    }
    options.dbPath = file.db;
  }
  options.tool = file.tool;
  options.switches = file.toolSwitches();
  if (file.hasSerials) options.serials = file.serials.text();
  const bool portsGiven = !options.ports.empty();
  std::vector<PortSpec> filePorts;
  if (!readJobPorts(file, filePorts, refusal)) return false;
  if (!readToolSwitches(options.switches).portSwitch.empty()) {
    refusal = "the job file's switches hold a /p: (the ports are given apart)";
    return false;
  }
  // What a command line's switches must pass, the job file's must too: first with
  // the job's own ports (one plain port when it names none), so that a fault of the
  // file is named as such ...
  StationOptions asSaved = options;
  asSaved.ports = filePorts;
  if (asSaved.ports.empty()) {
    PortSpec port;
    port.name = "COM1";
    asSaved.ports.push_back(port);
  }
  if (!checkToolSwitches(asSaved, refusal, "in the job file")) {
    refusal = "the job file's switches: " + refusal;
    return false;
  }
  if (options.ports.empty()) options.ports = filePorts;
  if (options.ports.empty()) {
    refusal = "no port given: the job file names none, so give them after --job FILE";
    return false;
  }
  // ... then with the ports given after --job FILE, named when they are the cause.
  if (!checkToolSwitches(options, refusal, "in the job file")) {
    refusal = (portsGiven ? "the ports given with --job (" + portsText(options.ports) + "): "
                          : std::string("the job file's switches: ")) +
              refusal;
    return false;
  }
  return true;
}

namespace {

// The options, the job file and the tool: everything checked before a file is read.
bool planOptions(JobPlan& plan, const char* argv0, std::string& refusal) {
  StationOptions& options = plan.options;
  plan.job.id = newJobId();
  plan.job.host = hostName();
  plan.fromJobFile = !options.jobPath.empty();
  if (plan.fromJobFile) {
    if (!loadJobFile(options, plan.jobFile, plan.job, refusal)) return false;
    // The job file's switches reach the tool as a command line's do.
    for (const std::string& s : options.switches) {
      std::string instead;
      if (!toolReceivesUnchanged(s, instead)) {
        refusal = "'" + s + "' in the job file: the tool cannot receive such a name, it would " +
                  "get " + instead + "; rename the file or use a folder without such characters";
        return false;
      }
    }
  }
  if (!options.serials.empty() && !readSerialRange(options.serials, plan.range, refusal))
    return false;
  if (!checkSerialSwitches(options.switches, plan.range, refusal)) return false;
  plan.toolPath = findTool(options.tool, argv0);
  if (plan.toolPath.empty()) {
    refusal = "cannot find " + options.tool + " beside readerflash or on the PATH";
    return false;
  }
  plan.switches = readToolSwitches(options.switches);
  return true;
}

// The firmware copies of the bytes read, and the switches that name them.
bool copyFirmware(JobPlan& plan, std::vector<std::string>& runSwitches, std::string& refusal) {
  if (!plan.firmware.write(refusal)) return false;
  runSwitches = plan.firmware.runSwitches(plan.options.switches);
  // The copies live in the system's temporary folder, whose name the technician
  // did not write; on Windows it too must reach the tool unchanged.
  for (const std::string& s : runSwitches) {
    std::string instead;
    if (toolReceivesUnchanged(s, instead)) continue;
    refusal = "the firmware copy '" + s + "' cannot reach the tool unchanged, it would get " +
              instead + "; set TMP and TEMP to a folder without such characters";
    return false;
  }
  return true;
}

// Each port's runs in order, with their switches and numbers.
void planRuns(JobPlan& plan, const std::vector<std::string>& runSwitches,
              const JobRecorder& recorder) {
  for (const PortSpec& port : plan.options.ports) {
    std::vector<std::string> addresses = port.addresses;
    if (addresses.empty()) addresses.push_back("");
    for (const std::string& address : addresses) {
      PlannedRun r;
      r.port = port;
      r.address = address;
      r.bus = plan.buses;
      r.index = plan.runs.size();
      r.switches = recorder.switchesFor(r.index, plan.options.switches);
      r.toolSwitches = recorder.switchesFor(r.index, runSwitches);
      r.serial = recorder.serialFor(r.index);
      plan.runs.push_back(r);
    }
    ++plan.buses;
  }
}

}  // namespace

PlanResult makeJobPlan(const StationOptions& options, const char* argv0, JobRecorder& recorder,
                       JobPlan& plan, std::string& refusal) {
  plan.options = options;
  if (!planOptions(plan, argv0, refusal)) return PlanResult::Refused;
  // The files read and checked before the database: a file refused leaves it untouched.
  const std::vector<PinnedFile> none;
  if (!plan.firmware.read(plan.switches, refusal, plan.fromJobFile ? plan.jobFile.firmware : none))
    return PlanResult::Refused;
  size_t readers = 0;
  for (const PortSpec& port : plan.options.ports)
    readers += std::max<size_t>(1, port.addresses.size());
  const std::string rangeDatabase = plan.fromJobFile ? plan.jobFile.serialsDatabase : "";
  const bool pinned = plan.fromJobFile && !plan.jobFile.db.empty();
  if (!recorder.prepare(plan.options, plan.job, plan.range, rangeDatabase, readers, refusal,
                        pinned))
    return PlanResult::Refused;
  if (plan.fromJobFile && !plan.range.empty() && rangeDatabase.empty())
    std::fprintf(stderr,
                 "readerflash: the job file's serial range %s is bound to no run database (an "
                 "older job file): it runs on this one as before; save the job again with "
                 "--save-job to bind the range to it\n",
                 plan.range.text().c_str());
  // From here Ctrl+C ends the job in order: the copies and the numbers go with it.
  // (Before, while the database may be waited for, it ends readerflash at once.)
  installInterruptHandler();
  const bool copied = copyFirmware(plan, plan.runSwitches, refusal);
  if (copied && !interruptRequested()) {
    planRuns(plan, plan.runSwitches, recorder);
    return PlanResult::Planned;
  }
  recorder.finish();  // its numbers back: nothing ran
  plan.firmware.remove();
  return interruptRequested() ? PlanResult::Interrupted : PlanResult::Refused;
}
