#include "station/record/server_store.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include "station/os/interrupt.h"
#include "station/os/record_os.h"
#include "station/record/connection_string.h"
#include "station/record/odbc_connection.h"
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
    "switches TEXT NOT NULL, end_kind TEXT NOT NULL, code BIGINT, result TEXT NOT NULL, "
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

// The server's side of the link limits, for the session: the server knows no
// client option for them. One statement each: a server that refuses one (one on a
// system without tcp_user_timeout) keeps the others.
std::vector<std::string> serverLinkSettings() {
  return {"SET tcp_keepalives_idle = " + std::to_string(SERVER_KEEPALIVE_IDLE_SECONDS),
          "SET tcp_keepalives_interval = " + std::to_string(SERVER_KEEPALIVE_INTERVAL_SECONDS),
          "SET tcp_keepalives_count = " + std::to_string(SERVER_KEEPALIVE_PROBES),
          "SET tcp_user_timeout = " + std::to_string(SERVER_LINK_SECONDS * 1000)};
}

// Connects as serverConnectionString says, with the link limits on both sides; a
// failure's message names the connection as the user wrote it. A setting the
// server refuses is done without: only a lost connection fails here.
bool connectToServer(OdbcConnection& db, const std::string& connection, OdbcError& error) {
  const std::string full = serverConnectionString(connection);
  if (!db.connect(full, SERVER_LOGIN_SECONDS, error)) {
    const std::string shownFull = showConnectionString(full);
    const size_t at = error.message.find(shownFull);
    if (at != std::string::npos)
      error.message.replace(at, shownFull.size(), showConnectionString(connection));
    return false;
  }
  for (const std::string& setting : serverLinkSettings()) {
    if (db.execute(setting, error) || !error.lost()) continue;
    db.disconnect();
    return false;
  }
  error = OdbcError{};
  return true;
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

// A run's values for the runs table, in RUN_COLUMNS' order; nullopt for NULL.
using RunValues = std::vector<std::optional<std::string>>;

// Values as one text: each "N" (NULL) or "T<length>:<text>", for the spool.
std::string encodeValues(const RunValues& values) {
  std::string text;
  for (const auto& v : values) text += v ? "T" + std::to_string(v->size()) + ":" + *v : "N";
  return text;
}
bool decodeValues(const std::string& text, RunValues& values) {
  values.clear();
  for (size_t i = 0; i < text.size();) {
    if (text[i] == 'N') {
      values.emplace_back();
      ++i;
      continue;
    }
    size_t colon = text.find(':', i);
    if (text[i] != 'T' || colon == std::string::npos) return false;
    size_t length = std::strtoull(text.c_str() + i + 1, nullptr, 10);
    if (colon + 1 + length > text.size()) return false;
    values.emplace_back(text.substr(colon + 1, length));
    i = colon + 1 + length;
  }
  return values.size() == RUN_COLUMN_COUNT;
}

RunValues runValues(const JobInfo& job, const RunRow& row) {
  const RunRecord& r = row.record;
  const ReaderReport& p = row.reader;
  const WrittenArea written = writtenAreaOf(row);
  auto optional = [](int64_t value) -> std::optional<std::string> {
    if (value < 0) return std::nullopt;
    return std::to_string(value);
  };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.17g", r.seconds);
  // Only a run that exited has an exit code, as in the embedded database.
  std::optional<std::string> code;
  if (r.end == RunRecord::End::Exited) code = std::to_string(r.code);
  RunValues v = {job.id,         r.startTime,         r.port,
                 row.tool,       row.switches,        std::string(endKindText(r.end)),
                 code,           resultText(r),       r.message,
                 r.serialNumber, std::string(seconds)};
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    v.push_back(row.files[slot].path);
    v.push_back(row.files[slot].sha256);
  }
  v.insert(v.end(), {job.host, job.name, job.sha256, row.transcript});
  if (p.serialNumber.empty())
    v.emplace_back();
  else
    v.push_back(std::to_string(std::strtoll(p.serialNumber.c_str(), nullptr, 10)));
  v.insert(v.end(), {optional(p.readerAddress), optional(p.hostAddress), optional(p.osEraseCounter),
                     optional(p.appEraseCounter), written.by});
  if (written.by.empty()) {
    v.emplace_back();
    v.emplace_back();
  } else {
    v.push_back(std::to_string(written.serial));
    v.push_back(std::to_string(written.address));
  }
  v.insert(v.end(), {std::to_string(p.osErases), std::to_string(p.appErases),
                     optional(row.ledgerSerial), r.address});
  return v;
}

