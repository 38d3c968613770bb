// A job's --export holds what its log holds, row for row and field for field, on
// every way a job ends: all ok, a tool failure, a bus whose port cannot be opened,
// and Ctrl+C while readers still wait on a bus; and the database keeps each run's
// exit code as the log does (none, NULL, for a run that had none). Both builds.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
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

enum class JobEnd { AllOk, ToolFailure, PortCannotBeOpened, CtrlCWhileReadersWait };

struct EndCase {
  JobEnd end;
  const char* name;
  size_t rows;       // the runs the job has
  int exitCode;      // readerflash's
  const char* kept;  // what the result of one row at least holds
};

const EndCase END_CASES[] = {
    {JobEnd::AllOk, "all ok", 2, 0, ",ok,"},
    {JobEnd::ToolFailure, "a tool failure", 2, 1, "application file failed (exit 6)"},
    {JobEnd::PortCannotBeOpened, "a port that cannot be opened", 2, 1,
     "cannot connect to the port (exit 1)"},
    {JobEnd::CtrlCWhileReadersWait, "Ctrl+C while readers wait on a bus", 3, 130, ",interrupted,"},
};

class ExportLogE2e : public StationTest {
 protected:
  std::vector<std::string> program() const {
    if (build() == Build::Windows) return {wine::loader(), wine::exe("readerflash")};
    return {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }
  std::vector<std::string> environment() const {
    return build() == Build::Windows ? wine::environment() : std::vector<std::string>{};
  }
  void writeApp(uint32_t records) {
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < records; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 3)});
    ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  }
  // Runs the job of the case in the background (Ctrl+C once a run is flashing);
  // its exit code.
  int runJob(const EndCase& c);
};

size_t flashWrites(const ReaderSim& sim) {
  size_t n = 0;
  for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
  return n;
}

int ExportLogE2e::runJob(const EndCase& c) {
  std::vector<std::string> argv = program();
  argv.insert(argv.end(), {"--db", path("runs.db"), "--log", path("log.csv")});
  std::vector<std::unique_ptr<ReaderSim>> sims;
  std::unique_ptr<ReaderSim> bus;
  switch (c.end) {
    case JobEnd::AllOk:
    case JobEnd::ToolFailure: {
      // A reader behind each port (startReaders fills them all); the job uses two.
      std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
      if (c.end == JobEnd::ToolFailure) configs[1].refuseFlashAddress = APP_BEGIN + 16;
      sims = startReaders(configs);
      argv.insert(argv.end(), {ports_[0]->name(), ports_[1]->name(), "--", "/a:31"});
      break;
    }
    case JobEnd::PortCannotBeOpened:
      argv.push_back((build() == Build::Windows ? "COM250" : dir_ + "/nothing-here") + "@31,32");
      argv.push_back("--");
      break;
    case JobEnd::CtrlCWhileReadersWait: {
      ReaderSimConfig config = readerConfig(0x31);
      config.paced = true;  // some 30 ms a record: the first run is still going at Ctrl+C
      bus.reset(new ReaderSim(config));
      config.address = 0x32;
      bus->addReader(config);
      config.address = 0x33;
      bus->addReader(config);
      if (!bus->ok() || !bus->start()) return -1;
      ports_[0]->connect(bus->slavePath());
      argv.insert(argv.end(), {ports_[0]->name() + "@31,32,33", "--"});
      break;
    }
  }
  argv.insert(argv.end(), {"/v", "/kob:" + path("app.hex")});
  BackgroundProcess station(argv, environment(), dir_ + "/out.txt", dir_ + "/err.txt");
  if (!station.started()) return -1;
  if (bus) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (flashWrites(*bus) < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    station.signalGroup(SIGINT);
  }
  int exitCode = -1;
  if (!station.waitExit(120000, exitCode)) return -1;
  return exitCode;
}

// The exit code of each run in the database at path (POSIX path), "" for NULL, in
// the order of their rows.
std::vector<std::string> exitCodesIn(const std::string& path) {
  std::vector<std::string> codes;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT code FROM runs ORDER BY id", -1, &s, nullptr) == SQLITE_OK)
    while (sqlite3_step(s) == SQLITE_ROW)
      codes.push_back(sqlite3_column_type(s, 0) == SQLITE_NULL
                          ? ""
                          : reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return codes;
}

// The rows of a CSV file after its header, as written.
std::vector<std::string> rowsOf(const std::string& csv) {
  std::vector<std::string> rows = splitLines(plainLineEnds(csv));
  if (!rows.empty()) rows.erase(rows.begin());
  return rows;
}

TEST_P(ExportLogE2e, ExportEqualsTheLogOnEveryWayAJobEnds) {
  for (const EndCase& c : END_CASES) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(
        system(("rm -f '" + dir_ + "/runs.db' '" + dir_ + "/log.csv' '" + dir_ + "/export.csv'")
                   .c_str()),
        0);
    writeApp(c.end == JobEnd::CtrlCWhileReadersWait ? 200 : 4);
    EXPECT_EQ(runJob(c), c.exitCode) << readFile(dir_ + "/out.txt") << readFile(dir_ + "/err.txt");
    ProcessResult exported =
        runStation(build(), {"--db", path("runs.db"), "--export", path("export.csv")});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    std::vector<std::string> log = rowsOf(readFile(dir_ + "/log.csv"));
    std::vector<std::string> exportRows = rowsOf(readFile(dir_ + "/export.csv"));
    ASSERT_EQ(log.size(), c.rows) << readFile(dir_ + "/log.csv");
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& row) {
      return row.find(c.kept) != std::string::npos;
    })) << readFile(dir_ + "/log.csv");
    // The log is in the order runs ended, the export in the order they started.
    std::sort(log.begin(), log.end());
    std::sort(exportRows.begin(), exportRows.end());
    EXPECT_EQ(exportRows, log);
    // The exit codes as the log has them: a run without one has NULL.
    std::vector<std::string> logCodes, dbCodes = exitCodesIn(dir_ + "/runs.db");
    for (const std::string& row : log) logCodes.push_back(csvFields(row).at(4));
    std::sort(logCodes.begin(), logCodes.end());
    std::sort(dbCodes.begin(), dbCodes.end());
    EXPECT_EQ(dbCodes, logCodes);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ExportLogE2e, ::testing::Values(Build::Native, Build::Windows),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return buildName(info.param);
                         });

}  // namespace
