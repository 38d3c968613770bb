#include "station/record/server_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "station/record/odbc_connection.h"
#include "station/record/record_os.h"
#include "station/report/summary.h"

namespace {

// The tables of database.cpp in PostgreSQL's types, and the schema version.
const char* const SERVER_TABLES[] = {
    "CREATE TABLE readerflash_schema (version INTEGER NOT NULL)",
    "CREATE TABLE database_identity (identity TEXT NOT NULL)",
    "CREATE TABLE jobs (id TEXT PRIMARY KEY, started TEXT NOT NULL, host TEXT NOT NULL, "
    "name TEXT NOT NULL, job_sha256 TEXT NOT NULL, ended INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE serial_ranges (first BIGINT NOT NULL, last BIGINT NOT NULL, "
    "PRIMARY KEY (first, last))",
    "CREATE TABLE serials (number BIGINT PRIMARY KEY, state TEXT NOT NULL CHECK (state IN "
    "('reserved', 'used', 'void')), started INTEGER NOT NULL DEFAULT 0, job_id TEXT NOT NULL "
    "REFERENCES jobs(id), port TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '', "
    "changed TEXT NOT NULL)",
    "CREATE TABLE runs (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, job_id TEXT NOT NULL "
    "REFERENCES jobs(id), start_time TEXT NOT NULL, port TEXT NOT NULL, tool TEXT NOT NULL, "
    "switches TEXT NOT NULL, end_kind TEXT NOT NULL, code BIGINT NOT NULL, result TEXT NOT NULL, "
    "message TEXT NOT NULL, serial_number TEXT NOT NULL, seconds DOUBLE PRECISION NOT NULL, "
    "os_file TEXT NOT NULL, os_sha256 TEXT NOT NULL, app_file TEXT NOT NULL, app_sha256 TEXT NOT "
    "NULL, full_file TEXT NOT NULL, full_sha256 TEXT NOT NULL, host TEXT NOT NULL, job_name TEXT "
    "NOT NULL, job_sha256 TEXT NOT NULL, transcript TEXT NOT NULL, before_serial BIGINT, "
    "before_reader_address BIGINT, before_host_address BIGINT, before_os_erases BIGINT, "
    "before_app_erases BIGINT, written_by TEXT NOT NULL, written_serial BIGINT, written_address "
    "BIGINT, os_erases BIGINT NOT NULL, app_erases BIGINT NOT NULL, ledger_serial BIGINT, address "
    "TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX runs_by_serial ON runs (serial_number, start_time)",
    "CREATE INDEX runs_by_port ON runs (port, start_time)",
    "CREATE INDEX runs_by_written_serial ON runs (written_serial)",
    "CREATE INDEX runs_by_before_serial ON runs (before_serial)",
    "CREATE INDEX runs_by_bus_reader ON runs (port, address, start_time)",
    "CREATE INDEX runs_by_start ON runs (start_time)",
    "CREATE INDEX serials_by_job ON serials (job_id, state)",
    "CREATE INDEX jobs_by_ended ON jobs (ended)",
};
const char* const OUR_SERVER_TABLES =
    "('readerflash_schema', 'database_identity', 'jobs', 'serial_ranges', 'serials', 'runs')";
constexpr int64_t OUR_SERVER_TABLE_COUNT = 6;

// The time of a change as the embedded database writes it.
const char* const NOW = "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

// The columns of runs after id, as the embedded database's insert names them.
const char* const RUN_COLUMNS =
    "job_id, start_time, port, tool, switches, end_kind, code, result, message, serial_number, "
    "seconds, os_file, os_sha256, app_file, app_sha256, full_file, full_sha256, host, job_name, "
    "job_sha256, transcript, before_serial, before_reader_address, before_host_address, "
    "before_os_erases, before_app_erases, written_by, written_serial, written_address, os_erases, "
    "app_erases, ledger_serial, address";
constexpr int RUN_COLUMN_COUNT = 33;
const char* const JOB_COLUMNS = "id, started, host, name, job_sha256, ended";
const char* const SERIAL_COLUMNS = "number, state, started, job_id, port, reason, changed";

enum class TablesState { Ours, None, Other };

// The connection string as readerflash connects with it: the PostgreSQL driver's
// server-side prepare costs a round trip or more per statement beyond its
// execution, so the driver is asked to send each statement with its values in one
// message instead (it quotes them itself). Appended, so that a value the
// connection string gives first wins.
std::string withOneTripStatements(const std::string& connectionString) {
  std::string text = connectionString;
  while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.pop_back();
  return text + ";UseServerSidePrepare=0";
}

// Which of our tables the connection's schema holds, and in which version.
bool readTables(OdbcConnection& db, TablesState& state, std::string& detail, OdbcError& error) {
  OdbcStatement count(db, std::string("SELECT count(*) FROM information_schema.tables WHERE "
                                      "table_schema = current_schema() AND table_name IN ") +
                              OUR_SERVER_TABLES);
  if (!count.execute() || !count.fetch()) {
    error = count.error();
    return false;
  }
  int64_t ours = count.integer(1).value_or(0);
  if (ours == 0) {
    state = TablesState::None;
    return true;
  }
  state = TablesState::Other;
  if (ours != OUR_SERVER_TABLE_COUNT) {
    detail = "it holds some of readerflash's tables but not all";
    return true;
  }
  OdbcStatement version(db, "SELECT version FROM readerflash_schema");
  if (!version.execute()) {
    error = version.error();
    return false;
  }
  int64_t v = version.fetch() ? version.integer(1).value_or(0) : 0;
  if (v != DATABASE_SCHEMA_VERSION) {
    detail = "its readerflash tables are of schema version " + std::to_string(v) +
             ", this readerflash knows " + std::to_string(DATABASE_SCHEMA_VERSION);
    return true;
  }
  state = TablesState::Ours;
  return true;
}

// Runs a prepared statement; false with error set to its failure.
bool run(OdbcStatement& statement, OdbcError& error) {
  if (statement.execute()) return true;
  error = statement.error();
  return false;
}

// A scratch embedded database beside nothing else, removed with the object: the
// server's rows for a query are read into it, so that its text is made by the
// same code as the embedded database's.
class ScratchDatabase {
 public:
  ~ScratchDatabase() {
    db_.reset();
    std::error_code ec;
    if (!path_.empty()) {
      std::filesystem::remove(std::filesystem::u8path(path_), ec);
      std::filesystem::remove(std::filesystem::u8path(path_ + "-journal"), ec);
    }
  }
  bool open(std::string& error) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) {
      error = "no folder for temporary files: " + ec.message();
      return false;
    }
    path_ = (folder / ("readerflash-query-" + randomHex(8) + ".db")).u8string();
    return db_->open(path_, error, DatabaseUse::Job);
  }
  Database& db() { return *db_; }

 private:
  std::unique_ptr<Database> db_ = std::make_unique<Database>();
  std::string path_;
};