// A row that could not be sent: its values, its number's change, the job. A number
// taken over (takenOver) becomes used when outcome says Used (the system area was
// written again) and keeps its state otherwise.
struct SpooledRun {
  int64_t id = 0;
  std::string jobId;
  RunValues values;
  int64_t serial = -1;
  SerialOutcome outcome;
  bool takenOver = false;
};

// What tells one run of a job from another: its start, port, address and switches
// (a reader's read back and its run may start in one second), as the server's
// check for a row it already has.
std::string runKey(const std::string& startTime, const std::string& port,
                   const std::string& address, const std::string& switches) {
  return startTime + '\n' + port + '\n' + address + '\n' + switches;
}
std::string runKey(const SpooledRun& run) {
  return runKey(run.values[1].value_or(""), run.values[2].value_or(""), run.values[32].value_or(""),
                run.values[4].value_or(""));
}

const char* outcomeText(SerialEnd end) {
  return end == SerialEnd::Used ? "used" : end == SerialEnd::Void ? "void" : "released";
}

// A spooled run's change as the spool's outcome column keeps it.
std::string spooledOutcomeText(const SpooledRun& run) {
  if (run.takenOver) return run.outcome.end == SerialEnd::Used ? "kept, written" : "kept";
  return outcomeText(run.outcome.end);
}
void readSpooledOutcome(const std::string& text, SpooledRun& run) {
  run.takenOver = text == "kept, written" || text == "kept";
  run.outcome.end = text == "used" || text == "kept, written" ? SerialEnd::Used
                    : text == "void" || text == "kept"        ? SerialEnd::Void
                                                              : SerialEnd::Released;
}

// The bench's spool: an embedded database beside the default one, whose
// server_spool table keeps the rows a server did not take, by the server's
// identity, until they are sent.
class Spool {
 public:
  static std::string path() {
    std::string local = defaultDatabasePath();
    if (local.empty()) return "";
    return (std::filesystem::u8path(local).parent_path() / "server-spool.db").u8string();
  }
  bool open(std::string& error) {
    if (db_.handle()) return true;
    std::string at = path();
    if (at.empty()) {
      error = "no place for the bench's spool (the user's data folder is unknown)";
      return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::u8path(at).parent_path(), ec);
    if (!db_.open(at, error, DatabaseUse::Job) ||
        !db_.exec("CREATE TABLE IF NOT EXISTS server_spool (id INTEGER PRIMARY KEY, server TEXT "
                  "NOT NULL, job_id TEXT NOT NULL, run_values TEXT NOT NULL, serial INTEGER, "
                  "outcome TEXT NOT NULL, reason TEXT NOT NULL)",
                  error)) {
      error = "the bench's spool '" + at + "': " + error;
      return false;
    }
    return true;
  }
  bool keep(const std::string& server, const SpooledRun& run, std::string& error) {
    if (!open(error)) return false;
    Statement insert(db_,
                     "INSERT INTO server_spool (server, job_id, run_values, serial, outcome, "
                     "reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, server).bind(2, run.jobId).bind(3, encodeValues(run.values));
    if (run.serial < 0)
      insert.bindNull(4);
    else
      insert.bind(4, run.serial);
    insert.bind(5, spooledOutcomeText(run)).bind(6, run.outcome.reason);
    if (insert.run()) return true;
    error = db_.lastError();
    return false;
  }
  // The rows kept for server, oldest first; false with error set.
  bool rowsFor(const std::string& server, std::vector<SpooledRun>& runs, std::string& error) {
    runs.clear();
    if (!std::filesystem::exists(std::filesystem::u8path(path()))) return true;
    if (!open(error)) return false;
    Statement rows(db_,
                   "SELECT id, job_id, run_values, serial, outcome, reason FROM server_spool "
                   "WHERE server = ?1 ORDER BY id");
    rows.bind(1, server);
    while (rows.step()) {
      SpooledRun run;
      run.id = rows.integer(0);
      run.jobId = rows.text(1);
      if (!decodeValues(rows.text(2), run.values)) continue;
      run.serial = rows.isNull(3) ? -1 : rows.integer(3);
      readSpooledOutcome(rows.text(4), run);
      run.outcome.reason = rows.text(5);
      runs.push_back(run);
    }
    if (rows.done()) return true;
    error = db_.lastError();
    return false;
  }
  bool remove(int64_t id, std::string& error) {
    Statement drop(db_, "DELETE FROM server_spool WHERE id = ?1");
    if (drop.bind(1, id).run()) return true;
    error = db_.lastError();
    return false;
  }

 private:
  Database db_;
};

class ServerStore : public RecordStore {
 public:
  bool open(const std::string& connectionString, std::string& refusal) {
    OdbcError error;
    connection_ = connectionString;
    if (!connectToServer(db_, connection_, error)) {
      refusal = "cannot use the run database server: " + error.message;
      return false;
    }
    name_ = showConnectionString(connectionString);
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
    OdbcStatement identity(db_, "SELECT identity FROM database_identity");
    if (!identity.execute() || !identity.fetch() || !identity.text(1)) {
      refusal = "cannot use the run database " + name_ + ": it holds no identity";
      return false;
    }
    identity_ = *identity.text(1);
    return true;
  }

