// Job files, serial numbers from a range and the run database, end to end on both
// builds: a job saved and run on four readers (one refusing its system area write,
// one refusing a flash write), a job whose firmware changed, an exhausted range and
// databases that cannot be used, readerflash killed in the middle of a job, and two
// jobs started at the same moment on one database.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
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

class JobLedgerE2e : public StationTest {
 protected:
  // An application file of records 16-byte records in dir_/job/app.hex.
  void writeApp(uint32_t records, uint32_t seed = 1) {
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < records; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, seed + i)});
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/job'").c_str()), 0);
    ASSERT_TRUE(writeFile(dir_ + "/job/app.hex", hexFile(pieces)));
  }
  ProcessResult station(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", path("runs.db")});
    ProcessResult r = runStation(build(), args);
    r.out = plainLineEnds(r.out);
    return r;
  }
  std::vector<std::string> portNames(size_t count = READERS) const {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(ports_[i]->name());
    return names;
  }
};

// Damages the b-tree pages of a table in the database at path (POSIX path): each
// page from the table's root on is overwritten in the middle, where its cells lie.
void damageTable(const std::string& path, const char* table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM ") +
                    "sqlite_schema WHERE name = '" + table + "'";
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  int64_t root = sqlite3_column_int64(s, 0), pageSize = sqlite3_column_int64(s, 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((root - 1) * pageSize + 8);
  file << std::string(static_cast<size_t>(pageSize / 2), '\x5A');
}

// readerflash of this build under a file-size limit of limit bytes (a full disk for
// every file it writes), started with SIGXFSZ ignored so that a write past the
// limit fails (EFBIG) as on a full disk: readerflash ignores it only once the job
// is prepared, and Wine leaves it at its default.
std::vector<std::string> underFileSizeLimit(Build build, long limit,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sh", "-c",      "trap '' XFSZ; exec \"$@\"",
                                "sh", "prlimit", "--fsize=" + std::to_string(limit)};
  if (build == Build::Windows)
    argv.insert(argv.end(), {wine::loader(), wine::exe("readerflash")});
  else
    argv.push_back(std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One SQL value of the database at path (POSIX path), "NULL" for none.
std::string sqlValue(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string value = "no value";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      value = sqlite3_column_type(s, 0) == SQLITE_NULL
                  ? "NULL"
                  : reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return value;
}

std::vector<std::string> sortedRows(const std::string& csv) {
  std::vector<std::string> rows = splitLines(csv);
  if (!rows.empty()) rows.erase(rows.begin());  // BOM and header
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Each transcript names the switches its run was given and the number it wrote.
// Then a job whose rows the database cannot take (a file-size limit stands in for
// a full disk): its runs pass and say "ok, not recorded", the summary lists them
// with their numbers, the job exits 3, and the next job, with room again, hands
// those numbers out to nobody.
TEST_P(JobLedgerE2e, RunsTheDatabaseCannotTakeAreNotRecordedAndTheirNumbersNeverComeBack) {
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::vector<std::string> job{ports_[0]->name(), ports_[1]->name(), "--", "/a:31",
                                     "/s:*:49"};
  std::vector<std::string> first{"--serials", "500-599", "--transcripts", path("runs")};
  first.insert(first.end(), job.begin(), job.end());
  ProcessResult made = station(first);
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  std::vector<std::string> folders = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(folders.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    const std::string number = std::to_string(500 + i);
    const std::string transcript =
        plainLineEnds(readFile(dir_ + "/runs/" + folders[0] + "/" + ports_[i]->transcriptName()));
    EXPECT_NE(transcript.find("\nswitches: /a:31 /s:" + number + ":49\n"), std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("\nserial number: " + number + " (from the range)\n"),
              std::string::npos)
        << transcript;
    EXPECT_EQ(serialOf(*sims[i]), 500u + i);
  }

  // The smallest limit (in steps of a page) at which the job starts: its own rows
  // are written, the runs' larger transactions are not.
  std::vector<std::string> args{"--db", path("runs.db"), "--serials", "500-599"};
  args.insert(args.end(), job.begin(), job.end());
  ProcessOptions options;
  if (build() == Build::Windows) options.env = wine::environment();
  ProcessResult full;
  for (long limit = 8192; limit <= 131072; limit += 4096) {
    full = runProcess(underFileSizeLimit(build(), limit, args), options);
    // Refused (its own rows did not fit), or too little for the program to start at
    // all (Wine may end with nothing said): a larger limit.
    const bool silent = full.out.empty() && full.err.empty();
    if (full.exitCode != 2 && !silent) break;
  }
  const std::string out = plainLineEnds(full.out);
  EXPECT_EQ(full.exitCode, 3) << out << full.err;
  EXPECT_NE(out.find("2 runs: 2 ok, 0 failed;"), std::string::npos) << out;
  size_t shown = 0;
  for (size_t at = 0; (at = out.find("ok, not recorded", at)) != std::string::npos; ++at) ++shown;
  EXPECT_GE(shown, 4u) << out;  // each run's line and its summary row
  std::string note = out.substr(std::min(out.size(), out.find("Not recorded in the run database")));
  std::replace(note.begin(), note.end(), '\n', ' ');
  EXPECT_NE(note.find(ports_[0]->name() + " (serial 502), " + ports_[1]->name() + " (serial 503)"),
            std::string::npos)
      << out;
  EXPECT_NE(full.err.find("cannot write the run on " + ports_[0]->name()), std::string::npos)
      << full.err;
  EXPECT_EQ(serialOf(*sims[0]), 502u);
  EXPECT_EQ(serialOf(*sims[1]), 503u);

  // Room again: the numbers those readers hold are void, and the next readers get
  // new ones.
  std::vector<std::string> withRange{"--serials", "500-599"};
  withRange.insert(withRange.end(), job.begin(), job.end());
  ProcessResult next = station(withRange);
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(serialOf(*sims[0]), 504u);
  EXPECT_EQ(serialOf(*sims[1]), 505u);
  const std::string db = dir_ + "/runs.db";
  EXPECT_EQ(sqlValue(db, "SELECT group_concat(state, ' ') FROM serials WHERE number IN (502, 503)"),
            "void void");
  EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM runs WHERE ledger_serial IN (502, 503)"), "0");
  EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM runs WHERE ledger_serial IN (504, 505)"), "2");
}

// A job saved with a range names the database whose ledger keeps it and runs on no
// other (one made for it or one made before), which is left as it was; a job file
// from before ranges were bound runs as before, with a note.
TEST_P(JobLedgerE2e, ASavedRangeRunsOnlyOnTheDatabaseItWasSavedWith) {
  writeApp(4);
  std::vector<std::string> save = {
      "--serials", "700-799", "--save-job", path("job/j.toml"),           ports_[0]->name(),
      "--",        "/a:31",   "/s:*:49",    "/kob:" + path("job/app.hex")};
  ProcessResult saved = station(save);
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  const std::string identity =
      sqlValue(dir_ + "/runs.db", "SELECT identity FROM database_identity");
  ASSERT_EQ(identity.size(), 32u) << identity;
  const std::string jobText = readFile(dir_ + "/job/j.toml");
  EXPECT_NE(jobText.find("[serials]\nfirst = 700\nlast = 799\n"), std::string::npos) << jobText;
  EXPECT_NE(jobText.find("\ndatabase = '" + identity + "'\n"), std::string::npos) << jobText;
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));

  // Another bench's database, made by a job of its own, and one not made yet.
  ProcessResult other =
      runStation(build(), {"--db", path("other.db"), ports_[1]->name(), "--", "/a:31", "/v"});
  ASSERT_EQ(other.exitCode, 0) << other.out << other.err;
  const std::string otherBefore = readFile(dir_ + "/other.db");
  for (const char* db : {"other.db", "new.db"}) {
    SCOPED_TRACE(db);
    ProcessResult refused =
        runStation(build(), {"--db", path(db), "--job", path("job/j.toml"), ports_[0]->name()});
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_EQ(refused.err,
              "readerflash: the job's serial range 700-799 belongs to another run database, not '" +
                  path(db) +
                  "': run it with --db set to the database it was saved with, or give this bench "
                  "a range of its own (--save-job with --serials)\n");
  }
  EXPECT_TRUE(readFile(dir_ + "/other.db") == otherBefore) << "the refused database changed";
  EXPECT_EQ(access((dir_ + "/new.db").c_str(), F_OK), -1);
  EXPECT_EQ(serialOf(*sims[0]), 70001u);

  // Its own database: the first number.
  ProcessResult run = station({"--job", path("job/j.toml"), ports_[0]->name()});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(serialOf(*sims[0]), 700u);

  // A job file without the binding, as older ones are: it runs, and says so.
  std::string older = jobText;
  older.erase(older.find("# The run database whose"), std::string::npos);
  older += jobText.substr(jobText.find("\n[[firmware]]"));
  ASSERT_EQ(older.find("database"), std::string::npos) << older;
  ASSERT_TRUE(writeFile(dir_ + "/job/old.toml", older));
  ProcessResult old = runStation(
      build(), {"--db", path("other.db"), "--job", path("job/old.toml"), ports_[2]->name()});
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(old.exitCode, 0) << old.out << old.err;
  EXPECT_EQ(old.err,
            "readerflash: the job file's serial range 700-799 is bound to no run database (an "
            "older job file): it runs on this one as before; save the job again with --save-job "
            "to bind the range to it\n");
  EXPECT_EQ(serialOf(*sims[2]), 700u);
}

// A bus job saved and read back keeps its readers' addresses with the port, so that
// running it addresses the same readers (not the tool's default address 0).
TEST_P(JobLedgerE2e, ABusJobKeepsItsAddresses) {
  writeApp(2);
  const std::string bus = ports_[0]->name() + "@31,32";
  ProcessResult saved =
      station({"--save-job", path("job/bus.toml"), bus, "--", "/v", "/kob:" + path("job/app.hex")});
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  const std::string job = readFile(dir_ + "/job/bus.toml");
  EXPECT_NE(job.find("ports = ['" + bus + "']"), std::string::npos) << job;
  // Read back: a fresh system area for the bus's two readers is refused as from a
  // command line (they would share one address).
  ASSERT_TRUE(writeFile(
      dir_ + "/job/bus2.toml",
      "name = 'bus'\ntool = 'dostrel'\nswitches = ['/s:1000:49']\nports = ['" + bus + "']\n"));
  ProcessResult refused = station({"--job", path("job/bus2.toml")});
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("would give every reader on the bus"), std::string::npos)
      << refused.err;
}

