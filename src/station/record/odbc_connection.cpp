/*
 * Talks to a database through ODBC with one connection object and the prepared statements made on
 * it. Text is turned from UTF-8 to UTF-16 on its way into a call and back on its way out, and a
 * failed ODBC call is read by diagnose() into an OdbcError that tells a lost connection from other
 * failures. A connection lists the statement handles made on it and frees them when it
 * disconnects; a generation number then tells the statement objects that their handles are gone.
 * Binding only stores values, which execute() hands to the driver, and fetch() copies a whole row
 * into memory for the column readers.
 */
#include "record/odbc_connection.h"

// The Windows ODBC headers need the Windows types declared first.
#ifdef _WIN32
#include <windows.h>
#endif
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "record/connection_string.h"

// toWide() and toUtf8() split and join surrogate pairs, which is right only for 16-bit units.
static_assert(sizeof(SQLWCHAR) == 2, "the ODBC calls take UTF-16");

namespace {

using WideText = std::basic_string<SQLWCHAR>;

bool succeeded(SQLRETURN code) {
  return code == SQL_SUCCESS || code == SQL_SUCCESS_WITH_INFO;
}

// One code point from UTF-8 at text[i], advancing i; U+FFFD for a malformed sequence.
char32_t nextCodePoint(const std::string& text, size_t& i) {
  // At least one byte is consumed even when it is malformed, so a caller's loop moves on. The
  // caller must make sure that i is within the text.
  unsigned char lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  // The lead byte gives the number of bytes that follow. 0x80 to 0xC1 cannot start a sequence
  // (0xC0 and 0xC1 would be overlong) and give -1; 0xF5 and above come out as 2 here and are
  // refused on the next line.
  int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
  if (extra < 0 || lead >= 0xF5) return 0xFFFD;
  // Keeps the payload bits of the lead byte: five, four or three for one, two or three bytes to
  // follow. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC, the euro sign.
  char32_t value = lead & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks a sequence is not consumed: it is decoded afresh by the next call, so a
    // cut character does not swallow the one after it.
    if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  bool overlong = (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  return value;
}

// UTF-16 never needs more units than UTF-8 needs bytes, so the reserved buffer does not grow.
// connect() relies on this when it wipes its copy of the connection string: no smaller, earlier
// buffer is left behind.
WideText toWide(const std::string& text) {
  WideText wide;
  wide.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = nextCodePoint(text, i);
    // Beyond 16 bits a code point becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      wide += static_cast<SQLWCHAR>(0xD800 + (c >> 10));
      wide += static_cast<SQLWCHAR>(0xDC00 + (c & 0x3FF));
    } else {
      wide += static_cast<SQLWCHAR>(c);
    }
  }
  return wide;
}

std::string toUtf8(const SQLWCHAR* wide, size_t length) {
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char32_t c = wide[i];
    // A high surrogate counts only with a low one right after it, and the pair is consumed
    // together. A surrogate on its own becomes U+FFFD, since UTF-8 has no form for it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// Line ends and tabs in a driver's message become blanks, runs of blanks one.
std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    // The test for an empty line drops leading blanks as well: " a\r\n\tb " becomes "a b".
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line += blank ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// For failures found here and not by the driver, so sqlState stays empty.
OdbcError failure(OdbcFailure kind, const std::string& message) {
  OdbcError error;
  error.kind = kind;
  error.message = message;
  return error;
}

SQLHANDLE asHandle(void* handle) {
  return static_cast<SQLHANDLE>(handle);
}

}  // namespace

bool isConnectionLostState(const std::string& sqlState) {
  // The first test takes the whole class, such as 08001 and 08S01; an empty state matches nothing.
  return sqlState.compare(0, 2, "08") == 0 || sqlState == "57P01" || sqlState == "57P02" ||
         sqlState == "57P03";
}

std::string dataSourceSetting(const std::string& dsn, const std::string& key) {
  if (dsn.empty() || key.empty()) return "";
  std::vector<char> value(4096);
  // The empty default makes a missing entry yield length 0, the same result as an entry with an
  // empty value. The length is held to the buffer, so at most 4095 characters come back.
  int length = SQLGetPrivateProfileString(dsn.c_str(), key.c_str(), "", value.data(),
                                          static_cast<int>(value.size()), "odbc.ini");
  if (length <= 0) return "";
  return std::string(value.data(), std::min(static_cast<size_t>(length), value.size() - 1));
}

// ---- OdbcConnection ----

OdbcConnection::~OdbcConnection() {
  disconnect();
}

