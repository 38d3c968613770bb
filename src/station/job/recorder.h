// The database side of a job: where the database is, a number reserved for each
// run before anything runs, and a row per run as it ends.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "station/job/job_options.h"
#include "station/record/database.h"
#include "station/record/job_log.h"
#include "station/record/run_database.h"
#include "station/record/serial_ledger.h"
#include "station/record/store.h"

// Where the database is: --db (a file or "odbc:" and a server's connection
// string), else the default place; "" with a refusal.
std::string databasePath(const StationOptions& options, std::string& refusal);
// Opens it (a query never creates one); false with a one-line refusal naming it.
bool openDatabase(Database& db, const std::string& path, std::string& refusal,
                  DatabaseUse use = DatabaseUse::Job);

// The database side of one job. prepare() before any run: opens the database,
// settles the numbers of dead jobs, enters the job and reserves a number per run
// when the job hands them out. Then per run, from any thread: runStarting() just
// before it starts, runEnded() when it has ended.
class JobRecorder {
 public:
  // False with a refusal: the database cannot be opened or written, the range
  // belongs to another database (rangeDatabase: the identity the job file binds it
  // to, "" for none; pinned: the job file names the database, so the refusal points
  // at what its name reaches on this bench, not at --db), or it has too few
  // numbers left.
  bool prepare(const StationOptions& options, const JobInfo& job, const SerialRange& range,
               const std::string& rangeDatabase, size_t runs, std::string& refusal,
               bool pinned = false);
  // Run i's switches: its number in place of the '*' of /s:*:.
  std::vector<std::string> switchesFor(size_t run, const std::vector<std::string>& switches) const;
  // -1 when the job hands out no numbers.
  int64_t serialFor(size_t run) const;
  // A rerun keeps its reader's number: the number that the last run on run's
  // reader gave it when that run did not end ok (numberToReadBack); -1 when its
  // reader need not be read back first.
  int64_t numberToReadBack(size_t run) const;
  // The reader of run was read back holding heldText (the verify report's serial
  // number, "" when none was read). When the ledger handed it out to this reader
  // (takeOverSerial) the run writes it again in place of its reserved number, and
  // kept is true. False with error set when the database fails: the run must not
  // start then.
  bool keepHeldNumber(size_t run, const std::string& port, const std::string& address,
                      const std::string& heldText, bool& kept, std::string& error);
  // The row of the read back of a run's reader, with no ledger change.
  void readBackEnded(RunRow row);
  // False with error set when the number's start cannot be recorded: the run must
  // not start then.
  bool runStarting(size_t run, const std::string& port, std::string& error);
  // Writes the run's row with its ledger change; false when it could not be
  // written (reported on stderr and remembered). The number of a run not recorded
  // stays started in the ledger, so that it is never handed out again.
  bool runEnded(size_t run, RunRow row);
  // The row of a run that never started because of Ctrl+C, without a ledger
  // change: its number stays reserved until finish() releases it. False as above.
  bool runNotStarted(size_t run, RunRow row);
  // Whether run's row, written, waits in the bench's spool for a server that did
  // not answer: "not yet recorded" until it is sent (at the next row's end, at
  // finish(), at the latest at the next start). From any thread; it never waits
  // for the database.
  bool notYetRecorded(size_t run) const;
  // Ends the job in the database (a server's rows still kept are tried once more
  // first); true when every write of the job succeeded and no row is still kept.
  // A failure is reported on stderr, or put in message when one is given.
  bool finish(std::string* message = nullptr);

 private:
  static constexpr size_t NO_RUN = static_cast<size_t>(-1);
  // The row in the database; a failure is reported on stderr and remembered. With
  // mutex_ held.
  bool write(const RunRow& row, LedgerHold hold = LedgerHold::Reserved, size_t run = NO_RUN);
  // With mutex_ held: the runs whose rows the store still keeps, after a write.
  void noteKept(size_t run, const RunRow& row);

  std::unique_ptr<RecordStore> store_;
  std::string path_;  // as messages name it: a server without its secrets
  JobInfo job_;
  std::vector<int64_t> serials_;   // guarded by mutex_ once the runs start
  std::vector<int64_t> readBack_;  // per run: numberToReadBack
  std::vector<bool> takenOver_;    // per run: its number taken over; guarded by mutex_
  mutable std::mutex mutex_;
  bool failed_ = false;
  std::map<size_t, RunRow> keptRows_;  // guarded by mutex_
  std::set<size_t> notYetRecorded_;    // the same runs, guarded by keptMutex_ alone
  mutable std::mutex keptMutex_;
};
