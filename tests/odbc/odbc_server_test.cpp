// The ODBC connection against a real PostgreSQL server (a throw-away cluster per
// test), through Debian's psqlODBC driver: natively through unixODBC, and the
// Windows build under Wine, whose odbc32 hands the calls to the host's unixODBC.
// Both builds run the same scenarios (odbc_probe) and must print the same lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "record/odbc_connection.h"
#include "round_trip_counter.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/wine.h"

namespace {

struct Build {
  const char* name;
  bool windows;
};

void PrintTo(const Build& build, std::ostream* out) {
  *out << build.name;
}

std::string windowsProbe() {
  std::string path = wine::windowsBuildDir() + "/tests/odbc/win/odbc_probe.exe";
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of the first "key value" line; "<no KEY line>" when there is none.
std::string valueOf(const std::string& text, const std::string& key) {
  for (const std::string& line : linesOf(text))
    if (line.compare(0, key.size() + 1, key + " ") == 0) return line.substr(key.size() + 1);
  return "<no " + key + " line>";
}

// A socket that listens on 127.0.0.1 and never accepts: a client's TCP connect
// succeeds (the kernel completes it) and then hears nothing, as from a server
// that has hung or a firewall that swallows packets after the handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port of 127.0.0.1 that refuses connections: bound (so no one else takes it)
// but not listening.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class OdbcServer : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    if (GetParam().windows) {
      std::string why;
      if (wine::loader().empty())
        why = "Wine is not installed";
      else if (windowsProbe().empty())
        why =
            "the Windows build has no tests/odbc/win/odbc_probe.exe (cmake --build --preset "
            "windows)";
      else if (!wine::ensurePrefix())
        why = "the Wine prefix cannot be made";
      if (!why.empty()) {
        if (wine::required()) FAIL() << why;
        GTEST_SKIP() << why;
      }
    }
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
  }

  // Runs the probe of this build; a failure to start or a time limit fails the test.
  ProcessResult probe(const std::vector<std::string>& args, int timeoutMs = 60000) {
    ProcessOptions options;
    options.timeoutMs = timeoutMs;
    ProcessResult result;
    if (GetParam().windows) {
      result = wine::run(windowsProbe(), args, options);
    } else {
      std::vector<std::string> argv = {ODBC_PROBE};
      argv.insert(argv.end(), args.begin(), args.end());
      result = runProcess(argv, options);
    }
    EXPECT_FALSE(result.timedOut) << "odbc_probe " << args[0] << " ran into its time limit";
    return result;
  }

  std::string connectionTo(int port, const std::string& password) const {
    return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + std::to_string(port) +
           ";Database=" + cluster_.database() + ";UID=" + cluster_.role() + ";PWD=" + password;
  }

  std::string conn() const { return cluster_.connectionString(); }

  DriverLogs driverLogs_;  // removed with the test
  PgCluster cluster_;
};

const Build kBuilds[] = {{"native", false}, {"windows", true}};

INSTANTIATE_TEST_SUITE_P(Builds, OdbcServer, ::testing::ValuesIn(kBuilds),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return std::string(info.param.name);
                         });

