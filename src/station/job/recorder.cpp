#include "station/job/recorder.h"

#include <cctype>
#include <cstdio>

#include "station/job/switch_plan.h"
#include "station/ports/port_addresses.h"
#include "station/record/job_log.h"
#include "station/tool/tool_switches.h"

namespace {

bool isSerialSwitch(const std::string& s) {
  return s.size() > 3 && s[0] == '/' && std::tolower(static_cast<unsigned char>(s[1])) == 's' &&
         s[2] == ':';
}

// "/s:*:" followed by a decimal address.
bool isHandOutSwitch(const std::string& s) {
  if (!isSerialSwitch(s) || s.compare(3, 2, "*:") != 0 || s.size() == 5) return false;
  for (size_t i = 5; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

std::string databasePath(const StationOptions& options, std::string& refusal) {
  std::string path = options.dbPath.empty() ? defaultDatabasePath() : options.dbPath;
  if (path.empty())
    refusal = "no place for the run database: set --db FILE (the user's data folder is unknown)";
  return path;
}

bool openDatabase(Database& db, const std::string& path, std::string& refusal) {
  std::string error;
  if (db.open(path, error)) return true;
  if (error == "database is locked")
    error += " (another program has held it for " + std::to_string(DATABASE_BUSY_MS / 1000) + " s)";
  refusal = "cannot use the run database '" + path + "': " + error;
  return false;
}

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
  if (options.ports.empty()) {
    for (const std::string& name : file.ports) {
      PortSpec port;
      if (!readPortArgument(name, port, refusal)) {
        refusal = "in the job file: " + refusal;
        return false;
      }
      for (const PortSpec& other : options.ports) {
        if (other.identity == port.identity) {
          refusal = "the job file names the port '" + name + "' twice";
          return false;
        }
      }
      options.ports.push_back(port);
    }
  }
  if (options.ports.empty()) {
    refusal = "no port given: the job file names none, so give them after --job FILE";
    return false;
  }
  if (!readToolSwitches(options.switches).portSwitch.empty()) {
    refusal = "the job file's switches hold a /p: (the ports are given apart)";
    return false;
  }
  // What a command line's switches must pass, the job file's must too.
  if (!checkToolSwitches(options, refusal)) {
    refusal = "the job file's switches: " + refusal;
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

bool JobRecorder::prepare(const StationOptions& options, const JobInfo& job,
                          const SerialRange& range, size_t runs, std::string& refusal) {
  path_ = databasePath(options, refusal);
  if (path_.empty() || !openDatabase(db_, path_, refusal)) return false;
  job_ = job;
  std::string error;
  if (!recoverDeadJobs(db_, path_, error) ||
      !session_.begin(db_, path_, job_, isoTimestampNow(), error)) {
    refusal = "cannot use the run database '" + path_ + "': " + error;
    return false;
  }
  if (!range.empty() && !reserveSerials(db_, range, runs, job_.id, serials_, refusal)) {
    session_.end(db_, error);
    return false;
  }
  return true;
}

std::vector<std::string> JobRecorder::switchesFor(size_t run,
                                                  const std::vector<std::string>& switches) const {
  std::vector<std::string> result = switches;
  if (serials_.empty()) return result;
  for (std::string& s : result)
    if (isHandOutSwitch(s)) s = s.substr(0, 3) + std::to_string(serials_[run]) + s.substr(4);
  return result;
}

int64_t JobRecorder::serialFor(size_t run) const {
  return run < serials_.size() ? serials_[run] : -1;
}

bool JobRecorder::runStarting(size_t run, const std::string& port, std::string& error) {
  if (serials_.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (markSerialStarted(db_, serials_[run], port, error)) return true;
  error = "the run database '" + path_ + "' cannot be written: " + error;
  failed_ = true;
  return false;
}

void JobRecorder::runEnded(size_t run, RunRow row) {
  row.ledgerSerial = serialFor(run);
  write(row);
}

void JobRecorder::runNotStarted(size_t, RunRow row) {
  row.ledgerSerial = -1;
  write(row);
}

void JobRecorder::write(const RunRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  if (recordRun(db_, job_, row, error)) return;
  failed_ = true;
  std::fprintf(stderr, "readerflash: cannot write the run on %s to the run database '%s': %s\n",
               row.record.port.c_str(), path_.c_str(), error.c_str());
}

bool JobRecorder::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A job with a run unrecorded stays open: the next start settles its numbers as
  // those of a dead job.
  if (failed_) return false;
  std::string error;
  if (!session_.end(db_, error)) {
    failed_ = true;
    std::fprintf(stderr, "readerflash: cannot write the run database '%s': %s\n", path_.c_str(),
                 error.c_str());
  }
  return !failed_;
}