class ServerStore : public RecordStore {
 public:
  bool open(const std::string& connectionString, std::string& refusal) {
    OdbcError error;
    if (!db_.connect(withOneTripStatements(connectionString), SERVER_LOGIN_SECONDS, error)) {
      refusal = "cannot use the run database server: " + error.message;
      return false;
    }
    name_ = db_.shownName();
    TablesState state;
    std::string detail;
    if (!readTables(db_, state, detail, error)) {
      refusal = "cannot use the run database " + name_ + ": " + error.message;
      return false;
    }
    if (state == TablesState::None)
      detail =
          "it holds no readerflash tables: whoever may create tables there runs "
          "readerflash --create-database --db odbc:... once";
    if (state != TablesState::Ours) {
      refusal = "cannot use the run database " + name_ + ": " + detail;
      return false;
    }
    return true;
  }
  const std::string& name() const override { return name_; }

  bool beginJob(const JobInfo& job, const std::string& startTime, std::string& error) override {
    if (!recoverDeadJobs(error)) return false;
    job_ = job;
    bool got = false;
    OdbcError failure;
    if (!tryLock(jobAdvisoryKey(job.id), got, failure)) return fail(failure, error);
    if (!got) {
      error = "the job id " + job.id + " is in use";
      return false;
    }
    OdbcStatement insert(db_,
                         "INSERT INTO jobs (id, started, host, name, job_sha256) VALUES "
                         "(?, ?, ?, ?, ?)");
    insert.bind(1, job.id).bind(2, startTime).bind(3, job.host).bind(4, job.name);
    insert.bind(5, job.sha256);
    if (!run(insert, failure)) {
      unlock(jobAdvisoryKey(job.id));
      return fail(failure, error);
    }
    begun_ = true;
    return true;
  }

