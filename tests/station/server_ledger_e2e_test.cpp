// The run database on a PostgreSQL server (a throw-away cluster per test) through
// ODBC, end to end on both builds: the tables made only by --create-database, the
// refusals (no tables, another schema version, no right to create them, no server),
// a job's numbers, history and export on the server, several benches at once on
// one range, a rerun's read back scoped to its own bench (benches of their own
// host names, and benches killed mid-job, are in server_factory_e2e_test.cpp).
// The password in the connection string appears in no output and no row.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

// Switched off and on: the same memories, the reader in its application again;
// holding serial instead of its own number when one is given.
void switchOffAndOn(std::vector<std::unique_ptr<ReaderSim>>& sims, NamedPort& port, size_t i,
                    int64_t serial = -1) {
  sims[i]->stop();
  auto next = std::make_unique<ReaderSim>(readerConfig(READER));
  next->setSystemArea(0, serial < 0 ? sims[i]->systemArea() : systemAreaWithSerial(serial));
  next->setFlash(0, sims[i]->flash());
  ASSERT_TRUE(next->ok() && next->start()) << next->error();
  port.connect(next->slavePath());
  sims[i] = std::move(next);
}

class ServerLedgerE2e : public StationTest {
 protected:
  void SetUp() override {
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
    for (const std::string& log : driverLogs_.ownFresh()) {
      if (!cluster_.password().empty()) {
        EXPECT_EQ(readFile(log).find(cluster_.password()), std::string::npos) << log;
      }
    }
  }

  PgCluster cluster_;
  std::string db_;
  DriverLogs driverLogs_;  // from before the test's programs, removed with it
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
  double perRun = (trips[1] - trips[0]) / 3.0;
  std::printf("round trips: a job of 1 run %ld, of 4 runs %ld: %.1f a run\n", trips[0], trips[1],
              perRun);
  // The number's start 1; the row and its number's change 3 (insert, update, commit).
  EXPECT_LE(perRun, 4.0);
  EXPECT_GE(perRun, 2.0);

