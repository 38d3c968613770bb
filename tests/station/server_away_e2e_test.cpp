// A job on the PostgreSQL server (a throw-away cluster) while the server goes
// away, on both builds, with paced readers: the server stopped at once and
// started again during a job, and the job's connection ended from the server's
// side. The runs go on; a row the server did not take waits in the bench's spool,
// the board and the lines of ended runs say "not yet recorded" meanwhile, and it
// arrives exactly once: with a later row of the same job, or at the next start;
// two jobs of one bench each send their own. No reader's number is given twice,
// and the spool, where each build keeps it, holds no password.
#include <pwd.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pg_cluster.h"
#include "support/pty.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

// Waits up to timeoutMs for done, calling pump between looks (a terminal's output
// taken off its master, so that the program never blocks on it).
bool waitFor(
    const std::function<bool()>& done, int timeoutMs, const std::function<void()>& pump = [] {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether text shows a run's line with its result, on the board ("NAME   0:05  ok")
// or as the line of an ended run ("NAME     5.1 s  ok"), note after "ok" ending the
// line. Looked for line by line, the terminal's control sequences left out.
bool showsResult(const std::string& text, const std::string& name, const std::string& note) {
  const std::regex line(regexEscaped(name) + " +[0-9:.]+( s)? +ok" + regexEscaped(note));
  static const std::regex control("\x1b\\[[0-9]*[A-Za-z]");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(at, end - at);
    if (part.find(name) != std::string::npos &&
        std::regex_match(std::regex_replace(part, control, ""), line))
      return true;
    at = end + 1;
  }
  return false;
}

class ServerAwayE2e : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!PgCluster::installed()) GTEST_SKIP() << PgCluster::missingText();
    ASSERT_TRUE(cluster_.start()) << cluster_.error();
    db_ = "odbc:" + cluster_.connectionString();
    // Paced, some 5 s a run.
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < 150; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
    ProcessResult made = runStation(build(), {"--db", db_, "--create-database"}, options());
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    identity_ = sql("SELECT identity FROM database_identity;");
    if (!identity_.empty()) identity_.pop_back();
  }

  // readerflash of this build as a program to start directly, with its data folder
  // (and so its spool) in the test's directory natively, in the Wine prefix's
  // user folder for the Windows build.
  std::vector<std::string> argv(const std::vector<size_t>& ports,
                                const std::vector<std::string>& options = {}) const {
    std::vector<std::string> argv;
    if (build() == Build::Windows)
      argv = {wine::loader(), wine::exe("readerflash")};
    else
      argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
    argv.insert(argv.end(), {"--db", db_, "--serials", "1-1000"});
    argv.insert(argv.end(), options.begin(), options.end());
    for (size_t p : ports) argv.push_back(ports_[p]->name());
    argv.insert(argv.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return argv;
  }
  std::vector<std::string> environment() const {
    if (build() == Build::Windows) return wine::environment();
    return {"XDG_DATA_HOME=" + dir_ + "/data"};
  }
  ProcessOptions options() const {
    ProcessOptions o;
    if (build() == Build::Native) o.env = environment();
    return o;
  }
  // Where the build keeps the bench's spool: beside its default run database, in
  // the user's data folder (Windows: %LOCALAPPDATA%\readerflash).
  std::string spoolPath() const {
    if (build() == Build::Native) return dir_ + "/data/readerflash/server-spool.db";
    const passwd* user = getpwuid(geteuid());
    return wine::prefix() + "/drive_c/users/" + (user ? user->pw_name : "") +
           "/AppData/Local/readerflash/server-spool.db";
  }
  // The rows the spool keeps for this test's server; -1 when it cannot be read.
  int spooledRows() const {
    sqlite3* db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(spoolPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* count = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM server_spool WHERE server = ?1", -1, &count,
                             nullptr) == SQLITE_OK &&
          sqlite3_bind_text(count, 1, identity_.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
          sqlite3_step(count) == SQLITE_ROW)
        rows = sqlite3_column_int(count, 0);
      sqlite3_finalize(count);
    }
    sqlite3_close(db);
    return rows;
  }

  std::string sql(const std::string& query) {
    std::string out;
    EXPECT_TRUE(cluster_.superuserSql("\\c " + cluster_.database() + "\n" + query, &out))
        << cluster_.error();
    return out;
  }
  int count(const std::string& query) { return std::atoi(sql(query).c_str()); }
  // The job's numbers all started: its runs have begun.
  bool allStarted(int runs) {
    return count("SELECT count(*) FROM serials WHERE state = 'reserved' AND started = 1;") == runs;
  }
  // Ends every connection of the job to the bench's database from the server's side.
  void endJobsConnections() {
    const std::string others = "FROM pg_stat_activity WHERE datname = '" + cluster_.database() +
                               "' AND pid <> pg_backend_pid();";
    EXPECT_EQ(count("SELECT count(*) " + others), 1);
    sql("SELECT pg_terminate_backend(pid) " + others);
  }
  // Paced readers: ports 0 and 1 answer at once, ports 2 and 3 only their fourth
  // probe (some 7 s later), so that their runs end well after the first two.
  std::vector<std::unique_ptr<ReaderSim>> pacedReaders() {
    ReaderSimConfig quick = readerConfig(READER);
    quick.paced = true;
    ReaderSimConfig late = quick;
    late.silentProbes = 3;
    return startReaders({quick, quick, late, late});
  }
  void expectNoPassword(const std::string& text, const std::string& where) {
    EXPECT_EQ(text.find(cluster_.password()), std::string::npos) << where << ": " << text;
  }

  PgCluster cluster_;
  std::string db_;
  std::string identity_;
};

