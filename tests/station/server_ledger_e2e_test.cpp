// The run database on a PostgreSQL server (a throw-away cluster per test) through
// ODBC, end to end on both builds: the tables made only by --create-database, the
// refusals (no tables, another schema version, no right to create them, no server),
// a job's numbers, history and export on the server, several benches at once on
// one range (benches of their own host names, and benches killed mid-job, are in
// server_factory_e2e_test.cpp). The password in the connection string appears in
// no output and no row.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "odbc/round_trip_counter.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

// The log files psqlODBC writes (Debian's odbcinst.ini turns its CommLog on).
std::vector<std::string> driverLogs() {
  std::vector<std::string> logs;
  glob_t found;
  if (glob("/tmp/psqlodbc_*.log", 0, nullptr, &found) == 0)
    logs.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  globfree(&found);
  return logs;
}

uint32_t serialOf(const ReaderSim& sim) {
  std::vector<uint8_t> area = sim.systemArea();
  return area[0] | area[1] << 8 | area[2] << 16 | static_cast<uint32_t>(area[3]) << 24;
}

class ServerLedgerE2e : public StationTest {
 protected:
  void SetUp() override {
    logsBefore_ = driverLogs();
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
    db_ = "odbc:" + cluster_.connectionString();
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < 2; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  }
  ProcessResult station(std::vector<std::string> args, const std::string& db = "") {
    args.insert(args.begin(), {"--db", db.empty() ? db_ : db});
    ProcessResult r = runStation(build(), args);
    r.out = plainLineEnds(r.out);
    r.err = plainLineEnds(r.err);
    return r;
  }
  std::vector<std::string> job(const std::vector<size_t>& ports, const std::string& range) {
    std::vector<std::string> args = {"--serials", range};
    for (size_t p : ports) args.push_back(ports_[p]->name());
    args.insert(args.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return args;
  }
  // SQL as the superuser in the bench's database; its rows as psql prints them
  // (unaligned, no header).
  bool flashSql(const std::string& query, std::string* out = nullptr) {
    return cluster_.superuserSql("\\c " + cluster_.database() + "\n" + query, out);
  }
  std::string sql(const std::string& query) {
    std::string out;
    EXPECT_TRUE(flashSql(query, &out)) << cluster_.error();
    return out;
  }
  // Every password-free output: a secret in any of them is a fault.
  void expectNoPassword(const ProcessResult& r) {
    EXPECT_EQ(r.out.find(cluster_.password()), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(cluster_.password()), std::string::npos) << r.err;
  }

  // The driver's logs of the test's own programs hold no password, and go with it.
  void TearDown() override {
    for (const std::string& log : driverLogs()) {
      if (std::find(logsBefore_.begin(), logsBefore_.end(), log) != logsBefore_.end()) continue;
      struct stat info;
      if (stat(log.c_str(), &info) != 0 || info.st_uid != geteuid()) continue;
      if (!cluster_.password().empty()) {
        EXPECT_EQ(readFile(log).find(cluster_.password()), std::string::npos) << log;
      }
      unlink(log.c_str());
    }
  }

  PgCluster cluster_;
  std::string db_;
  std::vector<std::string> logsBefore_;
};

TEST_P(ServerLedgerE2e, TablesAreMadeOnlyOnRequestAndForeignOnesAreRefused) {
  // No tables: a job and a query are refused, and nothing is created.
  ProcessResult refused = station(job({0}, "1-10"));
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(std::regex_match(
      refused.err, std::regex("readerflash: cannot use the run database Driver=.*PWD=\\*\\*\\*.*: "
                              "it holds no readerflash tables: .*--create-database.*\n")))
      << refused.err;
  expectNoPassword(refused);
  EXPECT_EQ(station({"--serials-status"}).exitCode, 2);
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public';"),
            "0\n");

  // A role that may not create tables is told so.
  ASSERT_TRUE(
      flashSql("ALTER SCHEMA public OWNER TO CURRENT_USER; "
               "REVOKE CREATE ON SCHEMA public FROM PUBLIC;"))
      << cluster_.error();
  ProcessResult noRight = station({"--create-database"});
  EXPECT_EQ(noRight.exitCode, 2);
  EXPECT_NE(noRight.err.find("this role may not create tables there"), std::string::npos)
      << noRight.err;
  expectNoPassword(noRight);
  ASSERT_TRUE(flashSql("ALTER SCHEMA public OWNER TO " + cluster_.role() + ";"));

