// A connection to a database server through ODBC: the system's driver manager on
// Windows (odbc32), unixODBC on POSIX, one code path for both.
//
//   OdbcConnection db;
//   OdbcError error;
//   if (!db.connect("DSN=factory", 10, error)) fail(error.message);
//   OdbcStatement insert(db, "INSERT INTO runs (serial, port) VALUES (?, ?)");
//   insert.bind(1, int64_t{20451}).bind(2, std::string("COM3"));
//   if (!insert.execute()) { if (insert.error().lost()) spool(); ... }
//
// Text crosses the interface as UTF-8 and the ODBC calls as UTF-16 (the "W"
// calls), so names and messages survive on both builds whatever the code page.
// Every message is one line, with the connection string's secrets masked
// (connection_string.h); the connection string itself is never kept in the clear
// beyond connect().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What went wrong, as far as a caller must tell: Lost when the server cannot be
// reached or the connection broke (SQLSTATE class 08, the server shutting down
// or ending the session: 57P01..57P03, or the driver reporting the connection
// dead), so the work can be kept and sent later; Failed for everything else
// (a bad statement, a constraint, a refused login where the driver tells one
// apart, which the PostgreSQL driver does not: see connect()).
enum class OdbcFailure { None, Lost, Failed };

struct OdbcError {
  OdbcFailure kind = OdbcFailure::None;
  std::string sqlState;  // of the first diagnostic record; "" when there was none
  std::string message;   // "SQLSTATE text; SQLSTATE text", one line, secrets masked
  bool lost() const { return kind == OdbcFailure::Lost; }
  explicit operator bool() const { return kind != OdbcFailure::None; }
};

// Whether a SQLSTATE means the connection is gone (see OdbcFailure).
bool isConnectionLostState(const std::string& sqlState);

// The value the data source dsn gives key in the driver manager's configuration
// (odbc.ini on POSIX, the registry on Windows; a user's DSN before the system's);
// "" when it gives none.
std::string dataSourceSetting(const std::string& dsn, const std::string& key);

// One thread at a time per connection and its statements.
class OdbcConnection {
 public:
  OdbcConnection() = default;
  ~OdbcConnection();  // disconnect()
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  // Connects with SQLDriverConnect, never prompting. loginTimeoutSeconds (at
  // least 1) bounds the login: an unreachable or silent server fails within it.
  // On failure false, with error.message "cannot connect to <shown string>:
  // <diagnostics>". The PostgreSQL driver reports every failed login as 08001,
  // a refused password too, so a failed connect is Lost: no connection to be had
  // now, for the message to say why. A connection starts in autocommit mode.
  bool connect(const std::string& connectionString, int loginTimeoutSeconds, OdbcError& error);
  // Rolls back an open transaction and disconnects; harmless when not connected.
  void disconnect();
  bool connected() const { return dbc_ != nullptr; }
  // The connection string as connect() was given it, secrets masked.
  const std::string& shownName() const { return shownName_; }

  // Runs one statement without parameters (SQLExecDirect); its rows, if any, are
  // discarded. False with error set.
  bool execute(const std::string& sql, OdbcError& error);

  // Manual commit: begin() turns autocommit off; commit() or rollback() end the
  // transaction (SQLEndTran) and turn autocommit back on. False with error set;
  // after a failed commit the transaction is rolled back.
  bool begin(OdbcError& error);
  bool commit(OdbcError& error);
  bool rollback(OdbcError& error);
  bool inTransaction() const { return inTransaction_; }

  // The diagnostics of a failed call on handle (of handleType), as an OdbcError;
  // for OdbcStatement.
  OdbcError diagnose(short handleType, void* handle) const;
  void* handle() const { return dbc_; }
  // Changes with every disconnect(), which frees the connection's statements.
  unsigned generation() const { return generation_; }

 private:
  friend class OdbcStatement;
  bool setAutocommit(bool on, OdbcError& error);
  // The statement handles of live OdbcStatements, freed by disconnect() before
  // the connection goes (a driver may keep what a statement holds otherwise).
  void adopt(void* stmt) { statements_.push_back(stmt); }
  void release(void* stmt);
  std::vector<void*> statements_;
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool inTransaction_ = false;
  unsigned generation_ = 0;
  std::string shownName_;
  std::vector<std::string> secrets_;
};

// A prepared statement (SQLPrepare once, SQLExecute as often as needed).
// Parameters are bound by position, from 1, and keep their values between
// executions until bound again; every position up to the highest bound must be
// bound. After execute(), fetch() steps through the rows and the column readers
// take the current row's columns by position, from 1, in any order. A statement
// must not outlive its OdbcConnection object; after the connection's disconnect()
// (which frees its statements) it only reports Lost.
class OdbcStatement {
 public:
  OdbcStatement(OdbcConnection& connection, const std::string& sql);
  ~OdbcStatement();
  OdbcStatement(const OdbcStatement&) = delete;
  OdbcStatement& operator=(const OdbcStatement&) = delete;

  // Whether the statement was prepared; error() says why not.
  bool ok() const { return live() && !prepareFailed_; }
  // The last call's failure; kind None when it succeeded (or fetch() reached the end).
  const OdbcError& error() const { return error_; }

  // An index below 1 makes the next execute() fail.
  OdbcStatement& bind(int index, const std::string& text);
  OdbcStatement& bind(int index, int64_t number);
  OdbcStatement& bindNull(int index);

  // Runs the statement with the bound parameters, closing the rows of the last
  // run first. False with error() set.
  bool execute();
  // The next row: true when there is one; false at the end (error() kind None)
  // or on a failure.
  bool fetch();
  // Rows changed by the last INSERT, UPDATE or DELETE; -1 when unknown.
  int64_t rowsAffected();

  // The current row's columns (from 1): NULL, and a column the row does not
  // have, as std::nullopt.
  std::optional<std::string> text(int column) const;
  // A column's value as a number; std::nullopt when NULL or not a whole number.
  std::optional<int64_t> integer(int column) const;
  bool isNull(int column) const { return !text(column).has_value(); }

 private:
  struct Parameter;                 // a bound value and its length, in the form ODBC reads it
  Parameter* parameter(int index);  // nullptr for an index below 1
  bool fail();
  bool readRow();

  // Whether stmt_ still names a statement of the connection.
  bool live() const;

  OdbcConnection& connection_;
  unsigned generation_;
  void* stmt_ = nullptr;
  bool prepareFailed_ = false;
  bool open_ = false;
  int badIndex_ = 1;  // below 1 when a bind named no parameter
  OdbcError error_;
  std::vector<Parameter> parameters_;
  std::vector<std::optional<std::string>> row_;
};