TEST_P(ServerAwayE2e, RowsOfAServerAwayArriveOnceEachAndAreShownNotYetRecorded) {
  ASSERT_FALSE(identity_.empty());
  std::set<uint32_t> given;
  auto keepNumbers = [&](std::vector<std::unique_ptr<ReaderSim>>& sims) {
    for (auto& sim : sims) {
      sim->stop();
      EXPECT_TRUE(given.insert(serialOf(*sim)).second) << serialOf(*sim) << " given twice";
    }
  };
  auto ended = [](const ReaderSim& sim) { return sim.stats().restarts > 0; };

  // 1. Stopped at once while the four runs go, started again before the last two
  // end: the first two rows wait in the spool, shown "not yet recorded", and go
  // with the third; the board turns them back to plain "ok". Natively the live
  // board on a terminal, under Wine the lines of ended runs.
  {
    auto sims = pacedReaders();
    const bool live = build() == Build::Native;
    Pty terminal;
    ASSERT_TRUE(terminal.ok());
    winsize size{};
    size.ws_col = 250;
    size.ws_row = 40;
    ASSERT_EQ(ioctl(terminal.master, TIOCSWINSZ, &size), 0);
    std::vector<std::string> env = environment();
    if (live) env.push_back("TERM=xterm");
    BackgroundProcess bench(argv({0, 1, 2, 3}), env, live ? terminal.slavePath : dir_ + "/out1.txt",
                            dir_ + "/err1.txt");
    ASSERT_TRUE(bench.started());
    std::string drawn;
    auto shown = [&] {
      if (live) drawn += terminal.receive(1 << 16, 0);
      return live ? drawn : plainLineEnds(readFile(dir_ + "/out1.txt"));
    };
    auto pump = [&] { shown(); };
    ASSERT_TRUE(waitFor([&] { return allStarted(READERS); }, 60000, pump));
    ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
    const std::string note = ", not yet recorded";
    bool said = waitFor(
        [&] {
          std::string text = shown();
          return showsResult(text, ports_[0]->name(), note) &&
                 showsResult(text, ports_[1]->name(), note);
        },
        60000);
    EXPECT_TRUE(said) << shown();
    // The test's premise: the last two are still going.
    EXPECT_FALSE(ended(*sims[2]) || ended(*sims[3])) << "the late readers ended too soon";
    ASSERT_TRUE(cluster_.restart()) << cluster_.error();
    int code = -1;
    ASSERT_TRUE(waitFor([&] { return bench.waitExit(0, code); }, 120000, pump));
    std::string text = shown() + (live ? terminal.receive(1 << 16, 200) : "");
    std::string err = plainLineEnds(readFile(dir_ + "/err1.txt"));
    EXPECT_EQ(code, 0) << text << err;
    EXPECT_EQ(err, "");
    // The summary: every run plain "ok".
    const size_t summary = text.rfind("Serial number");
    ASSERT_NE(summary, std::string::npos) << text;
    EXPECT_EQ(text.find("not yet recorded", summary), std::string::npos) << text;
    EXPECT_NE(text.find("\n4 runs: 4 ok, 0 failed", summary), std::string::npos) << text;
    // Before it, the board's last drawing: the first two back to plain "ok"; the
    // lines of ended runs: the last two "ok" as they ended.
    const size_t board = live ? text.rfind("Job: 4 of 4 runs ended") : 0;
    ASSERT_NE(board, std::string::npos) << text;
    const std::string before = text.substr(board, summary - board);
    for (size_t p = live ? 0 : 2; p < READERS; ++p)
      EXPECT_TRUE(showsResult(before, ports_[p]->name(), "")) << p << ": " << before;
    expectNoPassword(text, "output");
    expectNoPassword(err, "errors");
    keepNumbers(sims);
    EXPECT_EQ(count("SELECT count(*) FROM runs;"), READERS);
  }

  // 2. The job's connection ended by the server while the runs go: the first two
  // rows go at once over a new connection. Then the server stopped until the job
  // has ended: the last two rows are kept, the job says so and ends with exit 3.
  {
    auto sims = pacedReaders();
    BackgroundProcess bench(argv({0, 1, 2, 3}, {"--log", path("log2.csv")}), environment(),
                            dir_ + "/out2.txt", dir_ + "/err2.txt");
    ASSERT_TRUE(bench.started());
    ASSERT_TRUE(waitFor([&] { return allStarted(READERS); }, 60000));
    endJobsConnections();
    EXPECT_TRUE(waitFor([&] { return count("SELECT count(*) FROM runs;") == READERS + 2; }, 60000))
        << readFile(dir_ + "/out2.txt") << readFile(dir_ + "/err2.txt");
    EXPECT_FALSE(ended(*sims[2]) || ended(*sims[3])) << "the late readers ended too soon";
    ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
    int code = -1;
    ASSERT_TRUE(bench.waitExit(120000, code));
    std::string out = plainLineEnds(readFile(dir_ + "/out2.txt"));
    std::string err = plainLineEnds(readFile(dir_ + "/err2.txt"));
    EXPECT_EQ(code, 3) << out << err;  // every run passed, not every row is on the server yet
    for (size_t p = 0; p < READERS; ++p)
      EXPECT_TRUE(showsResult(out, ports_[p]->name(), p < 2 ? "" : ", not yet recorded"))
          << p << ": " << out;
    EXPECT_NE(
        out.find("Not yet recorded in the run database (the server did not answer): " +
                 ports_[2]->name() + " (serial " + std::to_string(serialOf(*sims[2])) + "), " +
                 ports_[3]->name() + " (serial " + std::to_string(serialOf(*sims[3])) + ")."),
        std::string::npos)
        << out;
    EXPECT_NE(
        err.find("2 runs not yet recorded: kept in the bench's spool, sent at the next start"),
        std::string::npos)
        << err;
    // The log says what the server will hold: a row per run, none with the note.
    const std::string log = plainLineEnds(readFile(dir_ + "/log2.csv"));
    EXPECT_EQ(splitLines(log).size(), 1u + READERS) << log;
    EXPECT_EQ(log.find("recorded"), std::string::npos) << log;
    // The spool where this build keeps it, with the two rows and no password.
    EXPECT_EQ(spooledRows(), 2) << spoolPath();
    for (const char* part : {"", "-wal"})
      expectNoPassword(readFile(spoolPath() + part), spoolPath() + part);
    expectNoPassword(out, "output");
    expectNoPassword(err, "errors");
    keepNumbers(sims);
    ASSERT_TRUE(cluster_.restart()) << cluster_.error();
    EXPECT_EQ(count("SELECT count(*) FROM runs;"), READERS + 2);
  }

  // 3. The next start sends what was kept, before its own run.
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  std::vector<std::string> args = argv({0});
  args.erase(args.begin(), args.begin() + (build() == Build::Windows ? 2 : 1));
  ProcessResult next = runStation(build(), args, options());
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  for (auto& sim : sims) sim->stop();
  EXPECT_TRUE(given.insert(serialOf(*sims[0])).second) << serialOf(*sims[0]) << " given twice";
  EXPECT_EQ(spooledRows(), 0);
  // Every run of the three jobs exactly once; each reader's number used, none reserved.
  EXPECT_EQ(count("SELECT count(*) FROM runs;"), 2 * READERS + 1);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT 1 FROM runs GROUP BY job_id, port, start_time "
                  "HAVING count(*) > 1) AS twice;"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM serials WHERE state = 'reserved';"), 0);
  for (uint32_t s : given) {
    EXPECT_EQ(sql("SELECT state FROM serials WHERE number = " + std::to_string(s) + ";"), "used\n")
        << s;
    EXPECT_EQ(count("SELECT count(*) FROM runs WHERE ledger_serial = " + std::to_string(s) + ";"),
              1)
        << s;
  }
}

