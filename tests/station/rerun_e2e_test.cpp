// The same job run again after Ctrl+C or a failed run, end to end on both builds:
// the summary names the readers that may be left in their bootloader, and once they
// are switched off and on, the rerun gives each reader the number it already holds
// from this ledger, while a reader swapped in meanwhile gets a new one.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

constexpr const char* RANGE = "100-199";

size_t flashWrites(const ReaderSim& sim) {
  size_t n = 0;
  for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
  return n;
}

// One column of every row of a query on the database at path (POSIX path).
std::vector<std::string> column(const std::string& path, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << path;
    return values;
  }
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(s, 0);
    values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return values;
}

class RerunE2e : public StationTest {
 protected:
  void writeApp(uint32_t records) {
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < records; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, 1 + i)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  }
  // The job as the technician types it, every time the same.
  std::vector<std::string> jobArguments(size_t readers = READERS) const {
    std::vector<std::string> args = {"--db", path("runs.db"), "--serials",
                                     RANGE,  "--transcripts", path("runs")};
    for (size_t i = 0; i < readers; ++i) args.push_back(ports_[i]->name());
    args.insert(args.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("app.hex")});
    return args;
  }
  ProcessResult station(std::vector<std::string> args) {
    ProcessResult r = runStation(build(), args);
    r.out = plainLineEnds(r.out);
    return r;
  }
  // Switched off and on: the same memories, the reader in its application again.
  // With fresh, a reader swapped in instead, holding a number of no ledger here.
  void switchOffAndOn(std::vector<std::unique_ptr<ReaderSim>>& sims, size_t i, bool fresh = false) {
    sims[i]->stop();
    auto next = std::make_unique<ReaderSim>(readerConfig(READER));
    next->setSystemArea(0, fresh ? systemAreaWithSerial(80001 + i) : sims[i]->systemArea());
    next->setFlash(0, sims[i]->flash());
    ASSERT_TRUE(next->ok() && next->start()) << next->error();
    ports_[i]->connect(next->slavePath());
    sims[i] = std::move(next);
  }
  std::string databaseFile() const { return dir_ + "/runs.db"; }
  std::vector<std::string> portNames() const {
    std::vector<std::string> names;
    for (const auto& port : ports_) names.push_back(port->name());
    return names;
  }
};

// The summary's closing line names the readers left in their bootloader.
void expectNamedAsInBootloader(const std::string& out, const std::vector<std::string>& ports) {
  std::string flat = out;
  for (char& c : flat)
    if (c == '\n') c = ' ';
  size_t at = flat.find("May still be in the bootloader");
  ASSERT_NE(at, std::string::npos) << out;
  std::string line = flat.substr(at);
  for (const std::string& port : ports) EXPECT_NE(line.find(port), std::string::npos) << out;
  EXPECT_NE(line.find("Switch each of them off and on, then run the same command again"),
            std::string::npos)
      << out;
}

