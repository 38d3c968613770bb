/*
 * Keeps a job's serial numbers and runs behind one interface and picks the store by its name. A
 * name that starts with "odbc:" goes to the server functions with that prefix cut off; another
 * name is opened as an SQLite file. The SQLite class holds the connection, the job and its
 * session, and hands the work to free functions on that connection. It must be opened first, and
 * beginJob() must come before the calls that pass the job's id.
 */
#include "station/record/store.h"

#include "station/record/server_store.h"

namespace {

// The embedded database: the functions of serial_ledger.h and run_database.h on
// one SQLite connection, the job's liveness its lock on the file.
class SqliteStore : public RecordStore {
 public:
  bool open(const std::string& path, DatabaseUse use, std::string& refusal) {
    name_ = path;
    std::string error;
    if (db_.open(path, error, use)) return true;
    // The wait is divided as whole numbers, so 5500 ms would read as 5 s.
    if (error == "database is locked")
      error +=
          " (another program has held it for " + std::to_string(DATABASE_BUSY_MS / 1000) + " s)";
    refusal = "cannot use the run database '" + path + "': " + error;
    return false;
  }
  const std::string& name() const override { return name_; }
  bool beginJob(const JobInfo& job, const std::string& startTime, std::string& error) override {
    // Kept for the later calls, which pass its id or the whole job. Dead jobs are settled next,
    // and a failure there keeps the new job from being entered.
    job_ = job;
    return ::recoverDeadJobs(db_, error) && session_.begin(db_, job, startTime, error);
  }
  bool reserveSerials(const SerialRange& range, size_t count, std::vector<int64_t>& numbers,
                      std::string& refusal) override {
    // The leading :: picks the free function; without it the member of the same name would hide
    // it.
    return ::reserveSerials(db_, range, count, job_.id, numbers, refusal);
  }
  std::string identity() override { return ::databaseIdentity(db_); }
  bool numberToReadBack(const std::string& port, const std::string& address, int64_t& number,
                        std::string& error) override {
    return ::numberToReadBack(db_, port, address, number, error);
  }
  bool takeOverSerial(int64_t held, int64_t reserved, const std::string& port,
                      const std::string& address, bool& taken, std::string& error) override {
    return ::takeOverSerial(db_, held, reserved, job_.id, port, address, taken, error);
  }
  bool markSerialStarted(int64_t number, const std::string& port, std::string& error) override {
    return ::markSerialStarted(db_, number, job_.id, port, error);
  }
  bool recordRun(const RunRow& row, LedgerHold hold, std::string& error) override {
    return ::recordRun(db_, job_, row, error, hold);
  }
  bool endJob(std::string& error) override { return session_.end(db_, error); }
  bool recoverDeadJobs(std::string& error) override { return ::recoverDeadJobs(db_, error); }
  bool serialsStatusText(std::string& text, std::string&) override {
    // The result is true and the error stays untouched; a damaged page shows through damaged(), to
    // be asked once the text is built.
    text = ::serialsStatusText(db_);
    return true;
  }
  bool historyText(const std::string& key, const std::string& portKey, std::string& text,
                   std::string&) override {
    text = ::historyText(db_, key, portKey);
    return true;
  }
  bool exportRuns(const std::string& path, const std::string& since, size_t& written,
                  std::string& error) override {
    return ::exportRuns(db_, path, since, written, error);
  }
  bool damaged() const override { return db_.damaged(); }

 private:
  // Declared before session_ and so destroyed after it: the connection outlives the job's session.
  Database db_;
  std::string name_;
  JobInfo job_;
  JobSession session_;
};

}  // namespace

bool isServerDatabase(const std::string& name) {
  // A shorter name, even an empty one, just compares unequal; the match is case-sensitive.
  return name.compare(0, 5, "odbc:") == 0;
}

std::unique_ptr<RecordStore> openStore(const std::string& name, DatabaseUse use,
                                       std::string& refusal) {
  if (isServerDatabase(name)) return openServerStore(name.substr(5), refusal);
  auto store = std::make_unique<SqliteStore>();
  if (!store->open(name, use, refusal)) return nullptr;
  return store;
}

bool createServerDatabase(const std::string& name, std::string& message) {
  if (!isServerDatabase(name)) {
    message = "--create-database makes the tables of a server database: give --db odbc:...";
    return false;
  }
  return createServerTables(name.substr(5), message);
}
