// A throw-away PostgreSQL server for the tests of the server database.
//
//   PgCluster cluster;
//   if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
//   ASSERT_TRUE(cluster.start()) << cluster.error();
//   std::string conn = cluster.connectionString();   // ODBC, password over TCP
//
// start() makes a folder in the temporary directory, initdb's a cluster into it
// (as the postgres user when the tests run as root, since initdb refuses root),
// and starts the server on a free TCP port of 127.0.0.1 with its unix socket in
// the same folder. The server knows a superuser (trusted on the socket only) and
// the role the tests log in as, with a random password checked by SCRAM over TCP,
// and a database that role owns. The destructor stops the server and removes the
// folder; a watchdog process does the same if the test process dies first
// (a crash, a time limit's kill), so no server outlives its test.
#pragma once

#include <string>
#include <vector>

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // Whether the PostgreSQL server programs (initdb, pg_ctl, psql) are installed.
  static bool installed();
  // What a test prints when it skips because they are not.
  static std::string missingText();

  // Makes and starts the cluster; false with error() set (initdb's or the
  // server's log in it) when it cannot.
  bool start();
  // Stops the server at once (pg_ctl stop -m immediate), keeping its files, so a
  // test can see what a client does when the server goes away; start it again
  // with restart(). Both false with error() set when they fail.
  bool stopServer();
  bool restart();
  // Runs SQL as the superuser over the socket (psql, stops at the first error);
  // false with error() set. Its output is in output.
  bool superuserSql(const std::string& sql, std::string* output = nullptr);

  int port() const { return port_; }
  const std::string& folder() const { return folder_; }
  const std::string& role() const { return role_; }
  const std::string& password() const { return password_; }
  const std::string& database() const { return database_; }
  const std::string& error() const { return error_; }
  // Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=...;Database=...;UID=...;PWD=...
  std::string connectionString() const;
  // The same with another password.
  std::string connectionString(const std::string& password) const;

 private:
  bool initialise();
  bool startServer();
  void startWatchdog();
  void stopAndRemove();
  // argv run as the cluster's owner (through runuser when we are root).
  bool runAsOwner(const std::vector<std::string>& argv, const std::string& input,
                  std::string* output, int timeoutMs);

  std::string bin_;
  std::string folder_;
  std::string role_ = "bench";
  std::string password_;
  std::string database_ = "flash";
  std::string error_;
  int port_ = 0;
  bool running_ = false;
  int watchdogPipe_ = -1;
};

// The log files of the PostgreSQL ODBC driver: Debian's odbcinst.ini turns its
// CommLog on, whatever a connection string says, so each process that connects
// leaves /tmp/psqlodbc_<program><user><pid>.log (the program's name not always
// found under Wine). A test keeps a DriverLogs from before its programs run:
// fresh() names the logs that appeared since, and the destructor removes those
// of this user, so that a test takes every log it caused with it.
class DriverLogs {
 public:
  DriverLogs();
  ~DriverLogs();
  DriverLogs(const DriverLogs&) = delete;
  DriverLogs& operator=(const DriverLogs&) = delete;
  // The logs that appeared since this was made (every user's).
  std::vector<std::string> fresh() const;
  // This user's logs that appeared since: to check, for a secret in any of them.
  std::vector<std::string> ownFresh() const;

 private:
  std::vector<std::string> before_;
};
