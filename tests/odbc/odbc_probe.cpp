// Runs one scenario of the ODBC connection against a server and prints what it
// saw, one "key value" line at a time, for odbc_server_test to check. Built for
// both builds, so the same scenarios run natively and under Wine.
//
//   odbc_probe basics CONN          table, parameters, rows, transactions, errors
//   odbc_probe lock CONN KEY        an advisory lock between two connections
//   odbc_probe terminate CONN       the session ended by the server
//   odbc_probe connect CONN SECONDS one login attempt, timed
//   odbc_probe statements CONN KIND N   N statements of one kind, for counting
//
// Exit 0 when the scenario ran to its end (what it saw is in the lines), 1 with
// an "error" line when a step that must work failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "record/odbc_connection.h"

namespace {

// Flushed after each line, so that what was seen so far is not lost if a later step hangs or the
// process is ended.
void say(const std::string& key, const std::string& value) {
  std::printf("%s %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

// Returns the exit code as well, so a scenario can stop with a single return statement.
int fail(const std::string& step, const OdbcError& error) {
  say("error", step + ": " + error.message);
  return 1;
}

// Gives the checking test a fixed word for each kind. The question mark is reached only by a value
// outside the three listed.
const char* kindName(const OdbcError& error) {
  switch (error.kind) {
    case OdbcFailure::None:
      return "none";
    case OdbcFailure::Lost:
      return "lost";
    case OdbcFailure::Failed:
      return "failed";
  }
  return "?";
}

// Keeps NULL apart from an empty text, which is printed as nothing. A column that holds the word
// NULL would look the same.
std::string shown(const std::optional<std::string>& value) {
  return value ? *value : "NULL";
}

// The first column of the first row of sql; "" when there is none.
std::string single(OdbcConnection& db, const std::string& sql, OdbcError& error) {
  OdbcStatement statement(db, sql);
  // A false fetch can mean a failure or simply no row. In the second case the statement has no
  // error of its own, so one is made up, and callers can rely on error being set whenever no row
  // came.
  if (!statement.execute() || !statement.fetch()) {
    error = statement.error();
    if (!error) error.kind = OdbcFailure::Failed, error.message = "no row from " + sql;
    return "";
  }
  // Clears what an earlier call left behind, since the scenarios pass the same variable to many
  // calls.
  error = OdbcError{};
  return shown(statement.text(1));
}

// The steps build on each other: the row counts printed later depend on the four rows inserted
// first, and the insert statement is used again near the end. The table is dropped first, so rows
// of an earlier run cannot change the numbers.
int basics(const std::string& conn) {
  OdbcConnection db;
  OdbcError error;
  if (!db.connect(conn, 10, error)) return fail("connect", error);
  if (!db.execute("DROP TABLE IF EXISTS items", error) ||
      !db.execute("CREATE TABLE items (id bigint PRIMARY KEY, name text, note text, count bigint)",
                  error))
    return fail("create", error);

  struct Item {
    int64_t id;
    std::string name;
    const char* note;  // nullptr: NULL
    bool hasCount;
  };
  // The first name is split because a hex escape takes in every hex digit after it, and the letter
  // e is one. The rows cover text outside ASCII, a character that needs two UTF-16 units, an empty
  // string beside NULL, quotes and SQL inside a value, an id beyond 32 bits and a name of 3001
  // bytes.
  const Item items[] = {{1,
                         "Gr\xc3\xbc\xc3\x9f"
                         "e 20451",
                         nullptr, true},
                        {2, "", "x;y'); DROP TABLE items; --", false},
                        {3, "\xf0\x9d\x84\x9e clef", "O'Brien", true},
                        {-9000000000LL, std::string(3000, 'a') + "z", "long", true}};
  // Prepared once and executed for each item, so values of different length, and NULL after a
  // value, pass through the same four parameters.
  OdbcStatement insert(db, "INSERT INTO items (id, name, note, count) VALUES (?, ?, ?, ?)");
  if (!insert.ok()) return fail("prepare", insert.error());
  int64_t inserted = 0;
  for (const Item& item : items) {
    insert.bind(1, item.id).bind(2, item.name);
    // Each parameter is set in every round, to a value or to NULL, so that nothing bound for the
    // item before is carried over.
    if (item.note)
      insert.bind(3, std::string(item.note));
    else
      insert.bindNull(3);
    if (item.hasCount)
      insert.bind(4, item.id * 10);
    else
      insert.bindNull(4);
    if (!insert.execute()) return fail("insert", insert.error());
    inserted += insert.rowsAffected();
  }
  say("inserted", std::to_string(inserted));

  OdbcStatement select(db, "SELECT id, name, note, count FROM items WHERE id > ? ORDER BY id");
  // Leaves out the item with the negative id, so three rows are expected here.
  select.bind(1, int64_t{-1});
  if (!select.execute()) return fail("select", select.error());
  // A row is printed as count, id, name and note. The first one gives 10|1|, then the name, then
  // |NULL, because its count is ten times its id and its note was bound as NULL.
  while (select.fetch()) {
    std::string name = shown(select.text(2));
    if (name.size() > 40)
      name = "a*" + std::to_string(name.size() - 1) + "+" + name.substr(name.size() - 1);
    // Columns read out of order on purpose.
    say("row", shown(select.text(4)) + "|" + std::to_string(select.integer(1).value_or(-1)) + "|" +
                   name + "|" + shown(select.text(3)));
  }
  if (select.error()) return fail("fetch", select.error());
  // The same prepared statement again with another binding.
  select.bind(1, int64_t{-10000000000LL});
  if (!select.execute()) return fail("select again", select.error());
  int rows = 0;
  while (select.fetch()) ++rows;
  say("rows-again", std::to_string(rows));
  // Prints a line only if a row still comes after the end, so the line's absence is the good
  // result.
  if (select.fetch()) say("fetch-after-end", "row");
  OdbcStatement longRow(db, "SELECT name FROM items WHERE id = ?");
  longRow.bind(1, int64_t{-9000000000LL});
  if (!longRow.execute() || !longRow.fetch()) return fail("long row", longRow.error());
  // The length has to be 3001: 3000 times a, and a z at the end that would be missing if the text
  // were cut.
  say("long-name", std::to_string(longRow.text(1).value_or("").size()));

  if (!db.begin(error)) return fail("begin", error);
  if (!db.execute("INSERT INTO items (id, name) VALUES (10, 'kept only until rollback')", error))
    return fail("insert in transaction", error);
  OdbcConnection other;
  if (!other.connect(conn, 10, error)) return fail("connect other", error);
  // The connection that inserted sees its own open row and counts 5, while the other one still
  // counts 4. After the rollback both agree on 4 again.
  say("in-transaction", single(db, "SELECT count(*) FROM items", error));
  say("seen-by-other", single(other, "SELECT count(*) FROM items", error));
  if (!db.rollback(error)) return fail("rollback", error);
  say("after-rollback", single(db, "SELECT count(*) FROM items", error));

  if (!db.begin(error)) return fail("begin", error);
  OdbcStatement insertName(db, "INSERT INTO items (id, name) VALUES (?, ?)");
  insertName.bind(1, int64_t{11}).bind(2, std::string("committed"));
  if (!insertName.execute()) return fail("insert in transaction", insertName.error());
  if (!db.commit(error)) return fail("commit", error);
  // Read through the other connection, which can only count the new row, the fifth, once it is
  // really committed.
  say("after-commit", single(other, "SELECT count(*) FROM items", error));
  // No begin comes before this insert, so the other connection sees a sixth row only if the commit
  // has put the connection back to committing each statement.
  say("autocommit-again", db.execute("INSERT INTO items (id) VALUES (12)", error)
                              ? single(other, "SELECT count(*) FROM items", error)
                              : error.message);

  // Breaks the primary key with an id that exists. This and the failing statements after it run
  // outside a transaction, because PostgreSQL refuses further statements in a transaction once one
  // has failed.
  insert.bind(1, int64_t{1}).bind(2, std::string("twice")).bindNull(3).bindNull(4);
  bool duplicated = insert.execute();
  say("duplicate", duplicated
                       ? "accepted"
                       : std::string(kindName(insert.error())) + " " + insert.error().sqlState);
  OdbcStatement unknown(db, "SELECT nothing FROM no_such_table");
  bool ran = unknown.execute();
  say("bad-statement",
      ran ? "ran" : std::string(kindName(unknown.error())) + " " + unknown.error().sqlState);
  OdbcStatement unbound(db, "SELECT ? || ?");
  // Parameter 1 is left without a value on purpose. The message shows how the execute reports it.
  unbound.bind(2, std::string("b"));
  say("unbound", unbound.execute() ? "ran" : unbound.error().message);
  OdbcStatement noSuchIndex(db, "SELECT ?");
  // Parameters count from 1. Since bind returns the statement for chaining, a bad index can only
  // be noticed at the execute.
  noSuchIndex.bind(1, std::string("a")).bind(0, std::string("b"));
  say("index-0", noSuchIndex.execute() ? "ran" : noSuchIndex.error().message);
  // A statement kept past a disconnect is refused, not run on a freed handle.
  db.disconnect();
  say("after-disconnect", insert.execute() ? "ran" : kindName(insert.error()));
  return 0;
}

// The key is put into the SQL text as it stands, so it has to be an integer that PostgreSQL
// accepts. With a free key the first connection prints held and the second busy.
int lock(const std::string& conn, const std::string& key) {
  OdbcConnection first, second;
  OdbcError error;
  if (!first.connect(conn, 10, error) || !second.connect(conn, 10, error))
    return fail("connect", error);
  // The try variant answers at once instead of waiting, so the second connection gets busy rather
  // than hanging. The lock belongs to the session and lasts until that ends.
  const std::string sql =
      "SELECT CASE WHEN pg_try_advisory_lock(" + key + ") THEN 'held' ELSE 'busy' END";
  say("first", single(first, sql, error));
  say("second", single(second, sql, error));
  first.disconnect();
  // The server drops the lock when it has ended the first session, a moment
  // after the client has gone.
  std::string after;
  int tries = 0;
  // Each round is a new attempt to take the lock, so the round that prints held also holds it.
  // With 100 rounds and 50 ms between them it gives up after about five seconds. An error gives an
  // empty text and ends the loop too.
  for (; tries < 100; ++tries) {
    after = single(second, sql, error);
    if (after != "busy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("after-disconnect", after);
  return 0;
}

int terminate(const std::string& conn) {
  OdbcConnection victim, admin;
  OdbcError error;
  if (!victim.connect(conn, 10, error) || !admin.connect(conn, 10, error))
    return fail("connect", error);
  // The backend's process id has to be asked for on the victim's own connection, because the
  // admin's session is another process.
  std::string pid = single(victim, "SELECT pg_backend_pid()", error);
  if (error) return fail("pid", error);
  // The 5000 makes the server wait up to that many milliseconds for the session to be gone. After
  // yes, the victim's next statement cannot slip in before the end.
  say("terminated",
      single(admin,
             "SELECT CASE WHEN pg_terminate_backend(" + pid + ", 5000) THEN 'yes' ELSE 'no' END",
             error));
  OdbcStatement statement(victim, "SELECT 1");
  bool ran = statement.execute();
  say("victim",
      ran ? "ran" : std::string(kindName(statement.error())) + " " + statement.error().sqlState);
  say("victim-message", statement.error().message);
  // The same object is connected again, which shows whether a lost session leaves it usable. The
  // query afterwards proves that the new session works and not just the login.
  victim.disconnect();
  bool again = victim.connect(conn, 10, error);
  say("reconnected", again ? single(victim, "SELECT 'yes'", error) : error.message);
  return 0;
}

// A failed login is a result here and not a failed step, so it is printed and the exit code stays
// 0.
int connectOnce(const std::string& conn, int seconds) {
  OdbcConnection db;
  OdbcError error;
  // Uses the steady clock, so a change of the system time during a long wait cannot distort the
  // measured time.
  auto start = std::chrono::steady_clock::now();
  bool ok = db.connect(conn, seconds, error);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  say("result", ok ? "connected" : kindName(error));
  say("sqlstate", error.sqlState);
  say("message", error.message);
  say("shown", db.shownName());
  say("ms", std::to_string(ms.count()));
  return 0;
}

// N statements of one kind on one connection, so that counting the round trips of
// runs with different N gives the cost of one statement.
int statements(const std::string& conn, const std::string& kind, int count) {
  OdbcConnection db;
  OdbcError error;
  if (!db.connect(conn, 10, error)) return fail("connect", error);
  if (!db.execute("CREATE TABLE IF NOT EXISTS counted (id bigint, name text)", error))
    return fail("create", error);
  // Prepared for every kind, even those that do not use it, so that the fixed cost of the insert
  // kinds stays alike.
  OdbcStatement prepared(db, kind == "select" ? "SELECT id, name FROM counted WHERE id = ?"
                                              : "INSERT INTO counted (id, name) VALUES (?, ?)");
  if (!prepared.ok()) return fail("prepare", prepared.error());
  for (int i = 0; i < count; ++i) {
    bool ok = true;
    if (kind == "direct") {
      // The number is part of the SQL text, so each round sends a different statement and nothing
      // prepared can be reused.
      ok = db.execute("INSERT INTO counted (id, name) VALUES (" + std::to_string(i) + ", 'n')",
                      error);
    } else if (kind == "prepared") {
      ok = prepared.bind(1, int64_t{i}).bind(2, std::string("n")).execute();
      error = prepared.error();
    } else if (kind == "prepare-each") {
      // Lives for one round only, so preparing and releasing the statement are counted each time,
      // unlike the prepared kind.
      OdbcStatement each(db, "INSERT INTO counted (id, name) VALUES (?, ?)");
      ok = each.bind(1, int64_t{i}).bind(2, std::string("n")).execute();
      error = each.error();
    } else if (kind == "select") {
      ok = prepared.bind(1, int64_t{i}).execute();
      // Reads to the end of the result, so that the statement can be executed again in the next
      // round.
      while (ok && prepared.fetch()) {
      }
      error = prepared.error();
    } else if (kind == "transaction") {
      // Stops at the first step that fails, so a failed insert is not committed.
      ok = db.begin(error) && prepared.bind(1, int64_t{i}).bind(2, std::string("n")).execute() &&
           db.commit(error);
      // begin and commit report through error, but execute keeps its error in the statement, so it
      // has to be fetched from there.
      if (!ok && !error) error = prepared.error();
    }
    if (!ok) return fail(kind, error);
  }
  say("done", std::to_string(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 stands for a wrong call, apart from the 1 of a scenario whose step failed.
  if (argc < 3) {
    std::fprintf(stderr, "usage: odbc_probe basics|lock|terminate|connect|statements CONN ...\n");
    return 2;
  }
  std::string scenario = argv[1];
  std::string conn = argv[2];
  if (scenario == "basics") return basics(conn);
  // With an argument missing the condition is false and control falls through to the message at
  // the end, the same as for an unknown scenario.
  if (scenario == "lock" && argc > 3) return lock(conn, argv[3]);
  if (scenario == "terminate") return terminate(conn);
  if (scenario == "connect" && argc > 3) return connectOnce(conn, std::atoi(argv[3]));
  if (scenario == "statements" && argc > 4) return statements(conn, argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "odbc_probe: unknown scenario or missing arguments\n");
  return 2;
}
