#include <filesystem>

#include "station/job/runner_state.h"

namespace runner {

namespace {

namespace fs = std::filesystem;

// Creates the directory and its missing parents; false with why.
bool makeDirectories(const std::string& path, std::string& error) {
  std::error_code ec;
  fs::create_directories(fs::u8path(path), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_directory(fs::u8path(path), ec)) {
    error = "not a directory";
    return false;
  }
  return true;
}

// folder/name with this OS's separator.
std::string joined(const std::string& folder, const std::string& name) {
  return (fs::u8path(folder) / fs::u8path(name)).u8string();
}

}  // namespace

bool Station::prepare(std::string& refusal) {
  std::string error;
  if (!options_.transcriptsDir.empty() && !makeDirectories(options_.transcriptsDir, error)) {
    refusal = "cannot make the transcripts directory '" + options_.transcriptsDir + "': " + error;
    return false;
  }
  if (!checkLogPlace(refusal)) return false;
  buses_.resize(plan_.buses);
  for (const PlannedRun& planned : plan_.runs) {
    runs_.emplace_back();
    Run& r = runs_.back();
    r.port = planned.port;
    r.address = planned.address;
    r.bus = planned.bus;
    r.index = planned.index;
    r.switches = planned.switches;
    r.toolSwitches = planned.toolSwitches;
    r.serial = planned.serial;
    // The records of the files the runs flash: what their time left is counted in.
    r.timing = RunTiming(firmware_.dataRecords());
    buses_[r.bus].push_back(&r);
    portWidth_ = std::max(portWidth_, shownName(r).size());
  }
  if (!openTranscripts(refusal)) {
    removeTranscripts();
    return false;
  }
  // The log last: a job refused leaves no log made for it. Its own job folder is
  // the one thing that goes again.
  if (!options_.logPath.empty() && !log_.open(options_.logPath, error)) {
    refusal = "cannot write the log '" + options_.logPath + "': " + error;
    removeTranscripts();
    return false;
  }
  return true;
}

// The job folder and the transcripts this job made, before any run started.
void Station::removeTranscripts() {
  if (jobFolder_.empty()) return;
  for (Run& r : runs_) {
    std::string error;
    if (r.transcriptOpen) r.transcript.close(error);
    r.transcriptOpen = false;
    if (!r.transcriptPath.empty()) removeRecordFile(r.transcriptPath);
  }
  removeJobDirectory(options_.transcriptsDir, jobFolder_);
}

// A log among the transcripts' job folders would stand where a transcript goes.
bool Station::checkLogPlace(std::string& refusal) const {
  if (options_.logPath.empty() || options_.transcriptsDir.empty()) return true;
  fs::path folder = fs::u8path(options_.logPath).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::equivalent(folder / "..", fs::u8path(options_.transcriptsDir), ec)) return true;
  refusal = "the log '" + options_.logPath + "' is in a job folder of the transcripts directory '" +
            options_.transcriptsDir + "': give it a place outside those folders";
  return false;
}

// Each job's transcripts in a folder of its own, named by the job's start, so that
// no job writes over or into another's.
bool Station::openTranscripts(std::string& refusal) {
  if (options_.transcriptsDir.empty()) return true;
  std::string folder, error;
  if (!createJobDirectory(options_.transcriptsDir, jobFolderNameNow(), folder, error)) {
    refusal = "cannot make a job folder in '" + options_.transcriptsDir + "': " + error;
    return false;
  }
  jobFolder_ = folder;
  std::set<std::string> names;
  for (Run& r : runs_) {
    // Two odd device paths may give one name: the later gets a number.
    const std::string base = transcriptFileName(shownName(r));
    std::string name = base;
    for (int n = 2; !names.insert(name).second; ++n)
      name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".txt";
    r.transcriptName = joined(folder, name);
    r.transcriptPath = joined(options_.transcriptsDir, r.transcriptName);
    std::string header = transcriptHeader(r);
    bool created = r.transcript.create(r.transcriptPath, error);
    r.transcriptOpen = created;
    if (!created || !r.transcript.write(header.data(), header.size(), error)) {
      refusal = "cannot write the transcript '" + r.transcriptPath + "': " + error;
      // Only a file this job created goes again.
      if (!created) r.transcriptPath.clear();
      return false;
    }
  }
  return true;
}

// Above the tool's output: what ran, with the names exactly as given (the log may
// show a name with an apostrophe before it), then an empty line.
std::string Station::transcriptHeader(const Run& run) const {
  static const char* const kinds[FIRMWARE_SLOTS] = {"os file", "application file",
                                                    "full image file"};
  std::string text = "readerflash " READERFLASH_VERSION " transcript" + std::string(TEXT_LINE_END);
  text += "port: " + run.port.name + TEXT_LINE_END;
  if (!run.address.empty()) text += "address: " + run.address + TEXT_LINE_END;
  text += "tool: " + options_.tool + TEXT_LINE_END;
  // The run's own switches: a number handed out stands in place of /s:*:.
  text += "switches: " + switchesText(run.switches) + TEXT_LINE_END;
  const int64_t handedOut = recorder_.serialFor(run.index);
  if (switches_.serialFromRange && handedOut >= 0)
    text += "serial number: " + std::to_string(handedOut) + " (from the range)" + TEXT_LINE_END;
  else if (switches_.systemArea.given && !switches_.verifyOrRewrite)  // /v: the reader's own
    text += "serial number: " + std::to_string(switches_.systemArea.serial) + TEXT_LINE_END;
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    if (firmware_.hashes()[slot].path.empty()) continue;
    text += std::string(kinds[slot]) + ": " + firmware_.hashes()[slot].path + TEXT_LINE_END;
    if (!firmware_.hashes()[slot].sha256.empty())
      text +=
          std::string(kinds[slot]) + " sha256: " + firmware_.hashes()[slot].sha256 + TEXT_LINE_END;
  }
  return text + TEXT_LINE_END;
}