  bool reserveSerials(const SerialRange& range, size_t count, std::vector<int64_t>& numbers,
                      std::string& refusal) override {
    numbers.clear();
    OdbcError failure;
    if (!db_.begin(failure)) return fail(failure, refusal);
    bool done = reserveInTransaction(range, count, numbers, refusal, failure);
    if (done && db_.commit(failure)) return true;
    OdbcError ignored;
    if (db_.inTransaction()) db_.rollback(ignored);
    numbers.clear();
    if (failure) fail(failure, refusal);
    return false;
  }

  bool markSerialStarted(int64_t number, const std::string& port, std::string& error) override {
    OdbcStatement& start =
        prepared(markStarted_, std::string("UPDATE serials SET started = 1, port = ?, changed = ") +
                                   NOW + " WHERE number = ? AND state = 'reserved' AND job_id = ?");
    start.bind(1, port).bind(2, number).bind(3, job_.id);
    OdbcError failure;
    if (!run(start, failure)) return fail(failure, error);
    if (start.rowsAffected() != 1) {
      error = "serial number " + std::to_string(number) + " is not reserved by this job";
      return false;
    }
    return true;
  }

  bool recordRun(const RunRow& row, std::string& error) override {
    OdbcError failure;
    if (!db_.begin(failure)) return fail(failure, error);
    bool done =
        insertRun(row, failure) &&
        (row.ledgerSerial < 0 ||
         applyOutcome(row.ledgerSerial, serialOutcomeOf(row.record, row.reader.systemAreaWritten),
                      failure, error)) &&
        db_.commit(failure);
    if (done) return true;
    OdbcError ignored;
    if (db_.inTransaction()) db_.rollback(ignored);
    if (failure) fail(failure, error);
    return false;
  }

  bool endJob(std::string& error) override {
    if (!begun_) return true;
    OdbcError failure;
    if (!settle(job_.id, failure)) return fail(failure, error);
    begun_ = false;
    unlock(jobAdvisoryKey(job_.id));
    return true;
  }

  bool recoverDeadJobs(std::string& error) override {
    std::vector<std::string> open;
    OdbcError failure;
    {
      OdbcStatement jobs(db_, "SELECT id FROM jobs WHERE ended = 0");
      if (!run(jobs, failure)) return fail(failure, error);
      while (jobs.fetch()) open.push_back(jobs.text(1).value_or(""));
      if (jobs.error()) return fail(jobs.error(), error);
    }
    for (const std::string& id : open) {
      if (begun_ && id == job_.id) continue;
      bool got = false;
      if (!tryLock(jobAdvisoryKey(id), got, failure)) return fail(failure, error);
      if (!got) continue;  // alive: its own connection holds its lock
      bool settled = settle(id, failure);
      unlock(jobAdvisoryKey(id));
      if (!settled) return fail(failure, error);
    }
    return true;
  }

  bool serialsStatusText(std::string& text, std::string& error) override {
    ScratchDatabase scratch;
    if (!scratch.open(error)) return false;
    if (!copyRows("jobs", JOB_COLUMNS, 6, "", {}, scratch.db(), error) ||
        !copyRows("serial_ranges", "first, last", 2, "", {}, scratch.db(), error) ||
        !copyRows("serials", SERIAL_COLUMNS, 7, "", {}, scratch.db(), error))
      return false;
    text = ::serialsStatusText(scratch.db());
    return true;
  }

  bool historyText(const std::string& key, std::string& text, std::string& error) override {
    // The server picks every run the key may name; the embedded code keeps the
    // ones it does name and writes them out.
    std::string number = key;
    bool digits = !key.empty() && key.size() < 12 &&
                  key.find_first_not_of("-0123456789", key[0] == '-' ? 1 : 0) == std::string::npos;
    if (!digits) number = "-1";
    size_t at = key.rfind('@');
    std::string port = at == std::string::npos ? key : key.substr(0, at);
    const char* where =
        " WHERE serial_number = ? OR written_serial = CAST(? AS BIGINT) OR before_serial = "
        "CAST(? AS BIGINT) OR port = ? OR port = ?";
    std::vector<std::string> params = {key, number, number, key, port};
    ScratchDatabase scratch;
    if (!scratch.open(error)) return false;
    if (!copyRows("jobs", JOB_COLUMNS, 6,
                  std::string(" WHERE id IN (SELECT job_id FROM runs") + where + ")", params,
                  scratch.db(), error) ||
        !copyRows("runs", RUN_COLUMNS, RUN_COLUMN_COUNT, where + std::string(" ORDER BY id"),
                  params, scratch.db(), error))
      return false;
    text = ::historyText(scratch.db(), key);
    return true;
  }

