#include "station/record/database.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

// Version 1. jobs: one row per job that touched the ledger or ran readers, its
// lock file telling a live job from a dead one. serial_ranges: every range a job
// handed numbers out of. serials: every number that is not free (a released one has
// no row). runs: one row per run.
const char* const SCHEMA_V1 = R"sql(
CREATE TABLE jobs (
  id          TEXT PRIMARY KEY,
  started     TEXT NOT NULL,
  host        TEXT NOT NULL,
  name        TEXT NOT NULL,
  job_sha256  TEXT NOT NULL,
  ended       INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE serial_ranges (
  first INTEGER NOT NULL,
  last  INTEGER NOT NULL,
  PRIMARY KEY (first, last)
);
CREATE TABLE serials (
  number   INTEGER PRIMARY KEY,
  state    TEXT NOT NULL CHECK (state IN ('reserved', 'used', 'void')),
  started  INTEGER NOT NULL DEFAULT 0,
  job_id   TEXT NOT NULL REFERENCES jobs(id),
  port     TEXT NOT NULL DEFAULT '',
  reason   TEXT NOT NULL DEFAULT '',
  changed  TEXT NOT NULL
);
CREATE TABLE runs (
  id                    INTEGER PRIMARY KEY,
  job_id                TEXT NOT NULL REFERENCES jobs(id),
  start_time            TEXT NOT NULL,
  port                  TEXT NOT NULL,
  tool                  TEXT NOT NULL,
  switches              TEXT NOT NULL,
  end_kind              TEXT NOT NULL,
  code                  INTEGER NOT NULL,
  result                TEXT NOT NULL,
  message               TEXT NOT NULL,
  serial_number         TEXT NOT NULL,
  seconds               REAL NOT NULL,
  os_file               TEXT NOT NULL,
  os_sha256             TEXT NOT NULL,
  app_file              TEXT NOT NULL,
  app_sha256            TEXT NOT NULL,
  full_file             TEXT NOT NULL,
  full_sha256           TEXT NOT NULL,
  host                  TEXT NOT NULL,
  job_name              TEXT NOT NULL,
  job_sha256            TEXT NOT NULL,
  transcript            TEXT NOT NULL,
  before_serial         INTEGER,
  before_reader_address INTEGER,
  before_host_address   INTEGER,
  before_os_erases      INTEGER,
  before_app_erases     INTEGER,
  written_by            TEXT NOT NULL,
  written_serial        INTEGER,
  written_address       INTEGER,
  os_erases             INTEGER NOT NULL,
  app_erases            INTEGER NOT NULL,
  ledger_serial         INTEGER,
  address               TEXT NOT NULL DEFAULT ''
);
CREATE INDEX runs_by_serial ON runs (serial_number, start_time);
CREATE INDEX runs_by_port ON runs (port, start_time);
PRAGMA user_version = 1;
)sql";

}  // namespace

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

std::string Database::lastError() const {
  return db_ ? sqlite3_errmsg(db_) : "out of memory";
}

int64_t Database::changes() const {
  return sqlite3_changes(db_);
}

bool Database::exec(const std::string& sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message ? message : lastError();
  sqlite3_free(message);
  return false;
}

bool Database::open(const std::string& path, std::string& error) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = lastError();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, DATABASE_BUSY_MS);
  sqlite3_extended_result_codes(db_, 1);
  // Switching a new file to WAL while another process opens it too can be refused
  // at once, without the busy timeout: tried again for as long as that timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DATABASE_BUSY_MS);
  bool prepared = false;
  while (!(prepared = prepareSchema(error)) &&
         (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!prepared) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

bool Database::holdsOnlyOurTables(std::string& error) {
  Statement version(*this, "PRAGMA user_version");
  Statement count(*this, "SELECT count(*) FROM sqlite_schema");
  if (!version.step() || !count.step()) {
    error = lastError();
    return false;
  }
  if (version.integer(0) == 0 && count.integer(0) != 0) {
    error = "it holds tables of another program";
    return false;
  }
  return true;
}

bool Database::prepareSchema(std::string& error) {
  // journal_mode reads the file: a file that is no database fails here. WAL stays
  // set in the file, so only a new one is switched.
  std::string mode;
  {
    Statement journal(*this, "PRAGMA journal_mode");
    if (!journal.step()) {
      error = lastError();
      return false;
    }
    mode = journal.text(0);
  }
  // A file of another program is refused before anything is written to it: the
  // switch to WAL alone changes its header.
  if (mode != "wal" && !holdsOnlyOurTables(error)) return false;
  if (mode != "wal" && !exec("PRAGMA journal_mode = WAL", error)) return false;
  if (!exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;", error)) return false;
  // The write lock at once: creating the schema races no other process, and a
  // folder or file that cannot be written is found now, before anything runs.
  Transaction transaction(*this);
  if (!transaction.begun()) {
    error = lastError();
    return false;
  }
  int64_t found = 0, tables = 0;
  {
    Statement version(*this, "PRAGMA user_version");
    Statement count(*this, "SELECT count(*) FROM sqlite_schema");
    if (!version.step() || !count.step()) {
      error = lastError();
      return false;
    }
    found = version.integer(0);
    tables = count.integer(0);
  }
  if (found > DATABASE_SCHEMA_VERSION) {
    error = "it was made by a newer readerflash (schema version " + std::to_string(found) +
            ", this one knows " + std::to_string(DATABASE_SCHEMA_VERSION) + ")";
    return false;
  }
  if (found == 0 && tables != 0) {
    error = "it holds tables of another program";
    return false;
  }
  if (found == 0 && !exec(SCHEMA_V1, error)) return false;
  // A write to the file itself proves it writable when the schema was there.
  if (found != 0 && !exec("PRAGMA user_version = " + std::to_string(found), error)) return false;
  if (!transaction.commit()) {
    error = lastError();
    return false;
  }
  return true;
}

Statement::Statement(Database& db, const char* sql) {
  if (sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, const std::string& value) {
  if (stmt_)
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (stmt_) sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

bool Statement::step() {
  done_ = false;
  if (!stmt_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = rc == SQLITE_DONE;
  return false;
}

bool Statement::run() {
  while (step()) {
  }
  return done_;
}

void Statement::reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  return value ? std::string(reinterpret_cast<const char*>(value),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(Database& db) : db_(db) {
  std::string error;
  begun_ = db_.exec("BEGIN IMMEDIATE", error);
}

Transaction::~Transaction() {
  std::string error;
  if (begun_ && !done_) db_.exec("ROLLBACK", error);
}

bool Transaction::commit() {
  std::string error;
  if (!begun_ || done_) return false;
  done_ = db_.exec("COMMIT", error);
  return done_;
}