TEST_P(JobLedgerE2e, AJobOnFourReadersGivesEachItsOwnSerialAndRecordsEveryRun) {
  writeApp(24);
  std::vector<std::string> save = {"--serials", "20451-20460", "--save-job", path("job/kob.toml")};
  for (const std::string& p : portNames()) save.push_back(p);
  save.insert(save.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
  ProcessResult saved = station(save);
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  const std::string job = readFile(dir_ + "/job/kob.toml");
  EXPECT_NE(job.find("file = 'app.hex'"), std::string::npos) << job;
  EXPECT_NE(job.find("sha256 = '" + sha256sum(dir_ + "/job/app.hex") + "'"), std::string::npos);
  // The job folder moves as a whole: its paths are its own.
  ASSERT_EQ(system(("mv '" + dir_ + "/job' '" + dir_ + "/moved'").c_str()), 0);

  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[1].refuseSysareaBlock = 0;               // the write fails: its number is void
  configs[2].refuseFlashAddress = APP_BEGIN + 16;  // a later stage fails: its number is used
  auto sims = startReaders(configs);
  ProcessResult run = station({"--job", path("moved/kob.toml"), "--log", path("log.csv")});
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  // Each reader in the order of the ports got the next number; the one that
  // refused its write kept its own.
  const uint32_t expected[READERS] = {20451, 70002, 20453, 20454};
  for (int i = 0; i < READERS; ++i) {
    EXPECT_EQ(serialOf(*sims[i]), expected[i]) << ports_[i]->name();
    if (i != 1) {
      EXPECT_EQ(sims[i]->systemArea()[5], 49);
    }
  }
  std::vector<std::string> out = splitLines(run.out);
  for (int i = 0; i < READERS; ++i) {
    std::string result = i == 1   ? "system area write failed \\(exit 3\\).*"
                         : i == 2 ? "application file failed \\(exit 6\\).*"
                                  : "ok +\\d+\\.\\d s";
    std::string serial = i == 1 ? "" : std::to_string(expected[i]);
    std::regex row(regexEscaped(ports_[i]->name()) + " +" + serial + " +" + result);
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [&](const std::string& l) { return std::regex_match(l, row); }),
              1)
        << ports_[i]->name() << "\n"
        << run.out;
  }

  // The ledger: used, void with its reason, the next free number.
  ProcessResult status = station({"--serials-status"});
  EXPECT_EQ(status.exitCode, 0);
  std::vector<std::string> lines = splitLines(status.out);
  ASSERT_EQ(lines.size(), 2u) << status.out;
  EXPECT_EQ(lines[0], "Serial range 20451-20460: 3 used, 1 void, 0 reserved, next free: 20455");
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex("  void 20452 \\(" + regexEscaped(ports_[1]->name()) +
                                            ", .*\\): system area write failed \\(exit "
                                            "3\\).*")))
      << lines[1];

  // The log: each run's own switches, its serial number, the job's name and hash;
  // the export holds the same rows.
  const std::string jobSha = sha256sum(dir_ + "/moved/kob.toml");
  const std::string log = readFile(dir_ + "/log.csv");
  for (int i = 0; i < READERS; ++i) {
    std::string serial = i == 1 ? "" : std::to_string(expected[i]);
    std::string s = "/s:" + std::to_string(20451 + i) + ":49";
    EXPECT_NE(log.find("," + ports_[i]->name() + ",dostrel,/a:31 " + s), std::string::npos) << log;
  }
  EXPECT_NE(log.find(",kob," + jobSha + "\r\n"), std::string::npos) << log;
  ProcessResult exported = station({"--export", path("export.csv")});
  EXPECT_EQ(exported.exitCode, 0) << exported.err;
  const std::string csv = readFile(dir_ + "/export.csv");
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(sortedRows(csv), sortedRows(log));
  ASSERT_EQ(station({"--export", path("later.csv"), "--since", "2999-01-01"}).exitCode, 0);
  ProcessResult overwrite = station({"--export", path("log.csv")});
  EXPECT_EQ(overwrite.exitCode, 1);
  EXPECT_EQ(overwrite.err, "readerflash: cannot write '" + path("log.csv") +
                               "': the file exists; --export writes a new one\n");
  EXPECT_EQ(readFile(dir_ + "/log.csv"), log);
  EXPECT_EQ(splitLines(readFile(dir_ + "/later.csv")).size(), 1u);

  // The history of the reader that got 20453: the number, the write, the erase.
  ProcessResult history = station({"--history", "20453"});
  EXPECT_EQ(history.exitCode, 0);
  lines = splitLines(history.out);
  ASSERT_EQ(lines.size(), 4u) << history.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(".*  " + regexEscaped(ports_[2]->name()) +
                                                    "  serial 20453  application file failed.*")))
      << lines[0];
  EXPECT_NE(lines[1].find("job kob on "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "    file: " + path("moved/app.hex") + " (SHA-256 " +
                          sha256sum(dir_ + "/moved/app.hex") + ")");
  EXPECT_EQ(lines[3],
            "    wrote: system area (/s:) serial 20453, reader address 31 hex; "
            "application region erased 1x");
  ProcessResult port = station({"--history", ports_[1]->name()});
  lines = splitLines(port.out);
  ASSERT_EQ(lines.size(), 3u) << port.out;  // no write to tell of
  EXPECT_NE(lines[0].find("serial -  system area write failed"), std::string::npos) << lines[0];
  EXPECT_EQ(station({"--history", "99999"}).exitCode, 1);
}