  bool exportRuns(const std::string& path, const std::string& since, std::string& error) override {
    const char* where = " WHERE start_time >= ?";
    ScratchDatabase scratch;
    if (!scratch.open(error)) return false;
    if (!copyRows("jobs", JOB_COLUMNS, 6,
                  std::string(" WHERE id IN (SELECT job_id FROM runs") + where + ")", {since},
                  scratch.db(), error) ||
        !copyRows("runs", RUN_COLUMNS, RUN_COLUMN_COUNT, where + std::string(" ORDER BY id"),
                  {since}, scratch.db(), error))
      return false;
    return ::exportRuns(scratch.db(), path, since, error);
  }

 private:
  // error from an ODBC failure, naming the server; false.
  bool fail(const OdbcError& failure, std::string& error) {
    error = failure.message;
    return false;
  }

  bool tryLock(int64_t key, bool& got, OdbcError& error) {
    OdbcStatement lock(db_, "SELECT CASE WHEN pg_try_advisory_lock(?) THEN 1 ELSE 0 END");
    lock.bind(1, key);
    if (!lock.execute() || !lock.fetch()) {
      error = lock.error();
      if (!error) error = {OdbcFailure::Failed, "", "the advisory lock gave no answer"};
      return false;
    }
    got = lock.integer(1).value_or(0) == 1;
    return true;
  }
  void unlock(int64_t key) {
    OdbcStatement unlock(db_, "SELECT pg_advisory_unlock(?)");
    unlock.bind(1, key).execute();
  }

  // A job's numbers still reserved settled (void "interrupted" when started, else
  // released) and the job marked ended, in one transaction.
  bool settle(const std::string& jobId, OdbcError& error) {
    if (!db_.begin(error)) return false;
    OdbcStatement voidStarted(
        db_, std::string("UPDATE serials SET state = 'void', reason = 'interrupted', changed = ") +
                 NOW + " WHERE job_id = ? AND state = 'reserved' AND started = 1");
    OdbcStatement release(db_, "DELETE FROM serials WHERE job_id = ? AND state = 'reserved'");
    OdbcStatement end(db_, "UPDATE jobs SET ended = 1 WHERE id = ?");
    voidStarted.bind(1, jobId);
    release.bind(1, jobId);
    end.bind(1, jobId);
    if (run(voidStarted, error) && run(release, error) && run(end, error) && db_.commit(error))
      return true;
    OdbcError ignored;
    if (db_.inTransaction()) db_.rollback(ignored);
    return false;
  }

  bool reserveInTransaction(const SerialRange& range, size_t count, std::vector<int64_t>& numbers,
                            std::string& refusal, OdbcError& failure) {
    // Other benches' reservations and number changes wait for this one; reads go on.
    if (!db_.execute("LOCK TABLE serials IN EXCLUSIVE MODE", failure)) return false;
    OdbcStatement known(db_,
                        "INSERT INTO serial_ranges (first, last) VALUES (?, ?) ON CONFLICT DO "
                        "NOTHING");
    known.bind(1, range.first).bind(2, range.last);
    if (!run(known, failure)) return false;
    // The free stretches of the range, lowest first: after each taken number (and
    // the one before the range) up to the next taken one.
    OdbcStatement gaps(db_,
                       "SELECT number + 1, next - 1 FROM (SELECT number, LEAD(number, 1, "
                       "CAST(? AS BIGINT) + 1) OVER (ORDER BY number) AS next FROM (SELECT "
                       "CAST(? AS BIGINT) - 1 AS number UNION ALL SELECT number FROM serials "
                       "WHERE number BETWEEN ? AND ?) AS taken) AS g WHERE next > number + 1 "
                       "ORDER BY number");
    gaps.bind(1, range.last).bind(2, range.first).bind(3, range.first).bind(4, range.last);
    if (!run(gaps, failure)) return false;
    int64_t left = 0;
    while (gaps.fetch()) {
      int64_t from = gaps.integer(1).value_or(0), to = gaps.integer(2).value_or(-1);
      left += to - from + 1;
      for (int64_t n = from; n <= to && numbers.size() < count; ++n) numbers.push_back(n);
    }
    if (gaps.error()) {
      failure = gaps.error();
      return false;
    }
    if (numbers.size() < count) {
      refusal = "the serial range " + range.text() + " has " + std::to_string(left) +
                (left == 1 ? " number" : " numbers") + " left; the job needs " +
                std::to_string(count);
      return false;
    }
    std::string list;
    for (int64_t n : numbers) list += (list.empty() ? "" : ",") + std::to_string(n);
    OdbcStatement reserve(db_, std::string("INSERT INTO serials (number, state, job_id, changed) "
                                           "SELECT n, 'reserved', ?, ") +
                                   NOW + " FROM unnest(string_to_array(?, ',')::bigint[]) AS n");
    reserve.bind(1, job_.id).bind(2, list);
    return run(reserve, failure);
  }