  bool pending() const override { return !kept_.empty(); }
  bool kept(const RunRow& row) const override {
    return kept_.count(
               runKey(row.record.startTime, row.record.port, row.record.address, row.switches)) > 0;
  }
  const std::string& name() const override { return name_; }

  bool beginJob(const JobInfo& job, const std::string& startTime, std::string& error) override {
    // What an earlier job on this bench could not send goes first.
    if (!sendSpool(error) || !recoverDeadJobs(error)) return false;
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

  std::string identity() override { return identity_; }

  bool numberToReadBack(const std::string& port, const std::string& address, int64_t& number,
                        std::string& error) override {
    std::vector<int64_t> numbers;
    if (!numbersToReadBack({{port, address}}, numbers, error)) return false;
    number = numbers[0];
    return true;
  }

  // The rules of the embedded ledger's numberToReadBack, with "the last run on
  // port@address" that of this bench: port names repeat on every bench. Every
  // reader in one statement.
  bool numbersToReadBack(const std::vector<ReaderPlace>& readers, std::vector<int64_t>& numbers,
                         std::string& error) override {
    numbers.assign(readers.size(), -1);
    if (readers.empty()) return true;
    // The spool is sent before this by beginJob; a row left in it may be a
    // reader's last run, unknown to the server.
    if (spoolLeft_) {
      error =
          "runs of an earlier job wait in the bench's spool and the server did not take "
          "them: run the job again once the server answers";
      return false;
    }
    std::string places;
    for (size_t i = 0; i < readers.size(); ++i)
      places += (i == 0 ? "(" : ", (") + std::to_string(i) + ", CAST(? AS TEXT), CAST(? AS TEXT))";
    OdbcStatement last(db_, lastRunsSql(places));
    int p = 1;
    for (const ReaderPlace& reader : readers) {
      last.bind(p, reader.port).bind(p + 1, reader.address);
      p += 2;
    }
    last.bind(p, job_.host);
    OdbcError failure;
    if (!run(last, failure)) return fail(failure, error);
    while (last.fetch()) {
      int64_t i = last.integer(1).value_or(-1);
      if (i >= 0 && static_cast<size_t>(i) < readers.size())
        numbers[i] = last.integer(2).value_or(-1);
    }
    if (last.error()) return fail(last.error(), error);
    return true;
  }

  // The embedded ledger's takeOverSerial, held found among this bench's runs on
  // port@address. One statement changes both rows; a reserved number no longer
  // this job's (settled by another start while the connection was gone) rolls
  // both back. A lost connection is tried once again on a new one.
  bool takeOverSerial(int64_t held, int64_t reserved, const std::string& port,
                      const std::string& address, bool& taken, std::string& error) override {
    taken = false;
    OdbcError failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      failure = {};
      if (tryTakeOver(held, reserved, port, address, taken, failure, error)) return true;
      if (!failure) return false;
      OdbcError ignored;
      if (db_.inTransaction()) db_.rollback(ignored);
      if (!failure.lost() || attempt == 1 || !reconnect(failure)) break;
    }
    return fail(failure, error);
  }

  bool markSerialStarted(int64_t number, const std::string& port, std::string& error) override {
    OdbcStatement& start =
        prepared(markStarted_, std::string("UPDATE serials SET started = 1, port = ?, changed = ") +
                                   NOW + " WHERE number = ? AND state = 'reserved' AND job_id = ?");
    start.bind(1, port).bind(2, number).bind(3, job_.id);
    OdbcError failure;
    if (!run(start, failure)) {
      // Lost: a run starts only once the server knows its number started.
      if (!failure.lost() || !reconnect(failure)) return fail(failure, error);
      OdbcStatement& again = prepared(markStarted_, markStarted_sql());
      again.bind(1, port).bind(2, number).bind(3, job_.id);
      if (!run(again, failure)) return fail(failure, error);
      return checkOne(again, number, error);
    }
    if (start.rowsAffected() != 1) {
      error = "serial number " + std::to_string(number) + " is not reserved by this job";
      return false;
    }
    return true;
  }

