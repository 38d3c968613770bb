// Where a job's numbers and runs are kept, and what the query commands read: the
// embedded SQLite database (sqlite_store.h) or a database server through ODBC
// (server_store.h). A job's recorder and the query commands see only this.
//
// A job: beginJob() (dead jobs settled, the job entered and known to be live),
// reserveSerials() once, numbersToReadBack() for its readers, then per run
// takeOverSerial() when its reader was read back, markSerialStarted() and
// recordRun(), and endJob(). One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/record/run_database.h"
#include "station/record/serial_ledger.h"

class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // How messages name the store: a path, or a connection string without its secrets.
  virtual const std::string& name() const = 0;

  // Settles the numbers of dead jobs, then enters job as live. False with error set.
  virtual bool beginJob(const JobInfo& job, const std::string& startTime, std::string& error) = 0;
  // count numbers of range for the job, lowest first, in one transaction; false
  // with a refusal (how many are left, or the store's error).
  virtual bool reserveSerials(const SerialRange& range, size_t count, std::vector<int64_t>& numbers,
                              std::string& refusal) = 0;
  // The identity the job files' ranges are bound to (databaseIdentity); "" when
  // it cannot be read.
  virtual std::string identity() = 0;
  // The number the reader at port@address must be read back for before its run
  // (serial_ledger.h), -1 for none. False with error set. On a server the last run
  // there is the last one of this bench (the job's host) on that port and address.
  virtual bool numberToReadBack(const std::string& port, const std::string& address,
                                int64_t& number, std::string& error) = 0;
  // numberToReadBack of each reader, in their order, asked at once (a server
  // answers all in one round trip). False with error set.
  struct ReaderPlace {
    std::string port, address;
  };
  virtual bool numbersToReadBack(const std::vector<ReaderPlace>& readers,
                                 std::vector<int64_t>& numbers, std::string& error) {
    numbers.assign(readers.size(), -1);
    for (size_t i = 0; i < readers.size(); ++i)
      if (!numberToReadBack(readers[i].port, readers[i].address, numbers[i], error)) return false;
    return true;
  }
  // The job takes over held in place of reserved (serial_ledger.h's takeOverSerial).
  virtual bool takeOverSerial(int64_t held, int64_t reserved, const std::string& port,
                              const std::string& address, bool& taken, std::string& error) = 0;
  // The run holding number starts on port; false when it must not start.
  virtual bool markSerialStarted(int64_t number, const std::string& port, std::string& error) = 0;
  // The run's row and its number's change (as hold says it holds it), both or neither.
  virtual bool recordRun(const RunRow& row, LedgerHold hold, std::string& error) = 0;
  // Settles the job's numbers still reserved and ends it.
  virtual bool endJob(std::string& error) = 0;
  // Whether a row recordRun() took is kept locally, not yet in the store (a server
  // away): sent when it answers again, at the latest at the next start.
  virtual bool pending() const { return false; }
  // Whether row, which recordRun() took in this job, is such a row: kept, not yet
  // in the store. Turns false once it has been sent.
  virtual bool kept(const RunRow& row) const {
    (void)row;
    return false;
  }

  // The query commands (serial_ledger.h, run_database.h). False / "" as there.
  virtual bool recoverDeadJobs(std::string& error) = 0;
  virtual bool serialsStatusText(std::string& text, std::string& error) = 0;
  virtual bool historyText(const std::string& key, const std::string& portKey, std::string& text,
                           std::string& error) = 0;
  virtual bool exportRuns(const std::string& path, const std::string& since, size_t& written,
                          std::string& error) = 0;
  // Whether a query met a damaged page of the store (Database::damaged): its
  // answer must not be shown.
  virtual bool damaged() const { return false; }
  // --import-history: a bench's embedded database's jobs, runs and used and void
  // numbers into this store, once (a second import adds nothing). A number the store
  // already has for another job is left out and named in report. False with error
  // set; only a server store imports.
  virtual bool importHistory(Database& bench, std::string& report, std::string& error) {
    (void)bench;
    (void)report;
    error = "only a server database imports a bench's history";
    return false;
  }
};

// Whether --db names a server ("odbc:" and a connection string) rather than a file.
bool isServerDatabase(const std::string& name);

// Opens the store --db names (a server when isServerDatabase, else a SQLite file at
// that path). A query creates nothing; a server's tables are never created here.
// Null with a one-line refusal that names it (a server without its secrets).
std::unique_ptr<RecordStore> openStore(const std::string& name, DatabaseUse use,
                                       std::string& refusal);

// --create-database: makes readerflash's tables on the server that connection (a
// --db "odbc:..." name) reaches, in one transaction. True with a line to print when
// they were made or are already there in this version; false with a refusal.
bool createServerDatabase(const std::string& name, std::string& message);
