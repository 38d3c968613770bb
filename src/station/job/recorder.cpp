#include "station/job/recorder.h"

#include <cstdio>

#include "station/record/job_log.h"
#include "station/tool/tool_switches.h"

std::string databasePath(const StationOptions& options, std::string& refusal) {
  std::string path = options.dbPath.empty() ? defaultDatabasePath() : options.dbPath;
  if (path.empty())
    refusal = "no place for the run database: set --db FILE (the user's data folder is unknown)";
  return path;
}

bool openDatabase(Database& db, const std::string& path, std::string& refusal, DatabaseUse use) {
  std::string error;
  if (db.open(path, error, use)) return true;
  if (error == "database is locked")
    error += " (another program has held it for " + std::to_string(DATABASE_BUSY_MS / 1000) + " s)";
  refusal = "cannot use the run database '" + path + "': " + error;
  return false;
}

bool JobRecorder::prepare(const StationOptions& options, const JobInfo& job,
                          const SerialRange& range, size_t runs, std::string& refusal) {
  std::string name = databasePath(options, refusal);
  if (name.empty() || !(store_ = openStore(name, DatabaseUse::Job, refusal))) return false;
  path_ = store_->name();
  job_ = job;
  std::string error;
  if (!store_->beginJob(job_, isoTimestampNow(), error)) {
    refusal = "cannot use the run database '" + path_ + "': " + error;
    return false;
  }
  if (!range.empty() && !store_->reserveSerials(range, runs, serials_, refusal)) {
    store_->endJob(error);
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
  if (store_->markSerialStarted(serials_[run], port, error)) return true;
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
  if (store_ && store_->recordRun(row, error)) return;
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
  if (store_ && !store_->endJob(error)) {
    failed_ = true;
    std::fprintf(stderr, "readerflash: cannot write the run database '%s': %s\n", path_.c_str(),
                 error.c_str());
  }
  return !failed_;
}