// Must run before the failed handle is freed or used again, because the next ODBC call on a handle
// discards its diagnostics. For the same reason the question whether the connection is dead comes
// after the records have been read.
OdbcError OdbcConnection::diagnose(short handleType, void* handle) const {
  OdbcError error;
  error.kind = OdbcFailure::Failed;
  std::string message;
  bool lostState = false;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[6] = {};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> text(512);
    SQLSMALLINT length = 0;
    SQLRETURN code = SQLGetDiagRecW(handleType, asHandle(handle), record, state, &native,
                                    text.data(), static_cast<SQLSMALLINT>(text.size()), &length);
    // The message was cut. The length leaves out the terminator, so one of 700 units needs a
    // buffer of 701, and the same record is then read again.
    if (code == SQL_SUCCESS_WITH_INFO && length >= static_cast<SQLSMALLINT>(text.size())) {
      text.resize(static_cast<size_t>(length) + 1);
      code = SQLGetDiagRecW(handleType, asHandle(handle), record, state, &native, text.data(),
                            static_cast<SQLSMALLINT>(text.size()), &length);
    }
    if (!succeeded(code)) break;
    std::string stateText = toUtf8(state, 5);
    size_t textLength =
        std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), text.size() - 1);
    // The reported state is the first record's, but a lost connection counts in whichever record
    // it shows up.
    if (record == 1) error.sqlState = stateText;
    lostState = lostState || isConnectionLostState(stateText);
    if (!message.empty()) message += "; ";
    message += stateText + " " + oneLine(toUtf8(text.data(), textLength));
  }
  if (message.empty()) message = "the driver gave no reason";
  // Masked after the records are joined, so the text of each driver message passes through it.
  error.message = maskSecrets(message, secrets_);
  // A driver that reports a broken link under a general SQLSTATE still knows
  // that its connection is dead.
  SQLUINTEGER dead = SQL_CD_FALSE;
  if (!lostState && dbc_ &&
      succeeded(SQLGetConnectAttr(asHandle(dbc_), SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)))
    lostState = dead == SQL_CD_TRUE;
  if (lostState) error.kind = OdbcFailure::Lost;
  return error;
}

bool OdbcConnection::connect(const std::string& connectionString, int loginTimeoutSeconds,
                             OdbcError& error) {
  disconnect();
  // Both are set before anything can fail: the messages below use the shown name, and diagnose()
  // masks with the secrets.
  shownName_ = showConnectionString(connectionString);
  secrets_ = connectionSecrets(connectionString);
  SQLHANDLE env = SQL_NULL_HANDLE;
  SQLHANDLE dbc = SQL_NULL_HANDLE;
  // The order is ODBC's: the version must be set before a connection handle can be made. If a step
  // fails there is no connection handle yet, so only the environment needs freeing.
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
      !succeeded(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)),
                               0)) ||
      !succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    if (env) SQLFreeHandle(SQL_HANDLE_ENV, env);
    error = failure(OdbcFailure::Failed,
                    "cannot connect to " + shownName_ + ": no ODBC driver manager could be set up");
    return false;
  }
  env_ = env;
  // In ODBC a login timeout of 0 means to wait without limit, so 0 and negative values become one
  // second.
  SQLULEN seconds = static_cast<SQLULEN>(std::max(loginTimeoutSeconds, 1));
  // A driver without a login time limit refuses the attribute (HYC00); its
  // login then waits as long as the driver does, which is all we can have.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  WideText wide = toWide(connectionString);
  SQLRETURN code =
      SQLDriverConnectW(dbc, nullptr, &wide[0], SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // Overwrites the wide copy of the connection string, with its password, on success and failure
  // alike.
  std::fill(wide.begin(), wide.end(), SQLWCHAR(0));
  if (!succeeded(code)) {
    // Until connected, the connection cannot be asked whether it is dead: the
    // SQLSTATE decides (08001 for every failed login with the PostgreSQL driver).
    error = diagnose(SQL_HANDLE_DBC, dbc);
    error.message = "cannot connect to " + shownName_ + ": " + error.message;
    // The connection goes before its environment, which cannot be freed while it has one. dbc_ was
    // never set and env_ is cleared, so a later disconnect() frees neither again.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    env_ = nullptr;
    return false;
  }
  // Set only now that the login succeeded, as connected() goes by this handle.
  dbc_ = dbc;
  inTransaction_ = false;
  error = OdbcError{};
  return true;
}

