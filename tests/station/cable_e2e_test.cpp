// A network cable pulled between a bench and its run database server, for real:
// the test moves itself into a network namespace of its own (unshare), so that
// the server, readerflash and everything they start reach each other only
// through that namespace's loopback link, and taking that link down drops every
// packet of the connection (ip link set lo down) until it comes up again. Both
// ends then wait for acknowledgements that never come, as with a cable pulled
// or a switch switched off; neither learns of it from the other.
//
// Needs the right to make a network namespace (root, or CAP_SYS_ADMIN) and `ip`;
// without them the test skips and says why.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using namespace station_test;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class CableE2e : public StationTest {
 protected:
  // Whether the test needs a network namespace of its own.
  virtual bool ownNetwork() const { return true; }
  void SetUp() override {
    // First of all: whatever the test starts later is in the namespace.
    if (ownNetwork() && unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "no network namespace of its own (unshare: " << std::strerror(errno)
                   << "): the test needs root or CAP_SYS_ADMIN";
    }
    if (ownNetwork() && findInPath("ip").empty()) {
      GTEST_SKIP() << "no `ip` (Debian iproute2) to take a link down";
    }
    if (ownNetwork()) {
      ASSERT_TRUE(setLink(true));
    }
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
    db_ = "odbc:" + cluster_.connectionString();
    std::vector<Piece> pieces;  // a run of a few seconds with the reader below
    for (uint32_t i = 0; i < 128; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
    slow_ = readerConfig(READER);
    slow_.replyHoldMs = 16;  // a USB adapter's latency
    if (build() == Build::Native) options_.env = {"XDG_DATA_HOME=" + dir_ + "/data"};
    options_.timeoutMs = 120000;
  }
  void TearDown() override {
    if (ownNetwork()) setLink(true);
  }

  // The namespace's loopback link up (the cable in) or down (pulled).
  bool setLink(bool up) {
    ProcessResult r = runProcess({"ip", "link", "set", "lo", up ? "up" : "down"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.exitCode == 0;
  }
  std::vector<std::string> job(const std::vector<size_t>& ports) {
    std::vector<std::string> args = {"--db", db_, "--serials", "1-1000"};
    for (size_t p : ports) args.push_back(ports_[p]->name());
    args.insert(args.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return args;
  }
  ProcessResult station(const std::vector<std::string>& args) {
    ProcessResult r = runStation(build(), args, options_);
    r.out = plainLineEnds(r.out);
    r.err = plainLineEnds(r.err);
    return r;
  }
  // The bench's readerflash process while it runs (0 when not found).
  int stationPid() {
    const char* program = build() == Build::Windows ? "readerflash.exe" : "readerflash";
    for (int pid : processesRunning(program, ports_[0]->name())) return pid;
    return 0;
  }
  std::string sql(const std::string& query) {
    std::string out;
    EXPECT_TRUE(cluster_.superuserSql("\\c " + cluster_.database() + "\n" + query, &out))
        << cluster_.error();
    return out;
  }
  // The sessions of the bench's role the server still counts (over its own socket,
  // which needs no link).
  std::string benchSessions() {
    return sql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + cluster_.role() + "';");
  }

  // Natively: db_ names a data source of the bench's own odbc.ini, which gives the
  // client library an option of its own; readerflash's options must join it.
  void useDataSource() {
    if (build() != Build::Native) return;
    ASSERT_TRUE(writeFile(
        dir_ + "/odbc.ini",
        "[cable]\nDriver = PostgreSQL Unicode\nServername = 127.0.0.1\nPort = " +
            std::to_string(cluster_.port()) + "\nDatabase = " + cluster_.database() +
            "\nUsername = " + cluster_.role() + "\npqopt = application_name=cable-dsn\n"));
    options_.env.push_back("ODBCINI=" + dir_ + "/odbc.ini");
    db_ = "odbc:DSN=cable;PWD=" + cluster_.password();
  }

  PgCluster cluster_;
  std::string db_;
  ReaderSimConfig slow_;
  ProcessOptions options_;
};

// The cable pulled before the start: refused before any reader is touched.
TEST_P(CableE2e, PulledBeforeTheStartTheJobIsRefusedAtOnce) {
  ASSERT_EQ(station({"--db", db_, "--create-database"}).exitCode, 0);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ASSERT_TRUE(setLink(false));
  ProcessResult r = station(job({0}));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("readerflash: cannot use the run database server: cannot connect to "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(cluster_.password()), std::string::npos) << r.err;
  EXPECT_EQ(serialOf(*sims[0]), 70001u);  // its own number: never written
  EXPECT_LT(r.seconds, 18.0);             // the login limit (10 s) and the start
}

// The cable pulled while four readers flash, and put back only after the job: the
// runs go on to their ends, the job ends in bounded time with every run's outcome
// and its rows in the bench's spool, the server drops the gone bench's session by
// itself, and the next start sends every row exactly once. Once with the job left
// to end, once with Ctrl+C in the middle.
TEST_P(CableE2e, PulledMidJobTheRunsEndAndTheirRowsArriveOnceWhenItIsBack) {
  useDataSource();
  ASSERT_EQ(station({"--db", db_, "--create-database"}).exitCode, 0);
  // How long after the pull the job may take to end: the row in flight given up
  // on after the link limit (10 s); left to end, one attempt to connect again
  // mid-job and one at the job's end (10 s each, the login limit); after Ctrl+C
  // none. The other rows go to the spool at once.
  struct Case {
    const char* name;
    bool ctrlC;
    int exitCode;
    double endsWithinSeconds;
  } const cases[] = {
      {"left to end", false, 3, 45.0},  // every run passed, not every row recorded yet
      {"Ctrl+C", true, 130, 20.0},
  };
  std::set<uint32_t> given;
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, slow_));
    ProcessResult bench;
    std::thread run([&] { bench = station(job({0, 1, 2, 3})); });
    // Every reader is being flashed: its number's start is on the server.
    bool flashing = true;
    for (auto& sim : sims) flashing = flashing && sim->waitForRequests(12, 30000);
    EXPECT_TRUE(flashing);
    ASSERT_TRUE(setLink(false));
    const Clock::time_point pulled = Clock::now();
    if (build() == Build::Native) {
      EXPECT_EQ(sql("SELECT application_name FROM pg_stat_activity WHERE usename = '" +
                    cluster_.role() + "';"),
                "cable-dsn\n");
    }
    if (c.ctrlC) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int pid = stationPid();
      EXPECT_NE(pid, 0);
      if (pid != 0) kill(pid, SIGINT);
    }
    run.join();
    const double ended = secondsSince(pulled);
    std::printf("%s: ended %.1f s after the cable was pulled, exit %d\n%s", c.name, ended,
                bench.exitCode, bench.err.c_str());
    ASSERT_FALSE(bench.timedOut) << "readerflash still ran " << ended
                                 << " s after the cable was pulled";
    EXPECT_EQ(bench.exitCode, c.exitCode) << bench.out << bench.err;
    EXPECT_LT(ended, c.endsWithinSeconds);
    EXPECT_NE(bench.err.find("not yet recorded: kept in the bench's spool, sent at the next start"),
              std::string::npos)
        << bench.err;
    EXPECT_EQ(bench.err.find(cluster_.password()), std::string::npos) << bench.err;
    EXPECT_EQ(sql("SELECT count(*) FROM runs;"), std::to_string(runs) + "\n");
    // The server ends the gone bench's session by itself, its job's lock with it.
    bool dropped = false;
    for (int i = 0; i < 60 && !dropped; ++i) {
      dropped = benchSessions() == "0\n";
      if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_TRUE(dropped) << "the server still holds the bench's session " << secondsSince(pulled)
                         << " s after the cable was pulled";
    ASSERT_TRUE(setLink(true));
    for (auto& sim : sims) {
      sim->stop();
      uint32_t s = serialOf(*sim);
      if (s < 70001) {
        EXPECT_TRUE(given.insert(s).second) << s << " given twice";
      }
    }
    // The next start sends the spool before its own run.
    auto next = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
    ProcessResult again = station(job({0}));
    for (auto& sim : next) sim->stop();
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(given.insert(serialOf(*next[0])).second) << serialOf(*next[0]) << " given twice";
    runs += READERS + 1;
    // A reader whose run was interrupted is read back first (a row of its own, with
    // /v alone): counted apart.
    EXPECT_EQ(sql("SELECT count(*) FROM runs WHERE switches NOT LIKE '%/v%';"),
              std::to_string(runs) + "\n");
  }
  EXPECT_EQ(sql("SELECT count(*) FROM (SELECT job_id, port, start_time FROM runs GROUP BY "
                "job_id, port, start_time, switches HAVING count(*) > 1) AS twice;"),
            "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'reserved';"), "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM jobs WHERE ended = 0;"), "0\n");
  // Every number a reader holds is used or void on the server, never free again.
  for (uint32_t s : given)
    EXPECT_NE(sql("SELECT state FROM serials WHERE number = " + std::to_string(s) + ";"), "") << s;
}