  ProcessResult made = station({"--create-database"});
  EXPECT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.out.find("Created readerflash's tables (schema version 3)"), std::string::npos)
      << made.out;
  expectNoPassword(made);
  ProcessResult again = station({"--create-database"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("already holds readerflash's tables"), std::string::npos);
  EXPECT_EQ(station({"--create-database"}, path("local.db")).exitCode, 2);

  // Another schema version is refused by jobs and queries alike.
  sql("UPDATE readerflash_schema SET version = 4;");
  for (const auto& args : {job({0}, "1-10"), std::vector<std::string>{"--history", "1"}}) {
    ProcessResult r = station(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("its readerflash tables are of schema version 4, this readerflash "
                         "knows 3"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(station({"--create-database"}).exitCode, 2);
}

TEST_P(ServerLedgerE2e, AnUnreachableServerRefusesTheJobBeforeAnyReaderIsTouched) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  auto started = std::chrono::steady_clock::now();
  ProcessResult r = station(job({0}, "1-10"));
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("readerflash: cannot use the run database server: cannot connect to "
                        "Driver=.*PWD=\\*\\*\\*.*\n")))
      << r.err;
  expectNoPassword(r);
  EXPECT_EQ(serialOf(*sims[0]), 70001u);  // its own number: never written
  EXPECT_LT(seconds, 30.0);
}