void OdbcConnection::release(void* stmt) {
  // Taken off the list first, or disconnect() would free the same handle a second time.
  statements_.erase(std::remove(statements_.begin(), statements_.end(), stmt), statements_.end());
  SQLFreeHandle(SQL_HANDLE_STMT, asHandle(stmt));
}

void OdbcConnection::disconnect() {
  // Works from the inside out: statements, open transaction, connection, environment. ODBC refuses
  // to disconnect while a transaction is open, hence the rollback before it.
  for (void* stmt : statements_) SQLFreeHandle(SQL_HANDLE_STMT, asHandle(stmt));
  statements_.clear();
  if (dbc_) {
    if (inTransaction_) SQLEndTran(SQL_HANDLE_DBC, asHandle(dbc_), SQL_ROLLBACK);
    // A connection the server has already ended fails to disconnect cleanly;
    // its handles are freed all the same.
    SQLDisconnect(asHandle(dbc_));
    SQLFreeHandle(SQL_HANDLE_DBC, asHandle(dbc_));
    // Without this, a statement from before a reconnect would see a connected object and use its
    // freed handle.
    ++generation_;
  }
  if (env_) SQLFreeHandle(SQL_HANDLE_ENV, asHandle(env_));
  dbc_ = nullptr;
  env_ = nullptr;
  inTransaction_ = false;
}

bool OdbcConnection::execute(const std::string& sql, OdbcError& error) {
  if (!dbc_) {
    error = failure(OdbcFailure::Lost, "not connected to " + shownName_);
    return false;
  }
  SQLHANDLE stmt = SQL_NULL_HANDLE;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, asHandle(dbc_), &stmt))) {
    error = diagnose(SQL_HANDLE_DBC, dbc_);
    return false;
  }
  WideText wide = toWide(sql);
  SQLRETURN code = SQLExecDirectW(stmt, &wide[0], static_cast<SQLINTEGER>(wide.size()));
  // SQL_NO_DATA is what an UPDATE or DELETE that matched no row may return, so it counts as
  // success.
  bool ok = succeeded(code) || code == SQL_NO_DATA;
  error = ok ? OdbcError{} : diagnose(SQL_HANDLE_STMT, stmt);
  SQLFreeHandle(SQL_HANDLE_STMT, stmt);
  return ok;
}

// Leaves inTransaction_ alone; begin(), commit() and rollback() keep it in step.
bool OdbcConnection::setAutocommit(bool on, OdbcError& error) {
  if (!dbc_) {
    error = failure(OdbcFailure::Lost, "not connected to " + shownName_);
    return false;
  }
  SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  if (!succeeded(SQLSetConnectAttr(asHandle(dbc_), SQL_ATTR_AUTOCOMMIT,
                                   reinterpret_cast<SQLPOINTER>(value), 0))) {
    error = diagnose(SQL_HANDLE_DBC, dbc_);
    return false;
  }
  return true;
}

bool OdbcConnection::begin(OdbcError& error) {
  if (inTransaction_) {
    error = failure(OdbcFailure::Failed, "a transaction is already open");
    return false;
  }
  // No BEGIN is sent: with autocommit off, the driver opens the transaction at the next statement.
  // The flag is set only after the switch succeeded.
  if (!setAutocommit(false, error)) return false;
  inTransaction_ = true;
  error = OdbcError{};
  return true;
}

bool OdbcConnection::commit(OdbcError& error) {
  if (!inTransaction_) {
    error = failure(OdbcFailure::Failed, "no transaction is open");
    return false;
  }
  if (!succeeded(SQLEndTran(SQL_HANDLE_DBC, asHandle(dbc_), SQL_COMMIT))) {
    error = diagnose(SQL_HANDLE_DBC, dbc_);
    // The flag is still set here, so rollback() accepts the call. Its own outcome goes into a
    // separate error, so the caller gets the reason the commit failed.
    OdbcError ignored;
    rollback(ignored);
    return false;
  }
  inTransaction_ = false;
  return setAutocommit(true, error);
}

bool OdbcConnection::rollback(OdbcError& error) {
  if (!inTransaction_) {
    error = failure(OdbcFailure::Failed, "no transaction is open");
    return false;
  }
  // Cleared whatever the outcome, and autocommit is restored even when the rollback fails. If both
  // steps fail, the rollback's error is the one reported.
  inTransaction_ = false;
  bool ended = succeeded(SQLEndTran(SQL_HANDLE_DBC, asHandle(dbc_), SQL_ROLLBACK));
  if (!ended) error = diagnose(SQL_HANDLE_DBC, dbc_);
  OdbcError autocommitError;
  bool restored = setAutocommit(true, autocommitError);
  if (ended && !restored) error = autocommitError;
  if (ended && restored) error = OdbcError{};
  return ended && restored;
}