// Two jobs at once on one bench (one spool), each with a row kept while the server
// was stopped: each sends its own when its next run ends, so neither is left
// saying "not yet recorded" about a row the other sent, and no row goes twice.
TEST_P(ServerAwayE2e, TwoJobsOnOneBenchEachSendTheirOwnKeptRows) {
  ReaderSimConfig quick = readerConfig(READER);
  quick.paced = true;
  ReaderSimConfig late = quick;
  late.silentProbes = 3;
  auto sims = startReaders({quick, late, quick, late});
  auto ended = [](const ReaderSim& sim) { return sim.stats().restarts > 0; };
  // The second job a few seconds after the first: its runs end that much later.
  BackgroundProcess first(argv({0, 1}), environment(), dir_ + "/out1.txt", dir_ + "/err1.txt");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(waitFor([&] { return allStarted(2); }, 60000));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  BackgroundProcess second(argv({2, 3}), environment(), dir_ + "/out2.txt", dir_ + "/err2.txt");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(waitFor([&] { return allStarted(4); }, 60000));
  ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
  auto out = [&](int job) {
    return plainLineEnds(readFile(dir_ + "/out" + std::to_string(job) + ".txt"));
  };
  EXPECT_TRUE(waitFor(
      [&] {
        return showsResult(out(1), ports_[0]->name(), ", not yet recorded") &&
               showsResult(out(2), ports_[2]->name(), ", not yet recorded");
      },
      60000))
      << out(1) << out(2);
  EXPECT_FALSE(ended(*sims[1]) || ended(*sims[3])) << "the late readers ended too soon";
  ASSERT_TRUE(cluster_.restart()) << cluster_.error();
  int code[2] = {-1, -1};
  ASSERT_TRUE(first.waitExit(120000, code[0]));
  ASSERT_TRUE(second.waitExit(120000, code[1]));
  for (int job = 1; job <= 2; ++job) {
    std::string err = plainLineEnds(readFile(dir_ + "/err" + std::to_string(job) + ".txt"));
    EXPECT_EQ(code[job - 1], 0) << out(job) << err;
    EXPECT_EQ(err, "") << job;
    const std::string text = out(job);
    const size_t summary = text.rfind("Serial number");
    ASSERT_NE(summary, std::string::npos) << text;
    EXPECT_EQ(text.find("not yet recorded", summary), std::string::npos) << text;
  }
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(spooledRows(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM runs;"), READERS);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT 1 FROM runs GROUP BY job_id, port, start_time "
                  "HAVING count(*) > 1) AS twice;"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM serials WHERE state = 'used';"), READERS);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE ended = 0;"), 0);
}