TEST_P(JobLedgerE2e, AChangedFirmwareAnExhaustedRangeAndUnusableDatabasesRefuseTheJob) {
  writeApp(4);
  std::vector<std::string> save = {"--serials", "1-3", "--save-job", path("job/j.toml")};
  save.push_back(ports_[0]->name());
  save.insert(save.end(), {"--", "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
  ASSERT_EQ(station(save).exitCode, 0);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::string pinned = sha256sum(dir_ + "/job/app.hex");

  // Four ports, three numbers.
  std::vector<std::string> all = {"--job", path("job/j.toml")};
  for (const std::string& p : portNames()) all.push_back(p);
  ProcessResult exhausted = station(all);
  EXPECT_EQ(exhausted.exitCode, 2);
  EXPECT_EQ(exhausted.err,
            "readerflash: the serial range 1-3 has 3 numbers left; the job needs 4\n");

  // An operator cannot add switches to a job.
  ProcessResult added = station({"--job", path("job/j.toml"), "--", "/b"});
  EXPECT_EQ(added.exitCode, 2);
  EXPECT_NE(added.err.find("--job takes no '--'"), std::string::npos) << added.err;

  // The file changed after the job was saved.
  writeApp(4, 99);
  ProcessResult changed = station({"--job", path("job/j.toml")});
  EXPECT_EQ(changed.exitCode, 2);
  EXPECT_EQ(changed.err, "readerflash: the firmware file '" + path("job/app.hex") +
                             "' is not the one the job pins: expected SHA-256 " + pinned + " (" +
                             std::to_string(readFile(dir_ + "/job/app.hex").size()) +
                             " bytes), found " + sha256sum(dir_ + "/job/app.hex") + " (" +
                             std::to_string(readFile(dir_ + "/job/app.hex").size()) + " bytes)\n");

  // A file that is no database, and a place where none can be made.
  ASSERT_TRUE(writeFile(dir_ + "/notes.db", std::string(4096, 'n')));
  std::vector<std::string> plain = {ports_[0]->name(), "--", "/a:31", "/v"};
  std::vector<std::string> corrupt = {"--db", path("notes.db")};
  corrupt.insert(corrupt.end(), plain.begin(), plain.end());
  ProcessResult notADatabase = runStation(build(), corrupt);
  EXPECT_EQ(notADatabase.exitCode, 2);
  EXPECT_EQ(notADatabase.err, "readerflash: cannot use the run database '" + path("notes.db") +
                                  "': it is not a readerflash database\n");
  EXPECT_EQ(readFile(dir_ + "/notes.db"), std::string(4096, 'n'));
  std::vector<std::string> nowhere = {"--db", programPath(build(), "/proc/self/rf/runs.db")};
  nowhere.insert(nowhere.end(), plain.begin(), plain.end());
  ProcessResult readOnly = runStation(build(), nowhere);
  EXPECT_EQ(readOnly.exitCode, 2);
  EXPECT_NE(readOnly.err.find("readerflash: cannot use the run database '"), std::string::npos)
      << readOnly.err;
  EXPECT_EQ(std::count(readOnly.err.begin(), readOnly.err.end(), '\n'), 1) << readOnly.err;

  // Nothing ran: no reader heard a byte, no number was taken.
  for (auto& sim : sims) EXPECT_EQ(sim->stats().requests, 0u);
  ProcessResult status = station({"--serials-status"});
  EXPECT_EQ(status.out, "No serial range has been used with this database.\n");
}

TEST_P(JobLedgerE2e, AKilledJobsNumbersAreNeverHandedOutAgain) {
  writeApp(400);  // paced, some 12 s a run: still going when it is killed
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, config));
  const std::string marker = path("job/app.hex");
  std::vector<std::string> argv, env;
  if (build() == Build::Windows) {
    argv = {wine::loader(), wine::exe("readerflash")};
    env = wine::environment();
  } else {
    argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }
  argv.insert(argv.end(), {"--db", path("runs.db"), "--serials", "100-199"});
  for (const std::string& p : portNames()) argv.push_back(p);
  argv.insert(argv.end(), {"--", "/a:31", "/s:*:49", "/kob:" + marker});
  auto writes = [](const ReaderSim& sim) {
    size_t n = 0;
    for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
    return n;
  };
  {
    BackgroundProcess killed(argv, env, dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(killed.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& sim : sims)
      while (writes(*sim) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // readerflash alone, as a crash takes it; then its runs, as a power loss would.
    const std::string program = build() == Build::Windows ? "readerflash.exe" : "readerflash";
    std::vector<int> pids = processesRunning(program, marker);
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGKILL);
    int exitCode = 0;
    killed.waitExit(10000, exitCode);
    const std::string tool = build() == Build::Windows ? "dostrel.exe" : "dostrel";
    for (int pid : processesRunning(tool, marker)) kill(pid, SIGKILL);
  }
  // Its side files lost, as a copy of the database or a clean-up would lose them:
  // every committed change is in the database file itself.
  for (const char* side : {"-wal", "-shm", "-journal"})
    std::remove((dir_ + "/runs.db" + side).c_str());
  for (const std::string& name : directoryEntries(dir_))
    EXPECT_EQ(name.find(".lock"), std::string::npos) << name;
  std::set<uint32_t> given;
  for (auto& sim : sims) {
    sim->stop();
    EXPECT_LT(writes(*sim), 400u) << "the run was not cut short";
    given.insert(serialOf(*sim));
  }
  EXPECT_EQ(given, (std::set<uint32_t>{100, 101, 102, 103}));

  // The next job on fresh readers: the dead job's numbers are void, not given again.
  writeApp(2);
  sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  std::vector<std::string> second = {"--serials", "100-199"};
  for (const std::string& p : portNames()) second.push_back(p);
  second.insert(second.end(), {"--", "/a:31", "/s:*:49", "/kob:" + marker});
  ProcessResult next = station(second);
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  for (auto& sim : sims) {
    sim->stop();
    EXPECT_TRUE(given.insert(serialOf(*sim)).second) << serialOf(*sim) << " given twice";
  }
  std::vector<std::string> status = splitLines(station({"--serials-status"}).out);
  ASSERT_EQ(status.size(), 5u);
  EXPECT_EQ(status[0], "Serial range 100-199: 4 used, 4 void, 0 reserved, next free: 108");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(status[i].substr(status[i].size() - 14), "): interrupted");
}

TEST_P(JobLedgerE2e, TwoJobsStartedAtOnceOnOneDatabaseNeverShareANumber) {
  writeApp(1);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const int rounds = build() == Build::Windows ? 4 : 10;
  std::set<uint32_t> given;
  for (int round = 0; round < rounds; ++round) {
    ProcessResult jobs[2];
    std::vector<std::thread> starts;
    for (int j = 0; j < 2; ++j) {
      starts.emplace_back([&, j] {
        jobs[j] = station({"--serials", "1-1000", ports_[2 * j]->name(), ports_[2 * j + 1]->name(),
                           "--", "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
      });
    }
    for (std::thread& t : starts) t.join();
    for (int j = 0; j < 2; ++j) ASSERT_EQ(jobs[j].exitCode, 0) << jobs[j].out << jobs[j].err;
    for (auto& sim : sims)
      EXPECT_TRUE(given.insert(serialOf(*sim)).second)
          << "round " << round << ": " << serialOf(*sim) << " given twice";
  }
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(splitLines(station({"--serials-status"}).out).at(0),
            "Serial range 1-1000: " + std::to_string(4 * rounds) +
                " used, 0 void, 0 reserved, next free: " + std::to_string(4 * rounds + 1));
}

// A job running with its database under one name, and a second job on the same
// range through another name of the same file: the second gets the numbers after
// the first's, never one of them, and no file beside the database is made.
TEST_P(JobLedgerE2e, TwoNamesOfOneDatabaseAreOneLedger) {
  writeApp(150);  // paced, some 5 s a run: still going while the second job runs
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/db/sub'").c_str()), 0);
  const std::string database = dir_ + "/db/runs.db";
  struct Name {
    const char* label;
    std::string argument;  // as --db gets it
  };
  std::vector<Name> names = {{"hard link", path("db/hard.db")}};
  std::string drive;
  if (build() == Build::Windows) {
    // Another drive letter for the database's folder.
    drive = wine::prefix() + "/dosdevices/r:";
    unlink(drive.c_str());
    ASSERT_EQ(symlink((dir_ + "/db").c_str(), drive.c_str()), 0);
    names.push_back({"another drive", "R:\\runs.db"});
  } else {
    names.push_back({"symbolic link", path("db/sub/link.db")});
  }
  std::vector<std::string> argv, env;
  if (build() == Build::Windows) {
    argv = {wine::loader(), wine::exe("readerflash")};
    env = wine::environment();
  } else {
    argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }
  argv.insert(argv.end(),
              {"--db", path("db/runs.db"), "--serials", "500-599", ports_[0]->name(),
               ports_[1]->name(), "--", "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
  uint32_t first = 500;
  for (const Name& name : names) {
    SCOPED_TRACE(name.label);
    std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
    configs[0].paced = configs[1].paced = true;
    auto sims = startReaders(configs);
    BackgroundProcess a(argv, env, dir_ + "/a-out.txt", dir_ + "/a-err.txt");
    ASSERT_TRUE(a.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < 2; ++i)
      while (sims[i]->stats().requests < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (access((dir_ + "/db/hard.db").c_str(), F_OK) != 0) {
      ASSERT_EQ(link(database.c_str(), (dir_ + "/db/hard.db").c_str()), 0);
      ASSERT_EQ(symlink(database.c_str(), (dir_ + "/db/sub/link.db").c_str()), 0);
    }
    ProcessResult b = runStation(
        build(), {"--db", name.argument, "--serials", "500-599", ports_[2]->name(),
                  ports_[3]->name(), "--", "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
    EXPECT_EQ(b.exitCode, 0) << b.out << b.err;
    EXPECT_EQ(directoryEntries(dir_ + "/db"),
              (std::vector<std::string>{"hard.db", "runs.db", "sub"}));
    int exitCode = -1;
    EXPECT_TRUE(a.waitExit(60000, exitCode));
    EXPECT_EQ(exitCode, 0) << readFile(dir_ + "/a-err.txt");
    for (auto& sim : sims) sim->stop();
    EXPECT_EQ(serialOf(*sims[0]), first);
    EXPECT_EQ(serialOf(*sims[1]), first + 1);
    EXPECT_EQ(serialOf(*sims[2]), first + 2);
    EXPECT_EQ(serialOf(*sims[3]), first + 3);
    first += 4;
  }
  if (!drive.empty()) unlink(drive.c_str());
  EXPECT_EQ(directoryEntries(dir_ + "/db"),
            (std::vector<std::string>{"hard.db", "runs.db", "sub"}));
  ProcessResult status = runStation(build(), {"--db", path("db/hard.db"), "--serials-status"});
  EXPECT_EQ(plainLineEnds(status.out),
            "Serial range 500-599: 8 used, 0 void, 0 reserved, next free: 508\n")
      << status.err;
}

// An empty file, a damaged one and a path where there is none: refused with one line
// by a job and by every query, and left as they were; a query makes nothing.
TEST_P(JobLedgerE2e, AnEmptyADamagedAndAMissingDatabaseAreRefusedByJobsAndQueries) {
  writeApp(2);
  auto jobOn = [&](const std::string& file) {
    std::vector<std::string> args = {"--db", path(file)};
    for (const std::string& p : portNames()) args.push_back(p);
    args.insert(args.end(), {"--", "/a:31", "/v", "/kob:" + path("job/app.hex")});
    return args;
  };
  {
    auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
    ProcessResult made = runStation(build(), jobOn("damaged.db"));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    for (auto& sim : sims) sim->stop();
  }
  damageTable(dir_ + "/damaged.db", "runs");
  ASSERT_TRUE(writeFile(dir_ + "/empty.db", ""));
  const std::string damaged =
      "it is damaged: restore it from a backup or have it repaired (sqlite3's .recover); do not "
      "start a new one in its place, whose ledger would hand out used serial numbers again";
  struct Case {
    const char* file;
    bool job;  // else the three queries
    std::string refusal;
  };
  const Case cases[] = {
      {"empty.db", true, "it is not a readerflash database (it is empty)"},
      {"empty.db", false, "it is not a readerflash database (it is empty)"},
      {"damaged.db", true, damaged},
      {"damaged.db", false, damaged},
      {"nosuch/runs.db", false, "there is no database at that path (check --db; a job makes one)"},
  };
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string before;
    readFile(dir_ + "/" + c.file, before);
    std::vector<std::vector<std::string>> commands;
    if (c.job) {
      commands.push_back(jobOn(c.file));
    } else {
      for (std::vector<std::string> query : {std::vector<std::string>{"--history", "70001"},
                                             {"--serials-status"},
                                             {"--export", path("out.csv")}}) {
        query.insert(query.begin(), {"--db", path(c.file)});
        commands.push_back(query);
      }
    }
    for (const std::vector<std::string>& args : commands) {
      ProcessResult r = runStation(build(), args);
      EXPECT_EQ(r.exitCode, 2) << args[2];
      EXPECT_EQ(r.err, "readerflash: cannot use the run database '" + path(c.file) +
                           "': " + c.refusal + "\n")
          << args[2];
    }
    std::string after;
    readFile(dir_ + "/" + c.file, after);
    EXPECT_EQ(after, before);
  }
  EXPECT_NE(access((dir_ + "/nosuch").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/out.csv").c_str(), F_OK), 0);
  for (auto& sim : sims) {
    sim->stop();
    EXPECT_EQ(sim->stats().requests, 0u);  // no refused job reached a reader
  }
}

// A database in a folder whose name is not ASCII: the job runs, and nothing is left
// beside the database.
TEST_P(JobLedgerE2e, ADatabaseInAFolderWithANameBeyondAsciiWorks) {
  writeApp(2);
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  for (const char* folder : {"Prüfplatz", "Станция"}) {
    SCOPED_TRACE(folder);
    const std::string db = path(std::string(folder) + "/runs.db");
    ProcessResult r = runStation(build(), {"--db", db, "--serials", "1-99", ports_[0]->name(), "--",
                                           "/a:31", "/s:*:49", "/kob:" + path("job/app.hex")});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(directoryEntries(dir_ + "/" + folder), std::vector<std::string>{"runs.db"});
    ProcessResult status = runStation(build(), {"--db", db, "--serials-status"});
    EXPECT_EQ(plainLineEnds(status.out),
              "Serial range 1-99: 1 used, 0 void, 0 reserved, next free: 2\n")
        << status.err;
  }
  for (auto& sim : sims) sim->stop();
  EXPECT_EQ(serialOf(*sims[0]), 1u);  // the second folder is a ledger of its own
}

INSTANTIATE_FOR_BOTH_BUILDS(JobLedgerE2e);

}  // namespace