// ---- OdbcStatement ----

struct OdbcStatement::Parameter {
  // Unbound is the default, so execute() can find the positions that a bind skipped.
  enum class Type { Unbound, Text, Number, Null } type = Type::Unbound;
  WideText text;
  SQLBIGINT number = 0;
  // The driver is given the address of this field and reads it during SQLExecute, so it must live
  // as long as the value.
  SQLLEN indicator = 0;
};

// A failure here is kept in error_ and prepareFailed_ for ok() and execute() to report.
OdbcStatement::OdbcStatement(OdbcConnection& connection, const std::string& sql)
    : connection_(connection), generation_(connection.generation()) {
  if (!connection.connected()) {
    error_ = failure(OdbcFailure::Lost, "not connected to " + connection.shownName());
    prepareFailed_ = true;
    return;
  }
  SQLHANDLE stmt = SQL_NULL_HANDLE;
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, asHandle(connection.handle()), &stmt))) {
    error_ = connection.diagnose(SQL_HANDLE_DBC, connection.handle());
    prepareFailed_ = true;
    return;
  }
  stmt_ = stmt;
  // Listed before it is prepared, so the handle is freed even when SQLPrepare fails.
  connection.adopt(stmt_);
  WideText wide = toWide(sql);
  if (!succeeded(SQLPrepareW(stmt, &wide[0], static_cast<SQLINTEGER>(wide.size())))) {
    error_ = connection.diagnose(SQL_HANDLE_STMT, stmt_);
    prepareFailed_ = true;
  }
}

OdbcStatement::~OdbcStatement() {
  if (live()) connection_.release(stmt_);
}

// A disconnect() has freed the connection's statements.
bool OdbcStatement::live() const {
  // For example, a statement made in generation 0 stays dead after a reconnect, when the
  // connection is open again but in generation 1.
  return stmt_ != nullptr && connection_.connected() && connection_.generation() == generation_;
}

OdbcStatement::Parameter* OdbcStatement::parameter(int index) {
  if (index < 1) {
    badIndex_ = index;
    return nullptr;
  }
  size_t position = static_cast<size_t>(index);
  // Binding position 3 first makes three entries, with 1 and 2 unbound. Growing may move the
  // entries, so the returned pointer is good only until the next call.
  if (parameters_.size() < position) parameters_.resize(position);
  return &parameters_[position - 1];
}

// Only stores the value, already in UTF-16; the driver sees it in execute().
OdbcStatement& OdbcStatement::bind(int index, const std::string& text) {
  if (Parameter* p = parameter(index)) {
    p->type = Parameter::Type::Text;
    p->text = toWide(text);
  }
  return *this;
}

OdbcStatement& OdbcStatement::bind(int index, int64_t number) {
  if (Parameter* p = parameter(index)) {
    p->type = Parameter::Type::Number;
    p->number = number;
  }
  return *this;
}

OdbcStatement& OdbcStatement::bindNull(int index) {
  if (Parameter* p = parameter(index)) p->type = Parameter::Type::Null;
  return *this;
}

bool OdbcStatement::fail() {
  error_ = connection_.diagnose(SQL_HANDLE_STMT, stmt_);
  return false;
}