  bool recordRun(const RunRow& row, LedgerHold hold, std::string& error) override {
    SpooledRun run;
    run.jobId = job_.id;
    run.values = runValues(job_, row);
    run.serial = row.ledgerSerial;
    run.takenOver = run.serial >= 0 && hold == LedgerHold::TakenOver;
    if (run.takenOver)
      run.outcome.end = row.reader.systemAreaWritten ? SerialEnd::Used : SerialEnd::Void;
    else if (run.serial >= 0)
      run.outcome = serialOutcomeOf(row.record, row.reader.systemAreaWritten);
    OdbcError failure;
    if (kept_.empty() && send(run, failure, error)) return true;
    if (kept_.empty() && !failure.lost()) {
      if (failure) fail(failure, error);
      return false;
    }
    if (failure.lost()) linkLost_ = true;
    // The server is away: the row waits in the bench's spool, behind any before it.
    if (!spool_.keep(identity_, run, error)) return false;
    kept_.insert(runKey(run));
    // The kept rows on the connection while it holds (a new one would let the job's
    // lock go for a moment), on a new one once it was lost.
    OdbcError ignored;
    if (!linkLost_ || reconnect(ignored)) sendSpool(error);
    return true;
  }

  bool endJob(std::string& error) override {
    if (!begun_) return true;
    OdbcError failure;
    if (!kept_.empty()) {
      if ((linkLost_ && !reconnect(failure, true)) || !sendSpool(error) || !kept_.empty()) {
        error = !kept_.empty() && error.empty()
                    ? std::to_string(kept_.size()) + " run" + (kept_.size() == 1 ? "" : "s") +
                          " not yet recorded: kept in the bench's spool, sent at the next start"
                    : error;
        return false;
      }
    }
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

  bool historyText(const std::string& key, const std::string& portKey, std::string& text,
                   std::string& error) override {
    // The server picks every run the key may name; the embedded code keeps the
    // ones it does name and writes them out.
    std::string number = key;
    bool digits = !key.empty() && key.size() < 12 &&
                  key.find_first_not_of("-0123456789", key[0] == '-' ? 1 : 0) == std::string::npos;
    if (!digits) number = "-1";
    size_t at = portKey.rfind('@');
    std::string port = at == std::string::npos ? portKey : portKey.substr(0, at);
    const char* where =
        " WHERE serial_number = ? OR written_serial = CAST(? AS BIGINT) OR before_serial = "
        "CAST(? AS BIGINT) OR port = ? OR port = ?";
    std::vector<std::string> params = {key, number, number, portKey, port};
    ScratchDatabase scratch;
    if (!scratch.open(error)) return false;
    if (!copyRows("jobs", JOB_COLUMNS, 6,
                  std::string(" WHERE id IN (SELECT job_id FROM runs") + where + ")", params,
                  scratch.db(), error) ||
        !copyRows("runs", RUN_COLUMNS, RUN_COLUMN_COUNT, where + std::string(" ORDER BY id"),
                  params, scratch.db(), error))
      return false;
    text = ::historyText(scratch.db(), key, portKey);
    return true;
  }

  bool importHistory(Database& bench, std::string& report, std::string& error) override {
    size_t jobs = 0, runs = 0, numbers = 0;
    std::vector<std::string> conflicts;
    if (!importJobs(bench, jobs, error) || !importRuns(bench, runs, error) ||
        !importRanges(bench, error) || !importNumbers(bench, numbers, conflicts, error))
      return false;
    report = "Imported " + std::to_string(jobs) + " jobs, " + std::to_string(runs) + " runs and " +
             std::to_string(numbers) + " serial numbers into " + name_ + ".\n";
    for (const std::string& n : conflicts)
      report += "  serial number " + n +
                " not imported: the server already has it for another job's reader\n";
    return true;
  }

 private:
  // The steps of importHistory, each over one table of the bench's database; false
  // with error set when the bench cannot be read or the server refuses a row.
  bool importJobs(Database& bench, size_t& jobs, std::string& error) {
    OdbcError failure;
    Statement read(bench, "SELECT id, started, host, name, job_sha256 FROM jobs ORDER BY id");
    OdbcStatement& insert =
        prepared(importJob_,
                 "INSERT INTO jobs (id, started, host, name, job_sha256, ended) VALUES (?, ?, "
                 "?, ?, ?, 1) ON CONFLICT (id) DO NOTHING");
    while (read.step()) {
      for (int i = 0; i < 5; ++i) insert.bind(i + 1, read.text(i));
      if (!::run(insert, failure)) return fail(failure, error);
      jobs += insert.rowsAffected() == 1;
    }
    return benchRead(bench, read, error);
  }

  bool importRuns(Database& bench, size_t& runs, std::string& error) {
    OdbcError failure;
    Statement read(bench,
                   (std::string("SELECT ") + RUN_COLUMNS + " FROM runs ORDER BY id").c_str());
    while (read.step()) {
      SpooledRun run;
      for (int i = 0; i < RUN_COLUMN_COUNT; ++i) {
        if (read.isNull(i))
          run.values.emplace_back();
        else
          run.values.push_back(read.text(i));
      }
      run.jobId = *run.values[0];
      std::string refused;
      size_t before = imported_;
      if (!send(run, failure, refused)) return fail(failure, error);
      runs += imported_ - before;
    }
    return benchRead(bench, read, error);
  }

  bool importRanges(Database& bench, std::string& error) {
    OdbcError failure;
    Statement read(bench, "SELECT first, last FROM serial_ranges");
    OdbcStatement range(db_,
                        "INSERT INTO serial_ranges (first, last) VALUES (?, ?) ON CONFLICT DO "
                        "NOTHING");
    while (read.step()) {
      range.bind(1, read.integer(0)).bind(2, read.integer(1));
      if (!::run(range, failure)) return fail(failure, error);
    }
    return benchRead(bench, read, error);
  }

  // The bench's used and void numbers; one the server already has for another job
  // is left out and named in conflicts.
  bool importNumbers(Database& bench, size_t& numbers, std::vector<std::string>& conflicts,
                     std::string& error) {
    OdbcError failure;
    Statement read(bench,
                   "SELECT number, state, started, job_id, port, reason, changed FROM serials "
                   "WHERE state IN ('used', 'void') ORDER BY number");
    OdbcStatement insert(db_,
                         "INSERT INTO serials (number, state, started, job_id, port, reason, "
                         "changed) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (number) DO NOTHING");
    OdbcStatement holder(db_, "SELECT job_id FROM serials WHERE number = ?");
    while (read.step()) {
      insert.bind(1, read.integer(0)).bind(2, read.text(1)).bind(3, read.integer(2));
      for (int i = 3; i < 7; ++i) insert.bind(i + 1, read.text(i));
      if (!::run(insert, failure)) return fail(failure, error);
      if (insert.rowsAffected() == 1) {
        ++numbers;
        continue;
      }
      holder.bind(1, read.integer(0));
      if (!::run(holder, failure)) return fail(failure, error);
      if (holder.fetch() && holder.text(1).value_or("") != read.text(3))
        conflicts.push_back(read.text(0));
    }
    return benchRead(bench, read, error);
  }

  // After a loop over read's rows: true when they all came, else the bench's error.
  static bool benchRead(Database& bench, const Statement& read, std::string& error) {
    if (read.done()) return true;
    error = bench.lastError();
    return false;
  }

 public:
  bool exportRuns(const std::string& path, const std::string& since, size_t& written,
                  std::string& error) override {
    const char* where = " WHERE start_time >= ?";
    ScratchDatabase scratch;
    if (!scratch.open(error)) return false;
    if (!copyRows("jobs", JOB_COLUMNS, 6,
                  std::string(" WHERE id IN (SELECT job_id FROM runs") + where + ")", {since},
                  scratch.db(), error) ||
        !copyRows("runs", RUN_COLUMNS, RUN_COLUMN_COUNT, where + std::string(" ORDER BY id"),
                  {since}, scratch.db(), error))
      return false;
    return ::exportRuns(scratch.db(), path, since, written, error);
  }

 private:
  std::string markStarted_sql() const {
    return std::string("UPDATE serials SET started = 1, port = ?, changed = ") + NOW +
           " WHERE number = ? AND state = 'reserved' AND job_id = ?";
  }
  bool checkOne(OdbcStatement& statement, int64_t number, std::string& error) {
    if (statement.rowsAffected() == 1) return true;
    error = "serial number " + std::to_string(number) + " is not reserved by this job";
    return false;
  }

  // The run's row and its number's change in one transaction. A row the server
  // already has (sent before a reply was lost) is not sent again: the same job,
  // start time, port, address and switches (a reader's read back and its run may
  // start in the same second; their switches differ); a number no
  // longer reserved by its job (settled by another start while this bench was
  // away: void, never handed out again) is left as it is. A row from the spool may
  // be sent by two jobs of this bench at once (one starting, one reconnected): the
  // first holds the row's lock until it commits, so the second's check sees its
  // row. False with failure set (Lost: keep it), or with error set.
  bool send(const SpooledRun& run, OdbcError& failure, std::string& error) {
    if (!db_.begin(failure)) return false;
    if (run.id > 0 && !lockRow(run, failure)) {
      OdbcError ignored;
      if (db_.inTransaction()) db_.rollback(ignored);
      return false;
    }
    std::string placeholders;
    for (int i = 1; i <= RUN_COLUMN_COUNT; ++i) {
      bool nullable = (i >= 22 && i <= 26) || i == 28 || i == 29 || i == 32;
      const char* value = i == 11                        ? "CAST(? AS DOUBLE PRECISION)"
                          : nullable                     ? "CAST(? AS BIGINT)"
                          : i == 7 || i == 30 || i == 31 ? "CAST(? AS BIGINT)"
                                                         : "?";
      placeholders += std::string(i == 1 ? "" : ", ") + value;
    }
    OdbcStatement& insert = prepared(
        insertRun_, std::string("INSERT INTO runs (") + RUN_COLUMNS + ") SELECT " + placeholders +
                        " WHERE NOT EXISTS (SELECT 1 FROM runs WHERE job_id = ? AND start_time = "
                        "? AND port = ? AND address = ? AND switches = ?)");
    for (int i = 0; i < RUN_COLUMN_COUNT; ++i) {
      if (run.values[i])
        insert.bind(i + 1, *run.values[i]);
      else
        insert.bindNull(i + 1);
    }
    insert.bind(RUN_COLUMN_COUNT + 1, *run.values[0]).bind(RUN_COLUMN_COUNT + 2, *run.values[1]);
    insert.bind(RUN_COLUMN_COUNT + 3, *run.values[2]).bind(RUN_COLUMN_COUNT + 4, *run.values[32]);
    insert.bind(RUN_COLUMN_COUNT + 5, *run.values[4]);
    bool done = ::run(insert, failure);
    bool fresh = done && insert.rowsAffected() == 1;
    imported_ += fresh;
    if (done && fresh && run.takenOver) {
      done = keepTakenOver(run, failure, error);
    } else if (done && fresh && run.serial >= 0) {
      bool released = run.outcome.end == SerialEnd::Released;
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
        change.bind(i++, std::string(outcomeText(run.outcome.end)));
        change.bind(i++, run.outcome.reason);
      }
      change.bind(i, run.serial).bind(i + 1, run.jobId);
      done = ::run(change, failure);
      if (done && change.rowsAffected() != 1 && run.jobId == job_.id && !lostSince_) {
        // Not reserved by this live job: the row must not be written without it.
        error = "serial number " + std::to_string(run.serial) + " is not reserved by this job";
        done = false;
      }
    }
    if (done && db_.commit(failure)) return true;
    OdbcError ignored;
    if (db_.inTransaction()) db_.rollback(ignored);
    return false;
  }

