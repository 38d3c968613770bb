/*
 * Ties a planned job to its run database: it enters the job, reserves a serial number per run,
 * records how the runs went and closes the job. prepare must succeed first, since it opens the
 * store and fills the vectors that later calls index by a run's place in the job. During the runs,
 * mutex_ covers the numbers and the store's writes, while keptMutex_ covers only a small set of
 * run indexes, so asking about it need not wait for a database write. A failed write sets failed_,
 * and finish then refuses to end the job.
 */
#include "station/job/recorder.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "station/record/job_log.h"
#include "station/tool/tool_switches.h"

// An empty result means refusal has been set; a given --db wins over the default place.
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

// Once the job is entered, a later failure here ends it again before returning, so the caller has
// only the refusal to report.
bool JobRecorder::prepare(const StationOptions& options, const JobInfo& job,
                          const SerialRange& range, const std::string& rangeDatabase, size_t runs,
                          std::string& refusal, bool pinned) {
  path_ = databasePath(options, refusal);
  if (path_.empty()) return false;
  // A range without an identity, from the command line or an older job file, skips both identity
  // checks.
  const bool bound = !range.empty() && !rangeDatabase.empty();
  const std::string boundElsewhere =
      "the job's serial range " + range.text() + " belongs to another run database, not '";
  const std::string boundHint =
      pinned ? "', which the job file's db reaches on this bench: make it reach the database "
               "the job was saved with (the DSN's server and database), or give this bench a "
               "range of its own (--save-job with --serials)"
             : "': run it with --db set to the database it was saved with, or give this bench a "
               "range of its own (--save-job with --serials)";
  // Another ledger knows nothing of the numbers this range has handed out. Read
  // as a query, so that a database refused is left exactly as it was and one not
  // made yet (another one too) is not made for the refusal.
  const bool server = isServerDatabase(path_);
  if (bound && !server) {
    std::error_code ec;
    Database ledger;
    const bool exists = std::filesystem::exists(std::filesystem::u8path(path_), ec);
    if (exists && !openDatabase(ledger, path_, refusal, DatabaseUse::Query)) return false;
    if (!exists || databaseIdentity(ledger) != rangeDatabase) {
      refusal = boundElsewhere + path_ + boundHint;
      return false;
    }
  }
  // Opening for a job comes only after the embedded database's identity has matched, because this
  // open may create or change the file.
  if (!(store_ = openStore(path_, DatabaseUse::Job, refusal))) return false;
  path_ = store_->name();
  // A server's identity is read once connected: opening it creates nothing.
  if (bound && server && store_->identity() != rangeDatabase) {
    refusal = boundElsewhere + path_ + boundHint;
    store_.reset();
    return false;
  }
  job_ = job;
  std::string error;
  if (!store_->beginJob(job_, isoTimestampNow(), error)) {
    refusal = "cannot use the run database '" + path_ + "': " + error;
    return false;
  }
  // serials_[i] becomes run i's number; without a range the vector stays empty and serialFor
  // answers -1.
  if (!range.empty() && !store_->reserveSerials(range, runs, serials_, refusal)) {
    store_->endJob(error);
    return false;
  }
  takenOver_.assign(serials_.size(), false);
  // The readers that may already hold a number of this ledger, in the runs' order.
  std::vector<RecordStore::ReaderPlace> readers;
  // This expansion must match planRuns, as both count runs by position: "COM3@31,32 COM4" gives 0
  // for address 31, 1 for 32 and 2 for COM4 with no address.
  for (const PortSpec& port : options.ports) {
    std::vector<std::string> addresses = port.addresses;
    if (addresses.empty()) addresses.push_back("");
    for (const std::string& address : addresses) readers.push_back({port.name, address});
  }
  readBack_.assign(readers.size(), -1);
  if (!serials_.empty() && !store_->numbersToReadBack(readers, readBack_, error)) {
    // The refusal is composed before endJob, which reuses error.
    refusal = "cannot use the run database '" + path_ + "': " + error;
    store_->endJob(error);
    return false;
  }
  return true;
}

int64_t JobRecorder::numberToReadBack(size_t run) const {
  return run < readBack_.size() ? readBack_[run] : -1;
}

