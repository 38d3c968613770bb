/*
 * Creates, opens, checks and upgrades one SQLite file, and wraps its statements and transactions.
 * Database::open() makes a missing file for a job, connects, and repeats check() while the file is
 * busy. In check(), readShape() gathers the facts inside a read transaction; once they are judged,
 * the writes may follow: leaving WAL mode, migrate() and a job's test write. Statement passes
 * failed calls to noteResult(), which sets the flag behind damaged(), and Transaction rolls back
 * what was not committed. The text for an SQLite failure comes from the connection's last error,
 * so it must be fetched before another call replaces it.
 */
#include "station/record/database.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "station/os/record_os.h"

namespace {

// Stays at version 1: createDatabase() runs it and then the same upgrades that migrate() applies,
// so new and migrated files end with the same tables. A schema change belongs in a further
// upgrade, not here.
const char* const TABLES_V1 = R"sql(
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
)sql";

// Version 2: the database's identity (one row), and an index for every lookup:
// a reader's runs by any of its three serial columns, a bus reader's by port and
// address, an export by time, a job's numbers, the jobs still open.
const char* const UPGRADE_TO_V2 = R"sql(
CREATE TABLE database_identity (
  identity TEXT NOT NULL
);
CREATE INDEX runs_by_written_serial ON runs (written_serial);
CREATE INDEX runs_by_before_serial ON runs (before_serial);
CREATE INDEX runs_by_bus_reader ON runs (port, address, start_time);
CREATE INDEX runs_by_start ON runs (start_time);
CREATE INDEX serials_by_job ON serials (job_id, state);
CREATE INDEX jobs_by_ended ON jobs (ended);
)sql";

// Version 3: a run without an exit code (interrupted, ended by a signal, never
// started) has NULL as its code, as in the log; the rows made before are set so.
// SQLite changes a column's constraint only by building the table again.
const char* const UPGRADE_TO_V3 = R"sql(
CREATE TABLE runs_v3 (
  id                    INTEGER PRIMARY KEY,
  job_id                TEXT NOT NULL REFERENCES jobs(id),
  start_time            TEXT NOT NULL,
  port                  TEXT NOT NULL,
  tool                  TEXT NOT NULL,
  switches              TEXT NOT NULL,
  end_kind              TEXT NOT NULL,
  code                  INTEGER,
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
INSERT INTO runs_v3 SELECT * FROM runs;
UPDATE runs_v3 SET code = NULL WHERE end_kind <> 'exited';
DROP TABLE runs;
ALTER TABLE runs_v3 RENAME TO runs;
CREATE INDEX runs_by_serial ON runs (serial_number, start_time);
CREATE INDEX runs_by_port ON runs (port, start_time);
CREATE INDEX runs_by_written_serial ON runs (written_serial);
CREATE INDEX runs_by_before_serial ON runs (before_serial);
CREATE INDEX runs_by_bus_reader ON runs (port, address, start_time);
CREATE INDEX runs_by_start ON runs (start_time);
)sql";

// The tables a readerflash database has, whatever else it holds.
const char* const OUR_TABLES[] = {"jobs", "serial_ranges", "serials", "runs"};

}  // namespace

// Defined outside the unnamed namespaces because the header declares it extern; describe() and
// check() both return it.
const char* const DATABASE_DAMAGED =
    "it is damaged: restore it from a backup or have it repaired (sqlite3's .recover); do not "
    "start a new one in its place, whose ledger would hand out used serial numbers again";