  bool insertRun(const RunRow& row, OdbcError& failure) {
    const RunRecord& r = row.record;
    const ReaderReport& p = row.reader;
    const WrittenArea written = writtenAreaOf(row);
    std::string values;
    for (int i = 1; i <= RUN_COLUMN_COUNT; ++i) {
      // Numbers that may be NULL cross as text, cast by the server.
      bool nullable = (i >= 22 && i <= 26) || i == 28 || i == 29 || i == 32;
      const char* value = i == 11    ? "CAST(? AS DOUBLE PRECISION)"
                          : nullable ? "CAST(? AS BIGINT)"
                                     : "?";
      values += std::string(i == 1 ? "" : ", ") + value;
    }
    OdbcStatement insert(
        db_, std::string("INSERT INTO runs (") + RUN_COLUMNS + ") VALUES (" + values + ")");
    auto optional = [&](int index, int64_t value) {
      if (value < 0)
        insert.bindNull(index);
      else
        insert.bind(index, std::to_string(value));
    };
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.17g", r.seconds);
    insert.bind(1, job_.id).bind(2, r.startTime).bind(3, r.port).bind(4, row.tool);
    insert.bind(5, row.switches).bind(6, std::string(endKindText(r.end))).bind(7, int64_t{r.code});
    insert.bind(8, resultText(r)).bind(9, r.message).bind(10, r.serialNumber);
    insert.bind(11, std::string(seconds));
    for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
      insert.bind(12 + 2 * slot, row.files[slot].path).bind(13 + 2 * slot, row.files[slot].sha256);
    insert.bind(18, job_.host).bind(19, job_.name).bind(20, job_.sha256).bind(21, row.transcript);
    if (p.serialNumber.empty())
      insert.bindNull(22);
    else
      insert.bind(22, std::to_string(std::strtoll(p.serialNumber.c_str(), nullptr, 10)));
    optional(23, p.readerAddress);
    optional(24, p.hostAddress);
    optional(25, p.osEraseCounter);
    optional(26, p.appEraseCounter);
    insert.bind(27, written.by);
    if (written.by.empty()) {
      insert.bindNull(28).bindNull(29);
    } else {
      insert.bind(28, std::to_string(written.serial)).bind(29, std::to_string(written.address));
    }
    insert.bind(30, int64_t{p.osErases}).bind(31, int64_t{p.appErases});
    optional(32, row.ledgerSerial);
    insert.bind(33, r.address);
    return run(insert, failure);
  }

  bool applyOutcome(int64_t number, const SerialOutcome& outcome, OdbcError& failure,
                    std::string& error) {
    bool released = outcome.end == SerialEnd::Released;
    OdbcStatement& change =
        released ? prepared(release_,
                            "DELETE FROM serials WHERE number = ? AND state = 'reserved' AND "
                            "job_id = ?")
                 : prepared(settleNumber_,
                            std::string("UPDATE serials SET state = ?, changed = ") + NOW +
                                ", reason = ? WHERE number = ? AND state = 'reserved' AND "
                                "job_id = ?");
    int i = 1;
    if (!released) {
      change.bind(i++, std::string(outcome.end == SerialEnd::Used ? "used" : "void"));
      change.bind(i++, outcome.reason);
    }
    change.bind(i, number).bind(i + 1, job_.id);
    if (!run(change, failure)) return false;
    if (change.rowsAffected() != 1) {
      error = "serial number " + std::to_string(number) + " is not reserved by this job";
      return false;
    }
    return true;
  }