// True with kept false means the run goes on with its reserved number; false is returned only when
// the database write fails. The run must have a reserved number.
bool JobRecorder::keepHeldNumber(size_t run, const std::string& port, const std::string& address,
                                 const std::string& heldText, bool& kept, std::string& error) {
  kept = false;
  int64_t held = 0;
  std::string unused;
  // Text "20017" is parsed as the range "20017-20017"; text that does not parse leaves the
  // reserved number in place.
  SerialRange one;
  // The verify report's number, read as a range's number is (0 to 2147483647).
  if (heldText.empty() || !readSerialRange(heldText + "-" + heldText, one, unused)) return true;
  held = one.first;
  std::lock_guard<std::mutex> lock(mutex_);
  // The reader already holds the number reserved for this run, so it stays an ordinary reservation
  // that runStarting marks.
  if (held == serials_[run]) return true;
  if (!store_->takeOverSerial(held, serials_[run], port, address, kept, error)) {
    error = "the run database '" + path_ + "' cannot be written: " + error;
    failed_ = true;
    return false;
  }
  if (kept) {
    serials_[run] = held;
    takenOver_[run] = true;
  }
  return true;
}

// With -1 the row claims no ledger number, so recording the read-back leaves the run's reservation
// alone.
void JobRecorder::readBackEnded(RunRow row) {
  row.ledgerSerial = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  write(row);
}

std::vector<std::string> JobRecorder::switchesFor(size_t run,
                                                  const std::vector<std::string>& switches) const {
  std::vector<std::string> result = switches;
  int64_t number = serialFor(run);
  if (number < 0) return result;
  // For number 20000, "/s:*:49" becomes "/s:" + "20000" + ":49"; only the one character '*' at
  // index 3 is replaced.
  for (std::string& s : result)
    if (isHandOutSwitch(s)) s = s.substr(0, 3) + std::to_string(number) + s.substr(4);
  return result;
}

int64_t JobRecorder::serialFor(size_t run) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run < serials_.size() ? serials_[run] : -1;
}

bool JobRecorder::runStarting(size_t run, const std::string& port, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A number taken over was given to this reader before and stays as it is.
  if (serials_.empty() || takenOver_[run]) return true;
  if (store_->markSerialStarted(serials_[run], port, error)) return true;
  error = "the run database '" + path_ + "' cannot be written: " + error;
  failed_ = true;
  return false;
}

bool JobRecorder::runEnded(size_t run, RunRow row) {
  // serialFor locks mutex_ itself, so it has to be called before the lock below; the mutex is not
  // recursive.
  row.ledgerSerial = serialFor(run);
  std::lock_guard<std::mutex> lock(mutex_);
  // takenOver_ is empty when the job hands out no numbers, hence the bounds test.
  const bool takenOver = run < takenOver_.size() && takenOver_[run];
  return write(row, takenOver ? LedgerHold::TakenOver : LedgerHold::Reserved, run);
}

bool JobRecorder::runNotStarted(size_t run, RunRow row) {
  row.ledgerSerial = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  return write(row, LedgerHold::Reserved, run);
}

// Callers hold mutex_. A failure is remembered in failed_ as well as printed, so the job cannot
// later be closed as complete.
bool JobRecorder::write(const RunRow& row, LedgerHold hold, size_t run) {
  std::string error = "the database is not open";
  if (store_ && store_->recordRun(row, hold, error)) {
    noteKept(run, row);
    return true;
  }
  failed_ = true;
  std::fprintf(stderr, "readerflash: cannot write the run on %s to the run database '%s': %s\n",
               row.record.port.c_str(), path_.c_str(), error.c_str());
  return false;
}

// Runs under mutex_ and takes keptMutex_ inside it; keep that order. The index set is rebuilt from
// keptRows_ each time, so it also drops runs whose rows have since been sent.
void JobRecorder::noteKept(size_t run, const RunRow& row) {
  if (run != NO_RUN && store_->kept(row)) keptRows_[run] = row;
  // A write may have sent the rows kept before it.
  for (auto it = keptRows_.begin(); it != keptRows_.end();)
    it = store_->kept(it->second) ? std::next(it) : keptRows_.erase(it);
  std::lock_guard<std::mutex> lock(keptMutex_);
  notYetRecorded_.clear();
  for (const auto& kept : keptRows_) notYetRecorded_.insert(kept.first);
}

bool JobRecorder::notYetRecorded(size_t run) const {
  std::lock_guard<std::mutex> lock(keptMutex_);
  return notYetRecorded_.count(run) > 0;
}

// The line goes to message when one is given, otherwise to stderr; an earlier failure returns
// false without a new message.
bool JobRecorder::finish(std::string* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A job with a run unrecorded stays open: the next start settles its numbers as
  // those of a dead job.
  if (failed_) return false;
  std::string error;
  if (store_ && !store_->endJob(error)) {
    failed_ = true;
    const std::string line =
        "readerflash: cannot write the run database '" + path_ + "': " + error + "\n";
    if (message)
      *message = line;
    else
      std::fputs(line.c_str(), stderr);
  }
  // Ending the job may have sent waiting rows too, so the set is refreshed without adding one.
  if (store_) noteKept(NO_RUN, RunRow());
  return !failed_;
}