INSTANTIATE_FOR_BOTH_BUILDS(CableE2e);

// A server call that waits (here a start made to wait on the server, as it would
// for a link gone silent) holds up its own run alone: the board, Ctrl+C and the
// runs already going on meanwhile. Needs no namespace: the server answers, late.
class ServerWaitE2e : public CableE2e {
 protected:
  bool ownNetwork() const override { return false; }
};

// Two slow readers; the server takes 12 s to record the second number's start.
// Ctrl+C then ends the run that started first at once, not when that call ends.
TEST_P(ServerWaitE2e, AStartWaitingForTheServerHoldsUpNoOtherRun) {
  ASSERT_EQ(station({"--db", db_, "--create-database"}).exitCode, 0);
  const int waitSeconds = 12;
  ASSERT_TRUE(cluster_.superuserSql(
      "\\c " + cluster_.database() +
      "\nCREATE FUNCTION slow_second_start() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF "
      "NEW.started = 1 AND OLD.started = 0 AND EXISTS (SELECT 1 FROM serials WHERE started = 1) "
      "THEN PERFORM pg_sleep(" +
      std::to_string(waitSeconds) +
      "); END IF; RETURN NEW; END $$;\nCREATE TRIGGER slow_second_start BEFORE UPDATE ON serials "
      "FOR EACH ROW EXECUTE FUNCTION slow_second_start();\n"))
      << cluster_.error();
  ReaderSimConfig slowest = readerConfig(READER);
  slowest.replyHoldMs = 100;  // a run of many seconds
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, slowest));
  ProcessResult bench;
  std::thread run([&] { bench = station(job({0, 1})); });
  // One run flashes; the other's start waits on the server.
  ReaderSim* flashing = nullptr;
  for (int i = 0; i < 300 && !flashing; ++i) {
    for (size_t p = 0; p < 2 && !flashing; ++p)
      if (sims[p]->stats().requests >= 5) flashing = sims[p].get();
    if (!flashing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Clock::time_point seen = Clock::now();
  bool waiting = false;
  for (int i = 0; i < 50 && !waiting && flashing; ++i) {
    waiting = sql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'UPDATE serials SET started%';") == "1\n";
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int pid = stationPid();
  if (!flashing || !waiting || pid == 0) {
    if (pid != 0) kill(pid, SIGINT);
    run.join();
    FAIL() << "no run flashing while another's start waits: " << bench.out << bench.err;
  }
  kill(pid, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const uint32_t afterCtrlC = flashing->stats().requests;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double measuredAt = secondsSince(seen);
  EXPECT_LT(measuredAt, waitSeconds - 1.0) << "the server's wait ended before the run was seen";
  EXPECT_EQ(flashing->stats().requests, afterCtrlC)
      << "the run still flashed " << measuredAt << " s into another run's server call";
  run.join();
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(bench.exitCode, 130) << bench.out << bench.err;
}

INSTANTIATE_FOR_BOTH_BUILDS(ServerWaitE2e);

}  // namespace