namespace {

// The first of the database's own files that this process cannot write.
std::string readOnlyPart(const std::string& path) {
  // The empty suffix comes first, so a read-only database file is named before its side files, and
  // the folder only when none of them is read-only.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (isReadOnlyFile(path + suffix)) return path + suffix;
  // A bare name such as "jobs.db" has an empty parent path, which stands for the current folder,
  // hence ".".
  std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
  std::string name = folder.empty() ? "." : folder.u8string();
  return isReadOnlyFile(name) ? name : "";
}

// An SQLite error as one line that says what to do.
std::string describe(int code, const std::string& path, const char* message) {
  // The low byte of an extended code is its primary code: SQLITE_READONLY_DIRECTORY, 1544, is 6 *
  // 256 + 8, and 8 is SQLITE_READONLY.
  int primary = code & 0xFF;
  if (primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN ||
      primary == SQLITE_PERM) {
    std::string part = readOnlyPart(path);
    // A side file's name begins with the whole path and a folder's cannot: for "/data/jobs.db",
    // "/data/jobs.db-wal" passes this test and "/data" falls through to the folder's message.
    if (!part.empty() && part != path && part.find(path) == 0)
      return "its side file '" + part + "' is read-only: make it writable for this user";
    if (!part.empty() && part != path)
      return "its folder '" + part +
             "' cannot be written (SQLite keeps a journal beside the "
             "database): make it writable for this user";
    if (!part.empty()) return "the file is read-only: make it writable for this user";
  }
  // The permission codes get here only when readOnlyPart() found nothing to name, so their texts
  // stay general.
  switch (primary) {
    case SQLITE_FULL:
      return "its disk is full (or a file-size limit is reached): free some space and run again";
    case SQLITE_READONLY:
      return "it cannot be written: make it and its folder writable for this user";
    case SQLITE_IOERR:
      return "a disk I/O error (SQLite code " + std::to_string(code) +
             "): check the disk or drive that holds it";
    case SQLITE_CORRUPT:
      return DATABASE_DAMAGED;
    case SQLITE_NOTADB:
      return "it is not a readerflash database";
    case SQLITE_CANTOPEN:
      return "it cannot be opened: check the path and that this user may read and write it";
    default:
      return message;
  }
}

bool execOn(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A new database of the current schema at path, made under a temporary name beside
// it and renamed into place, so that a crash never leaves a half-made one at path.
// True also when another process put one there first.
bool createDatabase(const std::string& path, std::string& error) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);  // the open tells
  // The random suffix keeps two processes that create the same database at once from building in
  // one temporary file.
  const std::string identity = randomHex(16), temp = path + ".new-" + randomHex(6);
  if (identity.empty()) {
    error = "the system gave no random bytes for the database's identity";
    return false;
  }
  sqlite3* made = nullptr;
  bool built =
      sqlite3_open_v2(temp.c_str(), &made, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
          SQLITE_OK &&
      execOn(made, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; BEGIN") &&
      execOn(made, TABLES_V1) && execOn(made, UPGRADE_TO_V2) &&
      execOn(made,
             ("INSERT INTO database_identity (identity) VALUES ('" + identity + "')").c_str()) &&
      execOn(made, UPGRADE_TO_V3) &&
      execOn(made, ("PRAGMA user_version = " + std::to_string(DATABASE_SCHEMA_VERSION)).c_str()) &&
      execOn(made, "COMMIT");
  // Read before the close below, which ends the connection that holds the error code and message.
  if (!built) error = describe(sqlite3_extended_errcode(made), temp, sqlite3_errmsg(made));
  if (sqlite3_close(made) != SQLITE_OK && built) {
    error = "cannot close the new database '" + temp + "'";
    built = false;
  }
  Placement placed = built ? placeNewFile(temp, path, error) : Placement::Failed;
  // Placed is the one outcome that uses up the temporary file. When the build failed or another
  // process's file was there first, it and a journal left beside it are removed; errors from the
  // removal are ignored.
  if (placed != Placement::Placed) {
    std::filesystem::remove(std::filesystem::u8path(temp), ec);
    std::filesystem::remove(std::filesystem::u8path(temp + "-journal"), ec);
  }
  return placed != Placement::Failed;
}

}  // namespace

Database::~Database() {
  // Unlike sqlite3_close, which refuses with SQLITE_BUSY while a statement is unfinalized, the v2
  // call defers the real close until the last one is gone.
  if (db_) sqlite3_close_v2(db_);
}

std::string Database::lastError() const {
  // sqlite3_open_v2 leaves a null handle only when it cannot allocate one, which is the case
  // open() can meet here.
  if (!db_) return "out of memory";
  return describe(sqlite3_extended_errcode(db_), path_, sqlite3_errmsg(db_));
}

int64_t Database::changes() const {
  return sqlite3_changes(db_);
}

bool Database::exec(const std::string& sql, std::string& error) {
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  error = lastError();
  return false;
}

bool Database::open(const std::string& path, std::string& error, DatabaseUse use) {
  // Opening again first lets go of the earlier connection, so the object holds one at a time.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  path_ = path;
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(path), ec);
  // Tested before ec, because a missing file may set ec as well and would then be refused instead
  // of created.
  if (status.type() == std::filesystem::file_type::not_found) {
    if (use == DatabaseUse::Query) {
      error = "there is no database at that path (check --db; a job makes one)";
      return false;
    }
    // A database just made, here or by another process, goes on through the same open and check as
    // one that was there before.
    if (!createDatabase(path, error)) return false;
  } else if (ec) {
    error = ec.message();
    return false;
  } else if (status.type() != std::filesystem::file_type::regular) {
    error = "it is not a regular file (a FIFO, device or folder cannot hold a database)";
    return false;
  }
  // Without SQLITE_OPEN_CREATE, a file that vanished since the status call is an error and not a
  // new empty database. A failed open still leaves a handle, which gives lastError() its text and
  // has to be closed.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = lastError();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, DATABASE_BUSY_MS);
  // From here calls return extended codes, so every comparison with a primary code in this file
  // masks with 0xFF first.
  sqlite3_extended_result_codes(db_, 1);
  // Leaving WAL mode needs the file to itself, and is refused at once while another
  // process has it open: tried again for as long as the busy timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DATABASE_BUSY_MS);
  bool checked = false;
  // check() runs at least once, and the deadline is looked at only between attempts, so one
  // already waiting on a lock is not cut short. An error other than SQLITE_BUSY ends the loop at
  // once.
  while (!(checked = check(use, error)) && (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!checked) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// Returns false only when the facts could not be read; a foreign, newer or damaged file gives
// true, with the fields telling check() what it is.
bool Database::readShape(DatabaseUse use, Shape& shape) {
  Statement journal(*this, "PRAGMA journal_mode");
  Statement schema(*this, "PRAGMA user_version");
  Statement names(*this, "SELECT name FROM sqlite_schema WHERE type = 'table'");
  if (!journal.step() || !schema.step()) return false;
  shape.mode = journal.text(0);
  shape.version = schema.integer(0);
  // Each table adds one to tables, and one to ours if its name is in OUR_TABLES. A database as
  // created here counts 5 and 4, since database_identity is not in that list.
  for (; names.step(); ++shape.tables)
    for (const char* name : OUR_TABLES) shape.ours += names.text(0) == name;
  // The loop ends on an error as well as after the last row; without this test a partial count
  // would pass for the whole.
  if (!names.done()) return false;
  // Tables of an unknown version are not examined. health stays empty, which check() does not take
  // for "ok".
  if (shape.version < 1 || shape.version > DATABASE_SCHEMA_VERSION) return true;
  if (use == DatabaseUse::Query) return probeForQuery(shape.health);
  // The limit of 1 stops at the first problem found, and the single row says "ok" when there is
  // none.
  Statement quick(*this, "PRAGMA quick_check(1)");
  if (quick.step()) {
    shape.health = quick.text(0);
    return true;
  }
  // Damage can be bad enough that the check itself fails. SQLITE_CORRUPT then counts as a finding,
  // with health set, while any other error means the file could not be read.
  shape.health = "damaged";
  return (sqlite3_extended_errcode(db_) & 0xFF) == SQLITE_CORRUPT;
}

bool Database::check(DatabaseUse use, std::string& error) {
  // Both settings belong to the connection and are not stored in the file, so each open sets them;
  // SQLite ignores a change to foreign_keys inside a transaction, so this precedes BEGIN.
  if (!exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON", error)) return false;
  // What is there, read in one transaction that writes nothing: a file that is no
  // readerflash database, or a damaged one, is left exactly as it was.
  if (!exec("BEGIN", error)) return false;
  Shape shape;
  bool read = readShape(use, shape);
  // Taken before COMMIT, whose own result would replace the error on the connection.
  if (!read) error = lastError();
  std::string ignored;
  exec("COMMIT", ignored);  // a read transaction: nothing to lose
  if (!read) return false;
  const int64_t version = shape.version;
  const size_t ours = shape.ours, tables = shape.tables;
  if (version > DATABASE_SCHEMA_VERSION) {
    error = "it was made by a newer readerflash (schema version " + std::to_string(version) +
            ", this one knows " + std::to_string(DATABASE_SCHEMA_VERSION) + ")";
    return false;
  }
  // All four tables have to be there. The ending depends on what was found: no tables at all is
  // "empty", version 0 or extra tables mean another program, and version 1 with just two of ours
  // gets no ending.
  if (version == 0 || ours != sizeof OUR_TABLES / sizeof OUR_TABLES[0]) {
    error = std::string("it is not a readerflash database") +
            (tables == 0                     ? " (it is empty)"
             : version == 0 || tables > ours ? " (it holds tables of another program)"
                                             : "");
    return false;
  }
  if (shape.health != "ok") {
    error = DATABASE_DAMAGED;
    return false;
  }
  if (shape.mode == "wal") {
    Statement leave(*this, "PRAGMA journal_mode = DELETE");
    if (!leave.step() || leave.text(0) != "delete") {
      error = lastError();
      return false;
    }
  }
  // Applies to both uses, so a query on an older file upgrades it too. It comes after the health
  // test, so that a damaged file is never rewritten.
  if (version < DATABASE_SCHEMA_VERSION && !migrate(static_cast<int>(version), error)) return false;
  if (use == DatabaseUse::Query) return true;
  // A write to the file proves it writable before anything runs.
  Transaction probe(*this);
  if (!probe.begun() ||
      !exec("PRAGMA user_version = " + std::to_string(DATABASE_SCHEMA_VERSION), error) ||
      !probe.commit()) {
    // A failed begin or commit does not fill error, so the text is fetched here for all three
    // steps, before the destructor's ROLLBACK.
    error = lastError();
    return false;
  }
  return true;
}

// A query's check, in a time that does not grow with the file: the small table of
// ranges checked whole, each other table read at its first and its last row (its
// root page and the pages down to both ends, each checked as it is read). health
// "ok" or "damaged"; false when the file cannot be read for another reason.
bool Database::probeForQuery(std::string& health) {
  // Set first, so that the early returns below need only say whether damage was the cause.
  health = "damaged";
  std::string error;
  if (!exec("PRAGMA cell_size_check = ON", error)) return false;
  Statement ranges(*this, "PRAGMA quick_check(serial_ranges)");
  // noteResult() has set damaged_ if the step met corruption: true then hands back "damaged".
  // Otherwise false tells the caller that the read failed for another reason, such as a lock.
  if (!ranges.step()) return damaged_;
  if (ranges.text(0) != "ok") return true;
  for (const char* sql : {"SELECT min(rowid) FROM jobs", "SELECT max(rowid) FROM jobs",
                          "SELECT min(rowid) FROM serials", "SELECT max(rowid) FROM serials",
                          "SELECT min(rowid) FROM runs", "SELECT max(rowid) FROM runs"}) {
    Statement edge(*this, sql);
    // min() and max() give one row, holding NULL, even for an empty table, so getting no row here
    // is an error.
    if (!edge.step()) return damaged_;
  }
  health = "ok";
  return true;
}

void Database::noteResult(int code) {
  // Masking lets extended forms count too: SQLITE_CORRUPT_INDEX, 779, is 3 * 256 + 11, and 11 is
  // SQLITE_CORRUPT.
  if ((code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB) damaged_ = true;
}

bool Database::migrate(int from, std::string& error) {
  // Declared before the statement below, so on an early return that statement is finalized first
  // and the rollback follows.
  Transaction transaction(*this);
  if (!transaction.begun()) {
    error = lastError();
    return false;
  }
  // Another process may have brought it up to date since it was read.
  Statement schema(*this, "PRAGMA user_version");
  if (!schema.step()) {
    error = lastError();
    return false;
  }
  // Success with nothing written: the transaction is still open and its destructor rolls it back.
  if (schema.integer(0) != from) return true;
  // A statement still standing on a row counts as an active reader, and the DROP TABLE in
  // UPGRADE_TO_V3 would fail with SQLITE_LOCKED.
  schema.reset();
  // The steps build on each other: from version 1 both run in this order, from version 2 only the
  // second.
  if (from < 2) {
    const std::string identity = randomHex(16);
    if (identity.empty()) {
      error = "the system gave no random bytes for the database's identity";
      return false;
    }
    if (!exec(UPGRADE_TO_V2, error) ||
        !exec("INSERT INTO database_identity (identity) VALUES ('" + identity + "')", error))
      return false;
  }
  // UPGRADE_TO_V3 copies runs with SELECT *, by position, so its new table must keep the column
  // order of the old one. Dropping runs also drops its indexes, which is why the script makes them
  // again.
  if (from < 3 && !exec(UPGRADE_TO_V3, error)) return false;
  // The version is part of the transaction, so a crash leaves either the old tables with the old
  // number or the new with the new.
  if (!exec("PRAGMA user_version = " + std::to_string(DATABASE_SCHEMA_VERSION), error))
    return false;
  if (!transaction.commit()) {
    error = lastError();
    return false;
  }
  return true;
}

std::string databaseIdentity(Database& db) {
  Statement read(db, "SELECT identity FROM database_identity LIMIT 1");
  return read.step() ? read.text("identity") : "";
}

Statement::Statement(Database& db, const char* sql) : db_(db) {
  // Preparing reads the schema, so damage may first show here. After a failure stmt_ is null:
  // binding does nothing, and step() and run() return false. Only the first statement in sql is
  // compiled.
  int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr);
  if (rc == SQLITE_OK) return;
  db_.noteResult(rc);
  stmt_ = nullptr;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// The name includes its prefix, as in ":serial". Indexes start at 1, so 0 means not found; the
// mark set here makes the next step() fail.
int Statement::parameter(const char* name) {
  int index = stmt_ ? sqlite3_bind_parameter_index(stmt_, name) : 0;
  if (index == 0) badName_ = true;
  return index;
}

// Compares names exactly and takes the first match. badName_ is mutable because the const readers
// report a missing name through here.
int Statement::column(const char* name) const {
  int count = stmt_ ? sqlite3_column_count(stmt_) : 0;
  for (int i = 0; i < count; ++i)
    if (std::strcmp(sqlite3_column_name(stmt_, i), name) == 0) return i;
  badName_ = true;
  return -1;
}

// The named forms look up the index and pass on to the indexed ones. A wrong name does not break
// the chain of calls; it shows when the statement is stepped.
Statement& Statement::bind(const char* name, const std::string& value) {
  int index = parameter(name);
  return index ? bind(index, value) : *this;
}

Statement& Statement::bind(const char* name, int64_t value) {
  int index = parameter(name);
  return index ? bind(index, value) : *this;
}

Statement& Statement::bind(const char* name, double value) {
  int index = parameter(name);
  return index ? bind(index, value) : *this;
}

Statement& Statement::bindNull(const char* name) {
  int index = parameter(name);
  return index ? bindNull(index) : *this;
}

Statement& Statement::bind(int index, const std::string& value) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so value may be a temporary. The explicit length
  // keeps zero bytes inside the text.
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
  // Cleared first, so that done() after a failure cannot still show the end of an earlier run.
  done_ = false;
  if (!stmt_ || badName_) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = rc == SQLITE_DONE;
  if (!done_) db_.noteResult(sqlite3_extended_errcode(sqlite3_db_handle(stmt_)));
  return false;
}

bool Statement::run() {
  // Any rows are stepped over until the statement ends; done_ then tells a normal end from an
  // error.
  while (step()) {
  }
  return done_ && !badName_;
}

void Statement::reset() {
  // sqlite3_reset keeps the old bindings, so they are cleared separately; a parameter not bound
  // again is NULL. The bad-name mark goes as well, giving the statement a fresh start.
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  badName_ = false;
}

int64_t Statement::integer(const char* name) const {
  int index = column(name);
  return index < 0 ? 0 : integer(index);
}

std::string Statement::text(const char* name) const {
  int index = column(name);
  return index < 0 ? std::string() : text(index);
}

double Statement::real(const char* name) const {
  int index = column(name);
  return index < 0 ? 0.0 : real(index);
}

bool Statement::isNull(const char* name) const {
  int index = column(name);
  return index < 0 || isNull(index);
}

// The indexed readers do not test for a row: call them only after step() returned true. A NULL
// column reads as 0, so use isNull() where the difference matters.
int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  // The text is fetched before its length, because fetching may convert the value and so change
  // the byte count. NULL gives a null pointer, returned here as "".
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  return value ? std::string(reinterpret_cast<const char*>(value),
                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
               : std::string();
}

double Statement::real(int column) const {
  return sqlite3_column_double(stmt_, column);
}

// Ask this before reading the same column as text or a number, since SQLite leaves the reported
// type undefined after a conversion.
bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(Database& db) : db_(db) {
  std::string error;
  // A failure is not thrown: callers must test begun(), or their statements would each commit on
  // their own.
  begun_ = db_.exec("BEGIN IMMEDIATE", error);
}

Transaction::~Transaction() {
  std::string error;
  // Also runs after a failed commit(), which can leave the transaction open. The error is dropped,
  // as SQLite may already have rolled back by itself.
  if (begun_ && !done_) db_.exec("ROLLBACK", error);
}

bool Transaction::commit() {
  std::string error;
  if (!begun_ || done_) return false;
  // Set only on success, so a failed commit may be tried again, while a second call after a
  // success returns false.
  done_ = db_.exec("COMMIT", error);
  return done_;
}
