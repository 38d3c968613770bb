#include "station/job/plan.h"

#include "station/job/switch_plan.h"
#include "station/os/tool_program.h"
#include "station/ports/port_addresses.h"
#include "station/tool/tool_switches.h"

bool loadJobFile(StationOptions& options, JobFile& file, JobInfo& job, std::string& refusal) {
  std::string error;
  if (!readJobFile(options.jobPath, file, error)) {
    refusal = error;
    return false;
  }
  job.sha256 = file.sha256;
  if (!checkPinnedFiles(file, refusal)) return false;
  job.name = file.name;
  options.tool = file.tool;
  options.switches = file.toolSwitches();
  if (file.hasSerials) options.serials = file.serials.text();
  const bool portsGiven = !options.ports.empty();
  std::vector<PortSpec> filePorts;
  for (const std::string& name : file.ports) {
    PortSpec port;
    if (!readPortArgument(name, port, refusal)) {
      refusal = "in the job file: " + refusal;
      return false;
    }
    for (const PortSpec& other : filePorts) {
      if (other.identity == port.identity) {
        refusal = "the job file names the port '" + name + "' twice";
        return false;
      }
    }
    filePorts.push_back(port);
  }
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
    std::string given;
    for (const PortSpec& port : options.ports) {
      given += (given.empty() ? "" : " ") + port.name;
      for (size_t i = 0; i < port.addresses.size(); ++i)
        given += (i == 0 ? "@" : ",") + port.addresses[i];
    }
    refusal = (portsGiven ? "the ports given with --job (" + given + "): "
                          : std::string("the job file's switches: ")) +
              refusal;
    return false;
  }
  return true;
}

bool copiesMatchPins(const JobFile& file, const std::array<FirmwareHash, FIRMWARE_SLOTS>& copies,
                     std::string& refusal) {
  for (const PinnedFile& pin : file.firmware) {
    FirmwareSlot slot;
    size_t length = 0;
    if (!firmwareSwitch(pin.switchText + "x", slot, length)) continue;
    if (copies[slot].sha256 == pin.sha256) continue;
    refusal = "'" + pin.file + "' changed while it was read: expected SHA-256 " + pin.sha256 +
              ", read " + copies[slot].sha256;
    return false;
  }
  return true;
}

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

bool planJob(StationOptions& options, JobFile& jobFile, JobInfo& job, SerialRange& range,
             std::string& refusal) {
  job.id = newJobId();
  job.host = hostName();
  if (!options.jobPath.empty()) {
    if (!loadJobFile(options, jobFile, job, refusal)) return false;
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
  if (!options.serials.empty() && !readSerialRange(options.serials, range, refusal)) return false;
  if (!checkSerialSwitches(options.switches, range, refusal)) return false;
  return true;
}