bool OdbcStatement::execute() {
  // A failed prepare is left out here, so that its own error remains for the caller instead of a
  // general one.
  if (!live() && !prepareFailed_) {
    error_ = failure(OdbcFailure::Lost, "not connected to " + connection_.shownName());
    return false;
  }
  if (!ok()) return false;
  if (badIndex_ < 1) {
    error_ = failure(OdbcFailure::Failed, "parameter " + std::to_string(badIndex_) +
                                              " does not exist (they count from 1)");
    return false;
  }
  // A statement with an open cursor cannot be executed again. SQL_CLOSE drops the remaining rows
  // but keeps the statement prepared.
  if (open_) SQLFreeStmt(asHandle(stmt_), SQL_CLOSE);
  open_ = false;
  row_.clear();
  SQLHANDLE stmt = asHandle(stmt_);
  // Bound anew on each run because the driver is given addresses: a bind since the last run may
  // have moved the entries or their text.
  for (size_t i = 0; i < parameters_.size(); ++i) {
    Parameter& p = parameters_[i];
    SQLUSMALLINT position = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN code = SQL_ERROR;
    switch (p.type) {
      case Parameter::Type::Unbound:
        error_ =
            failure(OdbcFailure::Failed, "parameter " + std::to_string(i + 1) + " is not bound");
        return false;
      case Parameter::Type::Text:
        // The length is in bytes but the column size in characters: "COM3" gives 8 and 4. An empty
        // text still declares size 1, since a driver may refuse 0, and its length of 0 keeps it
        // apart from NULL.
        p.indicator = static_cast<SQLLEN>(p.text.size() * sizeof(SQLWCHAR));
        code = SQLBindParameter(stmt, position, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                std::max<SQLULEN>(p.text.size(), 1), 0, &p.text[0], p.indicator,
                                &p.indicator);
        break;
      case Parameter::Type::Number:
        p.indicator = 0;
        code = SQLBindParameter(stmt, position, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                &p.number, 0, &p.indicator);
        break;
      case Parameter::Type::Null:
        p.indicator = SQL_NULL_DATA;
        code = SQLBindParameter(stmt, position, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0,
                                nullptr, 0, &p.indicator);
        break;
    }
    if (!succeeded(code)) return fail();
  }
  SQLRETURN code = SQLExecute(stmt);
  if (!succeeded(code) && code != SQL_NO_DATA) return fail();
  SQLSMALLINT columns = 0;
  // Only a result with columns can be fetched from; after an INSERT without one, fetch() returns
  // false at once.
  if (succeeded(SQLNumResultCols(stmt, &columns)) && columns > 0) open_ = true;
  error_ = OdbcError{};
  return true;
}

bool OdbcStatement::fetch() {
  // Cleared first, so that after the end or a failure the column readers give nothing instead of
  // the previous row.
  row_.clear();
  if (!ok() || !open_) return false;
  SQLRETURN code = SQLFetch(asHandle(stmt_));
  if (code == SQL_NO_DATA) {
    error_ = OdbcError{};
    return false;
  }
  if (!succeeded(code)) return fail();
  return readRow();
}

// Every column of the current row as text, read in pieces until whole.
bool OdbcStatement::readRow() {
  SQLSMALLINT columns = 0;
  if (!succeeded(SQLNumResultCols(asHandle(stmt_), &columns))) return fail();
  std::vector<SQLWCHAR> buffer(1024);
  const SQLLEN bufferBytes = static_cast<SQLLEN>(buffer.size() * sizeof(SQLWCHAR));
  // Columns are read from left to right because a driver need not support SQLGetData in another
  // order. Storing them is what lets the caller read them in any order.
  for (SQLSMALLINT column = 1; column <= columns; ++column) {
    WideText value;
    bool isNull = false;
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN code = SQLGetData(asHandle(stmt_), static_cast<SQLUSMALLINT>(column), SQL_C_WCHAR,
                                  buffer.data(), bufferBytes, &indicator);
      if (code == SQL_NO_DATA) break;
      if (!succeeded(code)) return fail();
      if (indicator == SQL_NULL_DATA) {
        isNull = true;
        break;
      }
      // The indicator tells the bytes left before this call, and a full buffer gives one unit to
      // the terminator. A value of 3000 units reports 6000, 3954 and 1908 bytes and arrives as
      // 1023, 1023 and 954 units.
      bool truncated = indicator == SQL_NO_TOTAL || indicator >= bufferBytes;
      size_t chars =
          truncated ? buffer.size() - 1 : static_cast<size_t>(indicator) / sizeof(SQLWCHAR);
      value.append(buffer.data(), chars);
      // A cut piece comes with SQL_SUCCESS_WITH_INFO, so the loop asks again; plain success means
      // that the value is complete.
      if (code == SQL_SUCCESS) break;
    }
    if (isNull)
      row_.emplace_back(std::nullopt);
    else
      row_.emplace_back(toUtf8(value.data(), value.size()));
  }
  error_ = OdbcError{};
  return true;
}

int64_t OdbcStatement::rowsAffected() {
  // Also the answer for a statement that is not usable.
  SQLLEN rows = -1;
  if (!ok() || !succeeded(SQLRowCount(asHandle(stmt_), &rows))) return -1;
  return rows;
}

std::optional<std::string> OdbcStatement::text(int column) const {
  if (column < 1 || static_cast<size_t>(column) > row_.size()) return std::nullopt;
  return row_[static_cast<size_t>(column) - 1];
}

std::optional<int64_t> OdbcStatement::integer(int column) const {
  std::optional<std::string> value = text(column);
  // An empty text must be caught here, as strtoll would turn it into 0 without complaint.
  if (!value || value->empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it. "42" gives 42; "42.5" stops at the point
  // and 9223372036854775808 overflows, so both give nothing.
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(value->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return number;
}