// With mutex_ held: what the run database keeps of the run.
RunRow Station::rowOf(const Run& run) const {
  RunRow row;
  row.record = recordOf(run);
  row.tool = options_.tool;
  row.switches = switchesText(run.switches);
  row.files = firmware_.hashes();
  row.transcript = run.transcriptName;
  const RunProgress& progress = run.output.progress();
  row.reader.serialNumber = progress.serialNumber;
  row.reader.readerAddress = progress.readerAddress;
  row.reader.hostAddress = progress.hostAddress;
  row.reader.osEraseCounter = progress.osEraseCounter;
  row.reader.appEraseCounter = progress.appEraseCounter;
  row.reader.systemAreaWritten = progress.systemAreaWritten;
  row.reader.osErases = progress.osErases;
  row.reader.appErases = progress.appErases;
  // What /s: asked to write, with the run's own number for /s:*:.
  row.systemAreaSwitch = switches_.systemArea;
  if (switches_.serialFromRange && run.serial >= 0) row.systemAreaSwitch.serial = run.serial;
  return row;
}

// The database's row of a reader's read back (Station::readBack).
RunRow Station::readBackRow(const Run& run, const std::vector<std::string>& switches,
                            const ToolOutput& output, const ChildExit& exit) const {
  RunRow row;
  RunRecord& record = row.record;
  record.port = run.port.name;
  record.address = run.address;
  record.toolRan = true;
  const RunProgress& progress = output.progress();
  record.serialNumber = progress.serialNumber;
  record.code = exit.code;
  if (interruptRequested() && (exit.signalled || exit.code != 0))
    record.end = RunRecord::End::Interrupted;
  else if (exit.signalled)
    record.end = RunRecord::End::Signalled;
  if (record.end == RunRecord::End::Exited && exit.code != 0)
    record.message = textFromTool(progress.errorMessage);
  row.tool = options_.tool;
  row.switches = switchesText(switches);
  row.transcript = run.transcriptName;
  row.reader.serialNumber = progress.serialNumber;
  row.reader.readerAddress = progress.readerAddress;
  row.reader.hostAddress = progress.hostAddress;
  row.reader.osEraseCounter = progress.osEraseCounter;
  row.reader.appEraseCounter = progress.appEraseCounter;
  return row;
}

// With mutex_ held: the log rows of the runs that have ended since the last call,
// their ports noted as missing until the rows are written.
std::string Station::logRowsOfFinished() {
  std::string rows;
  if (options_.logPath.empty()) return rows;
  const JobStamp job = plan_.stamp();
  pendingPorts_.clear();
  for (Run& r : runs_) {
    if (!r.finished || r.logged) continue;
    r.logged = true;
    // Each run's own switches: a serial number handed out stands in them.
    rows += logRow(rowOf(r), job);
    pendingPorts_.push_back(shownName(r));
  }
  return rows;
}

// Without mutex_: appends the rows under the log's own lock; a failure is kept
// for the end of the job.
void Station::appendToLog(const std::string& rows) {
  if (rows.empty()) return;
  std::string error;
  if (log_.append(rows, error)) return;
  if (logError_.empty()) logError_ = error;
  notLogged_.insert(notLogged_.end(), pendingPorts_.begin(), pendingPorts_.end());
}

// As the board and the summary show it: with whether its row still waits for the
// server. With mutex_ held, or after the reader threads have ended.
RunRecord Station::shownRecordOf(const Run& run) const {
  RunRecord record = recordOf(run);
  record.notYetRecorded = run.finished && !run.notRecorded && recorder_.notYetRecorded(run.index);
  return record;
}

// With mutex_ held, or after the reader threads have ended.
RunRecord Station::recordOf(const Run& run) const {
  RunRecord record;
  record.port = run.port.name;
  record.address = run.address;
  record.flashSeconds = run.timing.flashingSeconds();
  record.floorSeconds = run.timing.floorSeconds();
  record.startTime = run.startTime;
  record.seconds = secondsBetween(run.started, run.ended);
  record.notRecorded = run.notRecorded;
  const RunProgress& progress = run.output.progress();
  record.serialNumber = progress.serialNumber;
  record.toolRan = run.toolRan;
  if (!run.startError.empty()) {
    record.end = RunRecord::End::NotStarted;
    record.message = run.startError;
  } else if (run.interrupted) {
    record.end = RunRecord::End::Interrupted;
  } else if (run.exit.signalled) {
    record.end = RunRecord::End::Signalled;
    record.code = run.exit.code;
  } else {
    record.end = RunRecord::End::Exited;
    record.code = run.exit.code;
    if (record.code != 0) record.message = textFromTool(progress.errorMessage);
  }
  // Without a verify report, the serial number the run wrote.
  if (record.serialNumber.empty() && progress.systemAreaWritten && run.serial >= 0)
    record.serialNumber = std::to_string(run.serial);
  return record;
}

}  // namespace runner