// Table, parameters (text with quotes and separators, non-ASCII, NULL, long
// values), rows read by column in any order, a prepared statement run again,
// rollback and commit seen from a second connection, and the errors a caller
// must tell apart.
TEST_P(OdbcServer, StatementsParametersRowsAndTransactions) {
  ProcessResult r = probe({"basics", conn()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> expected = {
      "inserted 4",
      "row 10|1|Gr\xc3\xbc\xc3\x9f"
      "e 20451|NULL",
      "row NULL|2||x;y'); DROP TABLE items; --",
      "row 30|3|\xf0\x9d\x84\x9e clef|O'Brien",
      "rows-again 4",
      "long-name 3001",
      "in-transaction 5",
      "seen-by-other 4",
      "after-rollback 4",
      "after-commit 5",
      "autocommit-again 6",
      "duplicate failed 23505",
      "bad-statement failed 42P01",
      "unbound parameter 1 is not bound",
      "index-0 parameter 0 does not exist (they count from 1)",
      "after-disconnect lost",
  };
  EXPECT_EQ(linesOf(r.out), expected) << r.err;
}

// The server's own session marks a live job: an advisory lock is held against a
// second connection and dropped by the server when the first one ends.
TEST_P(OdbcServer, AdvisoryLockLastsAsLongAsItsConnection) {
  ProcessResult r = probe({"lock", conn(), "20451"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(linesOf(r.out),
            (std::vector<std::string>{"first held", "second busy", "after-disconnect held"}))
      << r.err;
}

// pg_terminate_backend ends a session as a restarted server or a dropped link
// would: the next statement fails as lost (the driver says HY000, but knows its
// connection is dead), and a new connection works.
TEST_P(OdbcServer, SessionEndedByTheServerIsLost) {
  ProcessResult r = probe({"terminate", conn()});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(valueOf(r.out, "terminated"), "yes");
  EXPECT_EQ(valueOf(r.out, "victim").substr(0, 5), "lost ") << r.out;
  EXPECT_NE(valueOf(r.out, "victim-message").find("terminating connection"), std::string::npos)
      << r.out;
  EXPECT_EQ(valueOf(r.out, "reconnected"), "yes");
}

// A refused login names the server, never a password: neither the one given nor
// the right one, in the message, anywhere the probe printed, or in the driver's
// own log files. (psqlODBC reports every failed login as 08001, so it counts as
// lost: a caller refuses the job at its start either way.)
TEST_P(OdbcServer, WrongPasswordMessageHoldsNoPassword) {
  const std::string wrong = "wrong-" + cluster_.password().substr(0, 4) + "-pass-97531";
  DriverLogs logs;
  ProcessResult r = probe({"connect", cluster_.connectionString(wrong), "5"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(valueOf(r.out, "result"), "lost");
  std::string message = valueOf(r.out, "message");
  EXPECT_NE(message.find("Server=127.0.0.1;Port=" + std::to_string(cluster_.port())),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("PWD=***"), std::string::npos) << message;
  EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
  for (const std::string& secret : {wrong, cluster_.password()}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
    for (const std::string& log : logs.fresh())
      EXPECT_EQ(readFile(log).find(secret), std::string::npos) << log;
  }
}

// A password holding the connection string's separators logs in when braced,
// and is shown masked as a whole.
TEST_P(OdbcServer, BracedPasswordWithSeparatorsLogsIn) {
  const std::string password = "p;w}d=" + cluster_.password().substr(0, 8) + " x";
  ASSERT_TRUE(
      cluster_.superuserSql("ALTER ROLE " + cluster_.role() + " PASSWORD '" + password + "';"))
      << cluster_.error();
  ProcessResult r =
      probe({"connect", connectionTo(cluster_.port(), "{p;w}}d=" + password.substr(6) + "}"), "5"});
  EXPECT_EQ(valueOf(r.out, "result"), "connected") << r.out << r.err;
  const std::string shown = valueOf(r.out, "shown");
  ASSERT_NE(shown.rfind(";UID="), std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.rfind(";UID=")), ";UID=" + cluster_.role() + ";PWD=***") << shown;
  EXPECT_EQ(r.out.find(password.substr(6)), std::string::npos) << r.out;
}

// A server that cannot be reached fails the login at once (port closed) or
// within the login time limit (a listener that never answers), naming the server.
TEST_P(OdbcServer, UnreachableServerFailsWithinTheLoginLimit) {
  ClosedPort closed;
  SilentListener silent;
  struct Case {
    const char* name;
    int port;
    int limitSeconds;
    long atLeastMs;
    long atMostMs;
  } const cases[] = {
      {"port closed", closed.port(), 5, 0, 3000},
      {"server silent", silent.port(), 2, 1500, 6000},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.port, 0) << c.name;
    ProcessResult r = probe(
        {"connect", connectionTo(c.port, "unused-secret-8642"), std::to_string(c.limitSeconds)});
    EXPECT_EQ(valueOf(r.out, "result"), "lost") << c.name << r.out << r.err;
    EXPECT_EQ(valueOf(r.out, "sqlstate").substr(0, 2), "08") << c.name;
    std::string message = valueOf(r.out, "message");
    EXPECT_NE(message.find("Port=" + std::to_string(c.port) + ";"), std::string::npos) << message;
    EXPECT_EQ(r.out.find("unused-secret-8642"), std::string::npos) << r.out;
    long ms = std::atol(valueOf(r.out, "ms").c_str());
    EXPECT_GE(ms, c.atLeastMs) << c.name;
    EXPECT_LE(ms, c.atMostMs) << c.name;
  }
}

// What a statement costs in round trips to the server, counted by a relay
// between the probe and the server: each kind run 1 and 1 + kExtra times on one
// connection, the difference divided by kExtra. Printed for the record; the
// assertions hold what the design relies on.
TEST_P(OdbcServer, RoundTripsPerStatement) {
  constexpr int kExtra = 10;
  RoundTripCounter counter;
  ASSERT_TRUE(counter.start(cluster_.port()));
  struct Setting {
    const char* name;
    const char* options;
  } const settings[] = {{"driver defaults", ""},
                        {"UseServerSidePrepare=0", ";UseServerSidePrepare=0"}};
  const char* kinds[] = {"direct", "prepared", "prepare-each", "select", "transaction"};
  std::map<std::string, double> cost;
  std::string table = std::string("round trips per statement (") + GetParam().name + ")\n";
  for (const Setting& setting : settings) {
    std::string conn = connectionTo(counter.port(), cluster_.password()) + setting.options;
    for (const char* kind : kinds) {
      long trips[2] = {0, 0};
      for (int run = 0; run < 2; ++run) {
        // The relay may still be reading the last run's goodbye when the probe
        // has exited: each count starts and ends with no connection open.
        ASSERT_TRUE(counter.waitIdle(5000));
        counter.reset();
        int count = run == 0 ? 1 : 1 + kExtra;
        ProcessResult r = probe({"statements", conn, kind, std::to_string(count)});
        ASSERT_EQ(r.exitCode, 0) << kind << " " << r.out << r.err;
        ASSERT_TRUE(counter.waitIdle(5000));
        trips[run] = counter.roundTrips();
      }
      double each = static_cast<double>(trips[1] - trips[0]) / kExtra;
      cost[std::string(setting.name) + " " + kind] = each;
      char line[160];
      std::snprintf(line, sizeof line, "  %-24s %-13s %5.1f   (connection and one: %ld)\n",
                    setting.name, kind, each, trips[0]);
      table += line;
    }
  }
  std::printf("%s", table.c_str());
  RecordProperty("round_trips", table);
  for (const auto& entry : cost) {
    EXPECT_GE(entry.second, 1.0) << entry.first;
  }
  // A statement prepared once costs one round trip a run, whatever the setting.
  EXPECT_EQ(cost["driver defaults prepared"], 1.0);
  EXPECT_EQ(cost["UseServerSidePrepare=0 prepared"], 1.0);
}

// A server stopped under an open connection (pg_ctl stop -m immediate) is lost
// to the next statement, and back once it runs again. In process: the test
// itself must stop the server between two statements.
TEST(OdbcServerRestart, StatementAfterTheServerStoppedIsLost) {
  if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
  DriverLogs driverLogs;  // removed with the test
  PgCluster cluster;
  ASSERT_TRUE(cluster.start()) << cluster.error();
  OdbcConnection db;
  OdbcError error;
  ASSERT_TRUE(db.connect(cluster.connectionString(), 5, error)) << error.message;
  ASSERT_TRUE(db.execute("SELECT 1", error)) << error.message;
  ASSERT_TRUE(cluster.stopServer()) << cluster.error();
  EXPECT_FALSE(db.execute("SELECT 1", error));
  EXPECT_TRUE(error.lost()) << error.sqlState << " " << error.message;
  OdbcConnection again;
  EXPECT_FALSE(again.connect(cluster.connectionString(), 2, error));
  EXPECT_TRUE(error.lost()) << error.message;
  ASSERT_TRUE(cluster.restart()) << cluster.error();
  db.disconnect();
  ASSERT_TRUE(db.connect(cluster.connectionString(), 5, error)) << error.message;
  EXPECT_TRUE(db.execute("SELECT 1", error)) << error.message;
}

}  // namespace
