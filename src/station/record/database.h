// The run database: one SQLite file that holds the serial-number ledger and a row
// per run (schema in database.cpp, its version in PRAGMA user_version), and a
// random identity made with it. Kept in rollback-journal mode (DELETE) with
// synchronous=FULL: every committed transaction is in the main file itself, so
// losing or deleting a side file after a crash or a kill loses nothing committed,
// and a commit survives a power loss. A busy timeout lets several readerflash
// processes on one bench take turns instead of failing.
//
// A file at the database's name is either a whole readerflash database or refused:
// a new one is made under a temporary name beside it and renamed into place once
// its schema is in, so no crash leaves a half-made one there. Every open checks the
// file and refuses a damaged one: a job's whole (PRAGMA quick_check), a query's in a
// time that does not grow with the file (Database::open), what a query meets beyond
// that told by damaged(). A database of an older
// schema is brought up to date on open; one from a newer readerflash is refused
// untouched.
#pragma once

#include <cstdint>
#include <string>

#include "station/os/record_os.h"  // defaultDatabasePath

struct sqlite3;
struct sqlite3_stmt;

// The schema version this readerflash creates and understands. Version 1 (no
// identity, fewer indexes, WAL mode) and version 2 (an exit code in every run's
// row, 0 where the run had none) are migrated on open.
constexpr int DATABASE_SCHEMA_VERSION = 3;
// How long a statement waits for another process's transaction before it fails.
constexpr int DATABASE_BUSY_MS = 5000;

// What the database is opened for. A job creates it (and its folder) when there is
// none and must be able to write it; a query never creates anything. A job's open
// checks the whole file; a query's checks the header, the schema and our tables,
// the table of serial ranges whole and each other table at its first and last row
// (every page read checked as it is read, PRAGMA cell_size_check).
enum class DatabaseUse { Job, Query };

// Why a damaged database is refused: what to do, and what not to.
extern const char* const DATABASE_DAMAGED;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens the database at path (UTF-8) for use, creating it for a job when there
  // is no file at that name, and brings an older schema up to date. False with a
  // one-line reason (without the path) when there is none (a query), it is not a
  // regular file, not a readerflash database, damaged, of a newer schema, or
  // cannot be read, or for a job written. Nothing is created or changed at path
  // when it is refused.
  bool open(const std::string& path, std::string& error, DatabaseUse use = DatabaseUse::Job);
  sqlite3* handle() const { return db_; }
  // The path it was opened with.
  const std::string& path() const { return path_; }
  // The last error of the connection as one line that says what to do: a full
  // disk, a read-only side file, a damaged file, a disk I/O error each told apart;
  // SQLite's own text otherwise.
  std::string lastError() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Runs statements that return no rows; false with error set (lastError()).
  bool exec(const std::string& sql, std::string& error);
  // True once a statement met a damaged file (SQLITE_CORRUPT, SQLITE_NOTADB): what
  // it read is not to be taken as what the database holds.
  bool damaged() const { return damaged_; }
  // Notes the result of an SQLite call on this connection (for damaged()).
  void noteResult(int code);

 private:
  bool check(DatabaseUse use, std::string& error);
  bool migrate(int from, std::string& error);
  // What the file is, read by check() inside a read transaction.
  struct Shape {
    int64_t version = 0;  // user_version
    std::string mode;     // journal_mode
    std::string health;   // "ok" when the check found nothing wrong
    size_t ours = 0;      // of OUR_TABLES present
    size_t tables = 0;    // tables in all
  };
  bool readShape(DatabaseUse use, Shape& shape);
  bool probeForQuery(std::string& health);
  sqlite3* db_ = nullptr;
  std::string path_;
  bool damaged_ = false;
};

// The random identity made when the database was created (or first opened by a
// readerflash that keeps one): 32 lower-case hex digits; "" when it cannot be read.
std::string databaseIdentity(Database& db);

// A prepared statement. Parameters are bound by name (":serial") or by 1-based
// index, columns read by their name in the result or by 0-based index. A name the
// statement does not have makes the statement fail: step() and run() return false.
// step() is true while a row is there, done() tells whether the last step ended
// without error.
class Statement {
 public:
  Statement(Database& db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr && !badName_; }
  Statement& bind(const char* name, const std::string& value);
  Statement& bind(const char* name, int64_t value);
  Statement& bind(const char* name, double value);
  Statement& bindNull(const char* name);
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
  // The current row's column by name (as the SELECT names it); a name the result
  // does not have reads as 0, "" or NULL and marks the statement failed.
  int64_t integer(const char* column) const;
  std::string text(const char* column) const;
  double real(const char* column) const;
  bool isNull(const char* column) const;
  int64_t integer(int column) const;
  std::string text(int column) const;
  double real(int column) const;
  bool isNull(int column) const;

 private:
  int parameter(const char* name);
  int column(const char* name) const;
  Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool done_ = false;
  mutable bool badName_ = false;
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
