// The run database: one SQLite file that holds the serial-number ledger and a row
// per run (schema in database.cpp, its version in PRAGMA user_version). Opened in
// WAL mode with synchronous=FULL, so that a committed transaction survives a power
// loss, and with a busy timeout, so that several readerflash processes on one bench
// take turns instead of failing. A database from a newer readerflash is refused
// untouched.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// The schema version this readerflash creates and understands.
constexpr int DATABASE_SCHEMA_VERSION = 1;
// How long a statement waits for another process's transaction before it fails.
constexpr int DATABASE_BUSY_MS = 5000;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (or creates, with its folder) the database at path and brings an empty
  // one to the current schema; false with a one-line error when it cannot be
  // opened, read or written, is not a database, or is of a newer schema. A database
  // that is opened is also known to be writable.
  bool open(const std::string& path, std::string& error);
  sqlite3* handle() const { return db_; }
  // The last error of the connection, as one line.
  std::string lastError() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Runs statements that return no rows; false with error set.
  bool exec(const std::string& sql, std::string& error);

 private:
  bool prepareSchema(std::string& error);
  sqlite3* db_ = nullptr;
};

// A prepared statement. bind* take 1-based indexes; step() is true while a row is
// there, done() tells whether the last step ended without error.
class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(int index, const std::string& value);
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, double value);
  Statement& bindNull(int index);
  // The next row: true when there is one; false at the end or on an error.
  bool step();
  // After step() returned false: true when it ended because the rows were done.
  bool done() const { return done_; }
  // Runs a statement that returns no rows; true when it succeeded.
  bool run();
  // Ready to run again with new bindings.
  void reset();
  int64_t integer(int column) const;
  std::string text(int column) const;
  double real(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool done_ = false;
};

// BEGIN IMMEDIATE at construction (the write lock taken at once, waiting up to the
// busy timeout), ROLLBACK at destruction unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  bool commit();

 private:
  Database& db_;
  bool begun_ = false;
  bool done_ = false;
};

// The default place: %LOCALAPPDATA%\readerflash\runs.db on Windows,
// $XDG_DATA_HOME/readerflash/runs.db or ~/.local/share/readerflash/runs.db on
// POSIX; "" when the environment names no such folder.
// (record_os_posix.cpp, record_os_win32.cpp)
std::string defaultDatabasePath();