TEST_P(ServerLedgerE2e, AJobsNumbersRunsHistoryAndExportAreOnTheServer) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[1].refuseSysareaBlock = 0;  // the write fails: its number is void
  auto sims = startReaders(configs);
  ProcessResult run = station(job({0, 1, 2, 3}, "20451-20460"));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  expectNoPassword(run);
  const uint32_t expected[READERS] = {20451, 70002, 20453, 20454};
  for (int i = 0; i < READERS; ++i) EXPECT_EQ(serialOf(*sims[i]), expected[i]);

  ProcessResult status = station({"--serials-status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  std::vector<std::string> lines = splitLines(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_EQ(lines[0], "Serial range 20451-20460: 3 used, 1 void, 0 reserved, next free: 20455");
  EXPECT_NE(lines[1].find("  void 20452 (" + ports_[1]->name()), std::string::npos) << lines[1];

  ProcessResult history = station({"--history", "20453"});
  EXPECT_EQ(history.exitCode, 0) << history.err;
  lines = splitLines(history.out);
  ASSERT_GE(lines.size(), 2u) << history.out;
  EXPECT_NE(lines[0].find(ports_[2]->name() + "  serial 20453  ok"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("job (command line) on "), std::string::npos) << lines[1];
  EXPECT_EQ(station({"--history", ports_[1]->name()}).exitCode, 0);
  EXPECT_EQ(station({"--history", "99999"}).exitCode, 1);

  ProcessResult exported = station({"--export", path("export.csv")});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(splitLines(readFile(dir_ + "/export.csv")).size(), 1u + READERS);
  EXPECT_EQ(station({"--export", path("export.csv")}).exitCode, 1);  // never overwritten

  EXPECT_EQ(sql("SELECT count(*) FROM runs WHERE host <> '' AND job_id IN (SELECT id FROM "
                "jobs WHERE ended = 1);"),
            std::to_string(READERS) + "\n");
  std::string everything =
      sql("SELECT concat_ws(',', j.*) FROM jobs j; SELECT concat_ws(',', r.*) FROM runs r; "
          "SELECT concat_ws(',', s.*) FROM serials s;");
  EXPECT_EQ(everything.find(cluster_.password()), std::string::npos);
  EXPECT_EQ(readFile(dir_ + "/export.csv").find(cluster_.password()), std::string::npos);
}

// A job file's range is bound to the server it was saved with (named without its
// password), and one bound to an embedded database does not run on the server.
TEST_P(ServerLedgerE2e, ASavedRangeRunsOnlyOnTheServerItWasSavedWith) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  std::vector<std::string> save = {
      "--serials", "700-799", "--save-job", path("server.toml"),      ports_[0]->name(),
      "--",        "/a:31",   "/s:*:49",    "/kob:" + path("app.hex")};
  ProcessResult saved = station(save);
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  expectNoPassword(saved);
  std::string identity = sql("SELECT identity FROM database_identity;");
  ASSERT_GT(identity.size(), 1u);
  identity.pop_back();
  EXPECT_NE(readFile(dir_ + "/server.toml").find("\ndatabase = '" + identity + "'\n"),
            std::string::npos)
      << readFile(dir_ + "/server.toml");
  save[3] = path("local.toml");
  ASSERT_EQ(station(save, path("local.db")).exitCode, 0);

  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessResult refused = station({"--job", path("local.toml"), ports_[0]->name()});
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("the job's serial range 700-799 belongs to another run database"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  expectNoPassword(refused);
  ProcessResult ran = station({"--job", path("server.toml"), ports_[0]->name()});
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  EXPECT_EQ(serialOf(*sims[0]), 700u);
  EXPECT_EQ(sql("SELECT state FROM serials WHERE number = 700;"), "used\n");
}

TEST_P(ServerLedgerE2e, BenchesAtOnceOnOneRangeNeverShareANumber) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const int rounds = build() == Build::Windows ? 3 : 6;
  std::set<uint32_t> given;
  for (int round = 0; round < rounds; ++round) {
    ProcessResult jobs[READERS];
    std::vector<std::thread> starts;
    for (size_t j = 0; j < READERS; ++j)
      starts.emplace_back([&, j] { jobs[j] = station(job({j}, "1-1000")); });
    for (std::thread& t : starts) t.join();
    for (size_t j = 0; j < READERS; ++j) ASSERT_EQ(jobs[j].exitCode, 0) << jobs[j].err;
    for (auto& sim : sims)
      EXPECT_TRUE(given.insert(serialOf(*sim)).second) << serialOf(*sim) << " given twice";
  }
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(splitLines(station({"--serials-status"}).out).at(0),
            "Serial range 1-1000: " + std::to_string(READERS * rounds) +
                " used, 0 void, 0 reserved, next free: " + std::to_string(READERS * rounds + 1));
}

// What a run costs in round trips to the server: a job of four readers against one
// of one, through a relay that counts them.
TEST_P(ServerLedgerE2e, ARunCostsAFewRoundTrips) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  RoundTripCounter counter;
  ASSERT_TRUE(counter.start(cluster_.port()));
  std::string relayed = db_;
  relayed.replace(relayed.find("Port=" + std::to_string(cluster_.port())),
                  5 + std::to_string(cluster_.port()).size(),
                  "Port=" + std::to_string(counter.port()));
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  long trips[2] = {0, 0};
  const std::vector<size_t> readers[2] = {{0}, {0, 1, 2, 3}};
  for (int i = 0; i < 2; ++i) {
    counter.reset();
    ProcessResult r = station(job(readers[i], "1-1000"), relayed);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(counter.waitIdle(10000));
    trips[i] = counter.roundTrips();
  }
  for (auto& sim : sims) sim->stop();
  double perRun = (trips[1] - trips[0]) / 3.0;
  std::printf("round trips: a job of 1 run %ld, of 4 runs %ld: %.1f a run\n", trips[0], trips[1],
              perRun);
  // The number's start 1; the row and its number's change 3 (insert, update, commit).
  EXPECT_LE(perRun, 4.0);
  EXPECT_GE(perRun, 2.0);
}