  // Reads table's columns (count of them) where where (with its text parameters)
  // into the scratch database's table of that name.
  bool copyRows(const char* table, const char* columns, int count, const std::string& where,
                const std::vector<std::string>& params, Database& scratch, std::string& error) {
    OdbcStatement read(db_, std::string("SELECT ") + columns + " FROM " + table + where);
    for (size_t i = 0; i < params.size(); ++i) read.bind(static_cast<int>(i + 1), params[i]);
    OdbcError failure;
    if (!run(read, failure)) return fail(failure, error);
    std::string values;
    for (int i = 1; i <= count; ++i) values += (i == 1 ? "?" : ", ?") + std::to_string(i);
    std::string insert =
        std::string("INSERT INTO ") + table + " (" + columns + ") VALUES (" + values + ")";
    Transaction transaction(scratch);
    Statement write(scratch, insert.c_str());
    while (read.fetch()) {
      for (int i = 1; i <= count; ++i) {
        std::optional<std::string> value = read.text(i);
        if (value)
          write.bind(i, *value);
        else
          write.bindNull(i);
      }
      if (!write.run()) {
        error = scratch.lastError();
        return false;
      }
      write.reset();
    }
    if (read.error()) return fail(read.error(), error);
    if (!transaction.commit()) {
      error = scratch.lastError();
      return false;
    }
    return true;
  }

  // A statement of every run, prepared once on first use: preparing costs round
  // trips of its own.
  OdbcStatement& prepared(std::unique_ptr<OdbcStatement>& statement, const std::string& sql) {
    if (!statement || !statement->ok()) statement = std::make_unique<OdbcStatement>(db_, sql);
    return *statement;
  }

  OdbcConnection db_;
  std::string name_;
  JobInfo job_;
  bool begun_ = false;
  std::unique_ptr<OdbcStatement> markStarted_, insertRun_, settleNumber_, release_;
};

}  // namespace

int64_t jobAdvisoryKey(const std::string& jobId) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : jobId) hash = (hash ^ c) * 1099511628211ull;
  return static_cast<int64_t>(hash);
}

std::unique_ptr<RecordStore> openServerStore(const std::string& connectionString,
                                             std::string& refusal) {
  auto store = std::make_unique<ServerStore>();
  if (!store->open(connectionString, refusal)) return nullptr;
  return store;
}

bool createServerTables(const std::string& connectionString, std::string& message) {
  OdbcConnection db;
  OdbcError error;
  if (!db.connect(connectionString, SERVER_LOGIN_SECONDS, error)) {
    message = "cannot use the run database server: " + error.message;
    return false;
  }
  const std::string prefix = "cannot create the run database " + db.shownName() + ": ";
  TablesState state;
  std::string detail;
  if (!readTables(db, state, detail, error)) {
    message = prefix + error.message;
    return false;
  }
  if (state == TablesState::Ours) {
    message = "The run database " + db.shownName() + " already holds readerflash's tables.";
    return true;
  }
  if (state == TablesState::Other) {
    message = prefix + detail;
    return false;
  }
  bool made = db.begin(error);
  for (const char* sql : SERVER_TABLES)
    if (made) made = db.execute(sql, error);
  if (made)
    made = db.execute("INSERT INTO readerflash_schema (version) VALUES (" +
                          std::to_string(DATABASE_SCHEMA_VERSION) + ")",
                      error) &&
           db.execute(
               "INSERT INTO database_identity (identity) VALUES (replace("
               "CAST(gen_random_uuid() AS TEXT), '-', ''))",
               error) &&
           db.commit(error);
  if (!made) {
    OdbcError ignored;
    if (db.inTransaction()) db.rollback(ignored);
    message = prefix + (error.sqlState == "42501"
                            ? "this role may not create tables there (" + error.message +
                                  "): have the database's owner run --create-database"
                            : error.message);
    return false;
  }
  message = "Created readerflash's tables (schema version " +
            std::to_string(DATABASE_SCHEMA_VERSION) + ") in " + db.shownName() + ".";
  return true;
}