  // The row's advisory lock until the transaction ends, in the two-key space, apart
  // from the jobs' one-key locks.
  bool lockRow(const SpooledRun& run, OdbcError& failure) {
    const uint64_t key = static_cast<uint64_t>(jobAdvisoryKey(run.jobId + '\n' + runKey(run)));
    OdbcStatement lock(db_,
                       "SELECT 1 FROM (SELECT pg_advisory_xact_lock(CAST(? AS INTEGER), "
                       "CAST(? AS INTEGER))) AS locked");
    lock.bind(1, static_cast<int64_t>(static_cast<int32_t>(key >> 32)));
    lock.bind(2, static_cast<int64_t>(static_cast<int32_t>(key & 0xffffffffu)));
    return ::run(lock, failure);
  }

  // A taken-over number's change for run, inside send()'s transaction: used once
  // the system area was written again, its state kept otherwise; the job must hold
  // it (as send() treats a reserved number).
  bool keepTakenOver(const SpooledRun& run, OdbcError& failure, std::string& error) {
    OdbcStatement& keep = prepared(
        keepNumber_, std::string("UPDATE serials SET state = CASE WHEN CAST(? AS INTEGER) = 1 "
                                 "THEN 'used' ELSE state END, reason = CASE WHEN CAST(? AS "
                                 "INTEGER) = 1 THEN '' ELSE reason END, changed = ") +
                         NOW + " WHERE number = ? AND state IN ('used', 'void') AND job_id = ?");
    int64_t written = run.outcome.end == SerialEnd::Used ? 1 : 0;
    keep.bind(1, written).bind(2, written).bind(3, run.serial).bind(4, run.jobId);
    if (!::run(keep, failure)) return false;
    if (keep.rowsAffected() != 1 && run.jobId == job_.id && !lostSince_) {
      error = "serial number " + std::to_string(run.serial) + " is not held by this job";
      return false;
    }
    return true;
  }