// A kept row sent by two starts of one bench at once (two jobs begun together after
// a job that ended with the server away): the runs table held by another session
// until both have tried, so that their sends overlap. The row arrives once.
TEST_P(ServerAwayE2e, AKeptRowSentByTwoStartsAtOnceArrivesOnce) {
  ReaderSimConfig quick = readerConfig(READER);
  quick.paced = true;
  auto sims = startReaders({quick, quick, quick, quick});
  BackgroundProcess kept(argv({0}), environment(), dir_ + "/out0.txt", dir_ + "/err0.txt");
  ASSERT_TRUE(kept.started());
  ASSERT_TRUE(waitFor([&] { return allStarted(1); }, 60000));
  ASSERT_TRUE(cluster_.stopServer()) << cluster_.error();
  int code = -1;
  ASSERT_TRUE(kept.waitExit(120000, code));
  EXPECT_EQ(code, 3) << readFile(dir_ + "/out0.txt") << readFile(dir_ + "/err0.txt");
  ASSERT_EQ(spooledRows(), 1);
  ASSERT_TRUE(cluster_.restart()) << cluster_.error();

  std::thread holder(
      [&] { sql("BEGIN; LOCK TABLE runs IN EXCLUSIVE MODE; SELECT pg_sleep(6); COMMIT;"); });
  EXPECT_TRUE(waitFor(
      [&] {
        return count(
                   "SELECT count(*) FROM pg_locks WHERE mode = 'ExclusiveLock' AND "
                   "relation = 'runs'::regclass;") == 1;
      },
      10000));
  BackgroundProcess one(argv({1}), environment(), dir_ + "/out1.txt", dir_ + "/err1.txt");
  BackgroundProcess two(argv({2}), environment(), dir_ + "/out2.txt", dir_ + "/err2.txt");
  ASSERT_TRUE(one.started() && two.started());
  int codes[2] = {-1, -1};
  EXPECT_TRUE(one.waitExit(120000, codes[0]));
  EXPECT_TRUE(two.waitExit(120000, codes[1]));
  holder.join();
  for (auto& sim : sims) sim->stop();
  for (int job = 0; job < 2; ++job) {
    const std::string n = std::to_string(job + 1);
    EXPECT_EQ(codes[job], 0) << readFile(dir_ + "/out" + n + ".txt")
                             << readFile(dir_ + "/err" + n + ".txt");
  }
  EXPECT_EQ(spooledRows(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM runs;"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM (SELECT 1 FROM runs GROUP BY job_id, port, start_time "
                  "HAVING count(*) > 1) AS twice;"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM serials WHERE state = 'used';"), 3);
}

INSTANTIATE_FOR_BOTH_BUILDS(ServerAwayE2e);

}  // namespace