  // The rerun of a reader whose run failed after its number was written, against
  // the job of one run: its read back's row 2 (insert, commit), the take-over 2
  // (one statement, commit), and no start (-1).
  sims[0]->stop();
  ReaderSimConfig failing = readerConfig(READER);
  failing.refuseFlashAddress = APP_BEGIN + 16;
  sims[0] = std::make_unique<ReaderSim>(failing);
  ASSERT_TRUE(sims[0]->ok() && sims[0]->start()) << sims[0]->error();
  ports_[0]->connect(sims[0]->slavePath());
  ASSERT_EQ(station(job({0}, "1-1000")).exitCode, 1);
  const uint32_t given = serialOf(*sims[0]);
  switchOffAndOn(sims, *ports_[0], 0);
  ASSERT_TRUE(counter.waitIdle(10000));
  counter.reset();
  ProcessResult rerun = station(job({0}, "1-1000"), relayed);
  ASSERT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  ASSERT_TRUE(counter.waitIdle(10000));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(serialOf(*sims[0]), given) << "the reader was not given its number again";
  long readBack = counter.roundTrips() - trips[0];
  std::printf("round trips: a rerun of 1 run with its read back %ld: %ld more\n",
              counter.roundTrips(), readBack);
  EXPECT_LE(readBack, 3);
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

// The rerun of a failed job on the server: a reader whose run failed after its
// number was written is read back and keeps it; one holding no number of this
// bench's runs there, or whose record cannot be read, gets a new one. Port names
// repeat on every bench: another bench's runs on the same port names (inserted as
// a bench called bench-b would have written them, after this bench's) are neither
// a reason to read a reader back nor a number to keep.
TEST_P(ServerLedgerE2e, ARerunKeepsTheNumbersOfThisBenchsReadersOnly) {
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[0].refuseFlashAddress = APP_BEGIN + 16;  // 100 written, used, exit 6
  configs[1].refuseSysareaBlock = 0;               // 101 void, exit 3: it keeps 70002
  configs[2].refuseFlashAddress = APP_BEGIN + 16;  // 102 used, then its record damaged
  auto sims = startReaders(configs);               // reader 3: 103, ok
  ProcessResult failed = station(job({0, 1, 2, 3}, "100-199"));
  ASSERT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  ASSERT_EQ(serialOf(*sims[0]), 100u);
  ASSERT_EQ(serialOf(*sims[3]), 103u);

  // bench-b's last runs on the names of ports 1 and 3 failed after writing 150 and
  // 151; the reader now on port 1 came from there holding 150.
  const std::string other =
      "INSERT INTO runs (job_id, start_time, port, tool, switches, "
      "end_kind, code, result, message, serial_number, seconds, os_file, "
      "os_sha256, app_file, app_sha256, full_file, full_sha256, host, "
      "job_name, job_sha256, transcript, written_by, os_erases, "
      "app_erases, ledger_serial, address) SELECT 'bench-b-job', "
      "start_time, port, tool, switches, 'exited', 3, result, message, "
      "serial_number, seconds, os_file, os_sha256, app_file, app_sha256, "
      "full_file, full_sha256, 'bench-b', job_name, job_sha256, "
      "transcript, written_by, os_erases, app_erases, ";
  ASSERT_TRUE(flashSql(
      "INSERT INTO jobs (id, started, host, name, job_sha256, ended) VALUES ('bench-b-job', "
      "'2026-01-01T00:00:00Z', 'bench-b', '', '', 1);"
      "INSERT INTO serials (number, state, job_id, port, reason, changed) VALUES (150, 'void', "
      "'bench-b-job', '', 'failed', ''), (151, 'void', 'bench-b-job', '', 'failed', '');" +
      other + "150, address FROM runs WHERE port = '" + ports_[1]->name() + "';" + other +
      "151, address FROM runs WHERE port = '" + ports_[3]->name() + "';"))
      << cluster_.error();
  sims[2]->setSystemArea(0, Bytes(32, 0x5A));  // its checksum no longer adds up
  for (size_t i = 0; i < READERS; ++i) switchOffAndOn(sims, *ports_[i], i, i == 1 ? 150 : -1);

  // The rerun reserves 104 to 107 in the runs' order: reader 0 keeps 100 (104
  // released), reader 1 is read back and gets 105, reader 2 cannot be read back
  // and does not start, reader 3 (done on this bench) is not read back: 107.
  ProcessResult rerun = station(job({0, 1, 2, 3}, "100-199"));
  EXPECT_EQ(rerun.exitCode, 1) << rerun.out << rerun.err;
  expectNoPassword(rerun);
  EXPECT_NE(rerun.out.find("its serial number could not be read back"), std::string::npos)
      << rerun.out;
  EXPECT_EQ(serialOf(*sims[0]), 100u) << rerun.out;
  EXPECT_EQ(serialOf(*sims[1]), 105u) << rerun.out;
  EXPECT_EQ(sims[2]->systemArea()[0], 0x5A) << "the run must not have started";
  EXPECT_EQ(serialOf(*sims[3]), 107u) << rerun.out;
  std::string rerunJob = sql("SELECT job_id FROM runs ORDER BY id DESC LIMIT 1;");
  ASSERT_GT(rerunJob.size(), 1u);
  rerunJob = "'" + rerunJob.substr(0, rerunJob.size() - 1) + "'";
  for (size_t i = 0; i < READERS; ++i)
    EXPECT_EQ(sql("SELECT string_agg(switches, ' | ' ORDER BY id) FROM runs WHERE job_id = " +
                  rerunJob + " AND port = '" + ports_[i]->name() + "';"),
              std::string(i == 3 ? "" : "/a:31 /v | ") + "/a:31 /s:" +
                  std::to_string(i == 0 ? 100 : 104 + i) + ":49 /kob:" + path("app.hex") + "\n")
        << ports_[i]->name();
  // (Reader 2's run did not start: its row with 106, released.) Reader 0's
  // history is one number; bench-b's numbers stay its own.
  EXPECT_EQ(sql("SELECT DISTINCT coalesce(written_serial, before_serial, ledger_serial) FROM runs "
                "WHERE host <> 'bench-b' AND port = '" +
                ports_[0]->name() +
                "' AND coalesce(written_serial, before_serial, "
                "ledger_serial) IS NOT NULL;"),
            "100\n");
  EXPECT_EQ(sql("SELECT number, state, job_id FROM serials WHERE number >= 150 ORDER BY number;"),
            "150|void|bench-b-job\n151|void|bench-b-job\n");
  EXPECT_EQ(sql("SELECT number, state FROM serials WHERE number < 150 ORDER BY number;"),
            "100|used\n101|void\n102|used\n103|used\n105|used\n107|used\n");

  // Switched off and on, the unreadable reader gets the lowest free number,
  // without being read back again.
  switchOffAndOn(sims, *ports_[2], 2);
  ProcessResult fresh = station(job({2}, "100-199"));
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(fresh.exitCode, 0) << fresh.out << fresh.err;
  EXPECT_EQ(serialOf(*sims[2]), 104u) << fresh.out;
  EXPECT_EQ(sql("SELECT count(*) FROM runs WHERE port = '" + ports_[2]->name() +
                "' AND switches LIKE '%/v';"),
            "1\n");
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'reserved';"), "0\n");
}

size_t flashWrites(const ReaderSim& sim) {
  size_t n = 0;
  for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
  return n;
}

// A rerun whose server goes away once its reader's number was taken over: the run's
// row waits in the spool with the number's change, and the next start sends both:
// the void number the reader holds is used then.
TEST_P(ServerLedgerE2e, ATakenOverNumbersChangeWaitsInTheSpoolWithItsRow) {
  if (build() == Build::Windows) GTEST_SKIP() << "the spool's folder is set natively only";
  ASSERT_EQ(station({"--create-database"}).exitCode, 0);
  std::vector<Piece> pieces;  // a run of a second or two
  for (uint32_t i = 0; i < 64; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[0].refuseFlashAddress = APP_BEGIN + 16;
  auto sims = startReaders(configs);
  ASSERT_EQ(station(job({0}, "1-10")).exitCode, 1);
  ASSERT_EQ(serialOf(*sims[0]), 1u);
  // Void, as a write whose success line was lost leaves it: the change is seen.
  sql("UPDATE serials SET state = 'void', reason = 'no reply' WHERE number = 1;");

  ReaderSimConfig slow = readerConfig(READER);
  slow.replyHoldMs = 16;
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir_ + "/data"};
  std::vector<std::string> argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash", "--db",
                                   db_};
  for (const std::string& a : job({0}, "1-10")) argv.push_back(a);
  auto flashing = [&](const ReaderSim& sim) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flashWrites(sim) < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flashWrites(sim) >= 3;
  };
  int code = -1;
  sims[0]->stop();  // switched off and on, and slow
  auto again = std::make_unique<ReaderSim>(slow);
  again->setSystemArea(0, sims[0]->systemArea());
  again->setFlash(0, sims[0]->flash());
  ASSERT_TRUE(again->ok() && again->start()) << again->error();
  ports_[0]->connect(again->slavePath());
  sims[0] = std::move(again);
  {
    BackgroundProcess rerun(argv, env, dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(rerun.started());
    ASSERT_TRUE(flashing(*sims[0])) << "the rerun did not begin flashing";
    ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
    ASSERT_TRUE(rerun.waitExit(60000, code));
  }
  ASSERT_TRUE(cluster_.restart()) << cluster_.error();
  EXPECT_EQ(code, 3) << readFile(dir_ + "/out.txt") << readFile(dir_ + "/err.txt");
  EXPECT_EQ(serialOf(*sims[0]), 1u) << readFile(dir_ + "/out.txt");
  EXPECT_EQ(sql("SELECT state FROM serials WHERE number = 1;"), "void\n");

  // The next start on this bench sends the row and the change.
  ProcessOptions withEnv;
  withEnv.env = env;
  std::vector<std::string> next = {"--db", db_};
  for (const std::string& a : job({1}, "1-10")) next.push_back(a);
  ProcessResult sent = runStation(build(), next, withEnv);
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(sent.exitCode, 0) << sent.out << sent.err;
  EXPECT_EQ(sql("SELECT state, reason FROM serials WHERE number = 1;"), "used|\n");
  EXPECT_EQ(sql("SELECT string_agg(switches, ' | ' ORDER BY id) FROM runs WHERE port = '" +
                ports_[0]->name() + "';"),
            "/a:31 /s:1:49 /kob:" + path("app.hex") +
                " | /a:31 /v | /a:31 /s:1:49 /kob:" + path("app.hex") + "\n");
  EXPECT_EQ(sql("SELECT count(*) FROM serials WHERE state = 'reserved';"), "0\n");
}

INSTANTIATE_FOR_BOTH_BUILDS(ServerLedgerE2e);

}  // namespace