  // For each reader of places ("(i, ?, ?), ..."; the port, the address, then the
  // host last), its index and the number to read it back for (-1 for none): the
  // number of the last run of this host's jobs there that holds a used or void
  // one, unless that run ended ok or a later verify of this host there found no
  // readable record. A reader without such a run has no row.
  static std::string lastRunsSql(const std::string& places) {
    return "SELECT w.i, CASE WHEN last.ok OR last.unreadable THEN -1 ELSE last.number END "
           "FROM (VALUES " +
           places +
           ") AS w (i, port, address) CROSS JOIN LATERAL (SELECT runs.ledger_serial AS number, "
           "runs.end_kind = 'exited' AND runs.code = 0 AS ok, EXISTS (SELECT 1 FROM runs AS "
           "later JOIN jobs AS later_job ON later_job.id = later.job_id WHERE later.port = "
           "runs.port AND later.address = runs.address AND later.id > runs.id AND "
           "later_job.host = jobs.host AND later.ledger_serial IS NULL AND later.end_kind = "
           "'exited' AND later.code = 4) AS unreadable FROM runs JOIN jobs ON jobs.id = "
           "runs.job_id JOIN serials ON serials.number = runs.ledger_serial AND serials.state "
           "IN ('used', 'void') WHERE runs.port = w.port AND runs.address = w.address AND "
           "jobs.host = CAST(? AS TEXT) ORDER BY runs.id DESC LIMIT 1) AS last";
  }