TEST_P(RerunE2e, AJobInterruptedByCtrlCAndRunAgainKeepsEachReadersNumber) {
  writeApp(400);  // paced, some 12 s a run: still flashing when Ctrl+C comes
  ReaderSimConfig paced = readerConfig(READER);
  paced.paced = true;
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, paced));
  std::vector<std::string> argv, env;
  if (build() == Build::Windows) {
    argv = {wine::loader(), wine::exe("readerflash")};
    env = wine::environment();
  } else {
    argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }
  for (const std::string& a : jobArguments()) argv.push_back(a);
  int exitCode = -1;
  {
    BackgroundProcess job(argv, env, dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(job.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& sim : sims) {
      while (flashWrites(*sim) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_GE(flashWrites(*sim), 3u) << "a run did not begin flashing";
    }
    job.signalGroup(SIGINT);
    ASSERT_TRUE(job.waitExit(20000, exitCode)) << "readerflash did not end after Ctrl+C";
  }
  EXPECT_EQ(exitCode, 130);
  const std::string interrupted = plainLineEnds(readFile(dir_ + "/out.txt"));
  expectNamedAsInBootloader(interrupted, portNames());
  for (int i = 0; i < READERS; ++i) ASSERT_EQ(serialOf(*sims[i]), 100u + i) << interrupted;

  // Switched off and on; the third reader is swapped for another meanwhile.
  for (int i = 0; i < READERS; ++i) switchOffAndOn(sims, i, i == 2);
  ProcessResult rerun = station(jobArguments());
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  EXPECT_EQ(rerun.out.find("May still be in the bootloader"), std::string::npos) << rerun.out;
  const uint32_t expected[READERS] = {100, 101, 106, 103};
  for (int i = 0; i < READERS; ++i) {
    EXPECT_EQ(serialOf(*sims[i]), expected[i]) << ports_[i]->name() << "\n" << rerun.out;
    EXPECT_EQ(sims[i]->systemArea()[5], 49);
  }

  // Five numbers used: 102 stays with the reader that was swapped out.
  std::vector<std::string> status =
      splitLines(station({"--db", path("runs.db"), "--serials-status"}).out);
  EXPECT_EQ(status, std::vector<std::string>{
                        "Serial range 100-199: 5 used, 0 void, 0 reserved, next free: 104"});
  // Each reader that stayed has one number in its history: the interrupted run,
  // its read back (a row of its own) and the run that wrote the same number.
  for (int i : {0, 1, 3}) {
    std::vector<std::string> serials =
        column(databaseFile(),
               "SELECT DISTINCT coalesce(written_serial, before_serial, "
               "ledger_serial) FROM runs WHERE port = '" +
                   ports_[i]->name() +
                   "' AND (written_serial IS NOT NULL OR "
                   "before_serial IS NOT NULL OR ledger_serial IS NOT NULL)");
    EXPECT_EQ(serials, std::vector<std::string>{std::to_string(100 + i)}) << ports_[i]->name();
    EXPECT_EQ(column(databaseFile(), "SELECT switches FROM runs WHERE port = '" +
                                         ports_[i]->name() + "' ORDER BY id"),
              (std::vector<std::string>{
                  "/a:31 /s:" + std::to_string(100 + i) + ":49 /kob:" + path("app.hex"), "/a:31 /v",
                  "/a:31 /s:" + std::to_string(100 + i) + ":49 /kob:" + path("app.hex")}));
  }
}

TEST_P(RerunE2e, AFailedJobRunAgainKeepsTheNumbersItsReadersGot) {
  writeApp(4);
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  for (int i : {0, 1, 3}) configs[i].refuseFlashAddress = APP_BEGIN + 16;  // used, exit 6
  configs[2].refuseSysareaBlock = 0;  // void, exit 3: the reader keeps the number it had
  auto sims = startReaders(configs);
  ProcessResult failed = station(jobArguments());
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  expectNamedAsInBootloader(failed.out, portNames());
  EXPECT_EQ(serialOf(*sims[2]), 70003u);

  for (int i = 0; i < READERS; ++i) switchOffAndOn(sims, i);
  ProcessResult rerun = station(jobArguments());
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  const uint32_t expected[READERS] = {100, 101, 106, 103};
  for (int i = 0; i < READERS; ++i)
    EXPECT_EQ(serialOf(*sims[i]), expected[i]) << ports_[i]->name() << "\n" << rerun.out;
  std::vector<std::string> status =
      splitLines(station({"--db", path("runs.db"), "--serials-status"}).out);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status[0], "Serial range 100-199: 4 used, 1 void, 0 reserved, next free: 104");
  // The reader that kept 100: its history by that number holds every run of it.
  ProcessResult history = station({"--db", path("runs.db"), "--history", "100"});
  EXPECT_EQ(history.exitCode, 0);
  size_t runs = 0;
  for (const std::string& line : splitLines(history.out))
    if (line.find("  serial ") != std::string::npos) {
      ++runs;
      EXPECT_NE(line.find(ports_[0]->name()), std::string::npos) << line;
    }
  EXPECT_EQ(runs, 3u) << history.out;  // failed, read back, ok
  // The rerun's transcript holds the read back before the run's own output.
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 2u);
  const std::string transcript =
      plainLineEnds(readFile(dir_ + "/runs/" + jobs[1] + "/" + ports_[0]->transcriptName()));
  size_t readBack = transcript.find("read back before the run: dostrel " +
                                    ports_[0]->toolArgument() + " /a:31 /v\n");
  size_t ownRun = transcript.find("the run itself:");
  EXPECT_NE(readBack, std::string::npos) << transcript;
  EXPECT_NE(ownRun, std::string::npos) << transcript;
  EXPECT_LT(readBack, ownRun);
  EXPECT_NE(transcript.find("System Area is flashed correctly!", ownRun), std::string::npos)
      << transcript;
}

TEST_P(RerunE2e, AReaderWhoseRecordCannotBeReadBackGetsANewNumberOnceSwitchedOffAndOn) {
  writeApp(4);
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[0].refuseFlashAddress = APP_BEGIN + 16;  // 100 used, exit 6
  auto sims = startReaders(configs);
  ASSERT_EQ(station(jobArguments(1)).exitCode, 1);
  // The record damaged since (its checksum no longer adds up).
  sims[0]->setSystemArea(0, Bytes(32, 0x5A));
  switchOffAndOn(sims, 0);
  ProcessResult unreadable = station(jobArguments(1));
  EXPECT_EQ(unreadable.exitCode, 1) << unreadable.out << unreadable.err;
  EXPECT_NE(unreadable.out.find("not started: its serial number could not be read back (system "
                                "area verify failed (exit 4)"),
            std::string::npos)
      << unreadable.out;
  expectNamedAsInBootloader(unreadable.out, {ports_[0]->name()});
  EXPECT_EQ(sims[0]->systemArea()[0], 0x5A) << "the run must not have started";

  // Switched off and on, the same command: no read back again, a new number.
  switchOffAndOn(sims, 0);
  ProcessResult rerun = station(jobArguments(1));
  sims[0]->stop();
  EXPECT_EQ(rerun.exitCode, 0) << rerun.out << rerun.err;
  EXPECT_EQ(serialOf(*sims[0]), 101u);
  EXPECT_EQ(column(databaseFile(), "SELECT switches FROM runs WHERE port = '" + ports_[0]->name() +
                                       "' AND switches LIKE '%/v' ORDER BY id"),
            std::vector<std::string>{"/a:31 /v"});
  std::vector<std::string> status =
      splitLines(station({"--db", path("runs.db"), "--serials-status"}).out);
  EXPECT_EQ(status, std::vector<std::string>{
                        "Serial range 100-199: 2 used, 0 void, 0 reserved, next free: 102"});
}

INSTANTIATE_FOR_BOTH_BUILDS(RerunE2e);

}  // namespace