// The server stopped and started again in the middle of a job, and the job's
// connection ended from the server's side: the runs go on, the rows that could not
// be sent wait in the bench's spool and arrive once each, at the latest with the
// next start, and no number is given twice.
TEST_P(ServerLedgerE2e, RowsOfAServerAwayArriveOnceEach) {
  if (build() == Build::Windows) GTEST_SKIP() << "the spool's folder is set natively only";
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  std::vector<Piece> pieces;  // a run of a second or two
  for (uint32_t i = 0; i < 64; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  ReaderSimConfig slow = readerConfig(READER);
  slow.replyHoldMs = 16;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir_ + "/data"};
  std::set<uint32_t> given;
  for (int round = 0; round < 2; ++round) {
    auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, slow));
    std::vector<std::string> argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash",
                                     "--db", db_};
    for (const std::string& a : job({0, 1, 2, 3}, "1-1000")) argv.push_back(a);
    BackgroundProcess bench(argv, env, dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(bench.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int code = -1;
    if (round == 0) {
      // Away until the job has ended: its rows wait in the spool.
      ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
      ASSERT_TRUE(bench.waitExit(60000, code));
      ASSERT_TRUE(cluster_.restart()) << cluster_.error();
      EXPECT_EQ(code, 3);  // every run passed, not every row is in the database yet
      EXPECT_NE(readFile(dir_ + "/err.txt")
                    .find("runs not yet recorded: kept in the bench's "
                          "spool, sent at the next start"),
                std::string::npos)
          << readFile(dir_ + "/err.txt");
      EXPECT_EQ(sql("SELECT count(*) FROM runs;"), "0\n");
    } else {
      // The last job's rows came with this start, before its own runs end.
      EXPECT_EQ(sql("SELECT count(*) FROM runs;"), std::to_string(READERS) + "\n");
      EXPECT_EQ(sql("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                    cluster_.database() + "' AND pid <> pg_backend_pid();"),
                "1\n");
      sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
          cluster_.database() + "' AND pid <> pg_backend_pid();");
      ASSERT_TRUE(bench.waitExit(60000, code));
      EXPECT_EQ(code, 0) << readFile(dir_ + "/err.txt");
    }
    for (auto& sim : sims) {
      sim->stop();
      uint32_t s = serialOf(*sim);
      if (s < 70001) {
        EXPECT_TRUE(given.insert(s).second) << s << " given twice";
      }
    }
    std::printf("round %d: exit %d\n%s%s", round, code, readFile(dir_ + "/out.txt").c_str(),
                readFile(dir_ + "/err.txt").c_str());
    EXPECT_EQ(readFile(dir_ + "/err.txt").find(cluster_.password()), std::string::npos);
  }
  // One more start sends whatever is still kept.
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessOptions withEnv;
  withEnv.env = env;
  ProcessResult last = runStation(
      build(),
      [&] {
        std::vector<std::string> args = {"--db", db_};
        for (const std::string& a : job({0}, "1-1000")) args.push_back(a);
        return args;
      }(),
      withEnv);
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(last.exitCode, 0) << last.out << last.err;
  // Every run of the three jobs exactly once, each reader's number used once.
  EXPECT_EQ(sql("SELECT count(*) FROM runs;"), std::to_string(2 * READERS + 1) + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM (SELECT job_id, port, start_time FROM runs GROUP BY "
                "job_id, port, start_time HAVING count(*) > 1) AS twice;"),
            "0\n");
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'reserved';"), "0\n");
  for (uint32_t s : given)
    EXPECT_NE(sql("SELECT state FROM serials WHERE number = " + std::to_string(s) + ";"), "") << s;
}

// A bench's own database brought into the server's once: its jobs, runs and used
// numbers; a number the server already gave another reader is named and left out.
TEST_P(ServerLedgerE2e, ImportHistoryBringsABenchsRunsOnceAndNamesAConflict) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ProcessResult local = station(job({0, 1}, "1-10"), path("bench.db"));  // numbers 1 and 2
  ASSERT_EQ(local.exitCode, 0) << local.err;
  ProcessResult server = station(job({2}, "1-10"));  // the server's 1
  ASSERT_EQ(server.exitCode, 0) << server.err;
  for (auto& sim : sims) sim->stop();

  ProcessResult imported = station({"--import-history", path("bench.db")});
  EXPECT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(
      splitLines(imported.out),
      (std::vector<std::string>{
          "Imported 1 jobs, 2 runs and 1 serial numbers into " +
              cluster_.connectionString().substr(0, cluster_.connectionString().find("PWD=")) +
              "PWD=***.",
          "  serial number 1 not imported: the server already has it for another job's "
          "reader"}))
      << imported.out;
  expectNoPassword(imported);
  EXPECT_EQ(sql("SELECT count(*) FROM runs;"), "3\n");
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'used';"), "2\n");
  // Once: a second import adds nothing.
  ProcessResult again = station({"--import-history", path("bench.db")});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out.find("Imported 0 jobs, 0 runs and 0 serial numbers"), std::string::npos)
      << again.out;
  EXPECT_EQ(sql("SELECT count(*) FROM runs;"), "3\n");
  // The bench's run of 2 is in the factory's history.
  ProcessResult history = station({"--history", "2"});
  EXPECT_EQ(history.exitCode, 0) << history.err;
  EXPECT_NE(history.out.find(ports_[1]->name() + "  serial 2  ok"), std::string::npos)
      << history.out;
  EXPECT_EQ(station({"--import-history", path("missing.db")}).exitCode, 2);
  EXPECT_EQ(station({"--import-history", path("bench.db")}, path("other.db")).exitCode, 2);
}

INSTANTIATE_FOR_BOTH_BUILDS(ServerLedgerE2e);

}  // namespace