  // One try of takeOverSerial in a transaction of its own: true when it ended
  // (taken says how); false with failure set (the transaction left to the caller),
  // or with error set and nothing changed.
  bool tryTakeOver(int64_t held, int64_t reserved, const std::string& port,
                   const std::string& address, bool& taken, OdbcError& failure,
                   std::string& error) {
    if (!db_.begin(failure)) return false;
    OdbcStatement takeOver(
        db_, std::string("WITH held AS (UPDATE serials SET job_id = ?, changed = ") + NOW +
                 " WHERE number = ? AND state IN ('used', 'void') AND EXISTS (SELECT 1 FROM "
                 "runs JOIN jobs ON jobs.id = runs.job_id WHERE runs.ledger_serial = ? AND "
                 "runs.port = ? AND runs.address = ? AND jobs.host = ?) RETURNING number), "
                 "released AS (DELETE FROM serials WHERE number = ? AND state = 'reserved' AND "
                 "job_id = ? AND EXISTS (SELECT 1 FROM held) RETURNING number) SELECT (SELECT "
                 "count(*) FROM held), (SELECT count(*) FROM released)");
    takeOver.bind(1, job_.id).bind(2, held).bind(3, held).bind(4, port).bind(5, address);
    takeOver.bind(6, job_.host).bind(7, reserved).bind(8, job_.id);
    if (!::run(takeOver, failure)) return false;
    if (!takeOver.fetch()) {
      failure = takeOver.error();
      if (!failure) failure = {OdbcFailure::Failed, "", "the take-over gave no answer"};
      return false;
    }
    const bool heldTaken = takeOver.integer(1).value_or(0) == 1;
    const bool reservedReleased = takeOver.integer(2).value_or(0) == 1;
    if (heldTaken && !reservedReleased) {
      OdbcError ignored;
      db_.rollback(ignored);
      error = "serial number " + std::to_string(reserved) + " is not reserved by this job";
      return false;
    }
    if (!heldTaken) return db_.rollback(failure);  // not such a number: nothing changed
    if (!db_.commit(failure)) return false;
    taken = true;
    return true;
  }

  // Sends the spool's rows for this server, each once; false with error set when
  // the spool cannot be read. Stops at the first the server does not take
  // (spoolLeft_ says so). Before the job begins, every job's rows; during it, only
  // its own: another job of this bench sends its own rows, so that each job knows
  // which of its rows are still kept.
  bool sendSpool(std::string& error) {
    std::vector<SpooledRun> runs;
    if (!spool_.rowsFor(identity_, runs, error)) return false;
    spoolLeft_ = false;
    for (const SpooledRun& run : runs) {
      if (begun_ && run.jobId != job_.id) continue;
      OdbcError failure;
      std::string refused;
      if (!send(run, failure, refused)) {
        spoolLeft_ = true;
        if (failure.lost()) {
          linkLost_ = true;
          return true;  // later
        }
        error = refused.empty() ? failure.message : refused;
        return false;
      }
      if (!spool_.remove(run.id, error)) return false;
      if (run.jobId == job_.id) kept_.erase(runKey(run));
    }
    return true;
  }

  // After a Lost failure: a new connection, the job's lock taken again. While the
  // lock was gone another start may have settled the job: its numbers then are no
  // longer reserved, and no run starts on one. After a failed attempt the next
  // comes SERVER_RETRY_SECONDS later, unless always: until then this fails at once
  // with that attempt's failure, so that a server gone costs each row no wait of
  // its own; after Ctrl+C it fails at once. False with failure set.
  bool reconnect(OdbcError& failure, bool always = false) {
    lostSince_ = true;
    linkLost_ = true;
    markStarted_.reset();
    insertRun_.reset();
    settleNumber_.reset();
    release_.reset();
    keepNumber_.reset();
    importJob_.reset();
    db_.disconnect();
    // After Ctrl+C the job ends without waiting for a server gone: the rows stay
    // in the spool for the next start.
    if (interruptRequested()) {
      failure = {OdbcFailure::Lost, "", "interrupted before the server answered again"};
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!lastAttemptSlow_ || always ||
        now - lastAttempt_ >= std::chrono::seconds(SERVER_RETRY_SECONDS)) {
      lastAttempt_ = now;
      lastAttemptFailed_ = !connectToServer(db_, connection_, lastFailure_);
      lastAttemptSlow_ =
          lastAttemptFailed_ && std::chrono::steady_clock::now() - now >=
                                    std::chrono::milliseconds(SERVER_SLOW_ATTEMPT_MS);
    }
    if (lastAttemptFailed_) {
      failure = lastFailure_;
      return false;
    }
    linkLost_ = false;
    if (!begun_) return true;
    bool got = false;
    if (!tryLock(jobAdvisoryKey(job_.id), got, failure)) return false;
    return true;
  }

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
  std::string connection_;  // as the user gave it; never shown
  std::string name_;
  std::string identity_;  // the server database's, for the spool
  JobInfo job_;
  bool begun_ = false;
  bool lostSince_ = false;      // the connection was lost once in this job
  bool linkLost_ = false;       // lost and not made again since
  bool spoolLeft_ = false;      // the last sendSpool() left rows in the spool
  std::set<std::string> kept_;  // this job's rows in the spool, by runKey
  Spool spool_;
  size_t imported_ = 0;  // rows send() wrote
  // The last attempt of reconnect() to connect: when, and how it failed.
  std::chrono::steady_clock::time_point lastAttempt_;
  bool lastAttemptFailed_ = false;
  bool lastAttemptSlow_ = false;  // it failed after SERVER_SLOW_ATTEMPT_MS or more
  OdbcError lastFailure_;
  std::unique_ptr<OdbcStatement> markStarted_, insertRun_, settleNumber_, release_, keepNumber_,
      importJob_;
};

}  // namespace

std::string serverConnectionString(const std::string& connectionString) {
  // The PostgreSQL driver's server-side prepare costs a round trip or more per
  // statement beyond its execution: each statement goes with its values in one
  // message instead (the driver quotes them itself). The link limits go to the
  // client library (the driver's own keys for two of them).
  const auto seconds = [](int n) { return std::to_string(n); };
  // An attribute of the string replaces the data source's: the data source's own
  // PQOPT and keepalive keys are carried into the string first, so that readerflash's
  // options join them instead of replacing them.
  std::string given = connectionString;
  while (!given.empty() && (given.back() == ';' || given.back() == ' ')) given.pop_back();
  const std::string dsn = attributeValue(connectionString, "DSN").value_or("");
  for (const char* key : {"pqopt", "KeepaliveTime", "KeepaliveInterval"}) {
    if (dsn.empty() || attributeValue(connectionString, key)) continue;
    const std::string value = dataSourceSetting(dsn, key);
    if (value.empty()) continue;
    // In braces where it may hold what would end it (a PQOPT's options do).
    std::string written = value;
    if (key == std::string("pqopt") || value.find_first_of(";{}") != std::string::npos) {
      written = "{";
      for (char c : value) written += c == '}' ? "}}" : std::string(1, c);
      written += "}";
    }
    given += std::string(";") + key + "=" + written;
  }
  return withDefaultOptions(
      given, {{"UseServerSidePrepare", "0", false, ""},
              {"keepalives", "1", true, ""},
              {"keepalives_idle", seconds(SERVER_KEEPALIVE_IDLE_SECONDS), true, "KeepaliveTime"},
              {"keepalives_interval", seconds(SERVER_KEEPALIVE_INTERVAL_SECONDS), true,
               "KeepaliveInterval"},
              {"keepalives_count", seconds(SERVER_KEEPALIVE_PROBES), true, ""},
              {"tcp_user_timeout", seconds(SERVER_LINK_SECONDS * 1000), true, ""}});
}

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
  if (!connectToServer(db, connectionString, error)) {
    message = "cannot use the run database server: " + error.message;
    return false;
  }
  const std::string shown = showConnectionString(connectionString);
  const std::string prefix = "cannot create the run database " + shown + ": ";
  TablesState state;
  std::string detail;
  if (!readTables(db, state, detail, error)) {
    message = prefix + error.message;
    return false;
  }
  if (state == TablesState::Ours) {
    message = "The run database " + shown + " already holds readerflash's tables.";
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
            std::to_string(DATABASE_SCHEMA_VERSION) + ") in " + shown + ".";
  return true;
}
