// The serial-number ledger, the run database and job files: each ledger state
// change as a table, a dead job's numbers settled, two processes reserving at once,
// databases that must be refused, and job files read, pinned and written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/cli/options.h"
#include "station/job/firmware_copies.h"
#include "station/job/job_file.h"
#include "station/job/plan.h"
#include "station/job/recorder.h"
#include "station/os/file_hash.h"
#include "station/os/firmware_files.h"
#include "station/os/record_os.h"
#include "station/ports/port_addresses.h"
#include "station/record/database.h"
#include "station/record/job_log.h"
#include "station/record/run_database.h"
#include "station/record/serial_ledger.h"
#include "station/report/summary.h"
#include "station/tool/tool_output.h"
#include "station/tool/tool_switches.h"

namespace {

// Gives a test a folder of its own under /tmp and deletes it with everything inside when the
// object goes out of scope. Declare it before whatever keeps files open in it, so that it is
// destroyed last. One object stands for one folder: a copy's destructor would delete the folder
// while the original still uses it.
class TempDir {
 public:
  // mkdtemp replaces the six X in place, so the name has to be a writable array and not a pointer
  // to a literal.
  TempDir() {
    char name[] = "/tmp/record_test_XXXXXX";
    path_ = mkdtemp(name);
  }
  // A recursive delete is needed because tests put subfolders, links and a FIFO in here as well as
  // plain files. Read-only files go too, since deleting depends on the folder's permissions and
  // not on the file's.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  // Joins the two texts with a slash and nothing more. A name such as "sub/../runs.db" stays as
  // written, which the test of a database's several names depends on.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the content can be read by others, and survives an _exit, as soon as this returns.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads byte for byte. A path that cannot be opened gives an empty text and not a failure, so a
// caller can compare "before" and "after" even for a file that does not exist.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The names in a folder, sorted.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // A directory iterator promises no order, so the names are sorted to let tests compare them with
  // a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The number's state as the ledger holds it: "free", "reserved", "started", "used",
// "void:<reason>".
std::string stateOf(Database& db, int64_t number) {
  // A number nobody holds has no row, so "free" is the absence of a row and not a stored state.
  // "started" is not a stored state either: it is a reserved row whose started column is set.
  Statement s(db, "SELECT state, started, reason FROM serials WHERE number = ?");
  s.bind(1, number);
  if (!s.step()) return "free";
  if (s.text(0) == "reserved") return s.integer(1) ? "started" : "reserved";
  if (s.text(0) == "void") return "void:" + s.text(2);
  return s.text(0);
}

// An open database with a running job "job-1", the starting point of most tests here. The order of
// the members matters: the path is built from the folder, and on destruction the session goes
// first, then the connection, then the folder beneath them.
struct Ledger {
  TempDir dir;
  std::string path = dir / "runs.db";
  Database db;
  JobInfo job{"job-1", "", "", "bench"};
  JobSession session;
  // EXPECT is used because GoogleTest's ASSERT macros return from the function they are in, which
  // a constructor does not allow. A failure here is reported, and the test goes on to fail in its
  // own steps.
  Ledger() {
    std::string error;
    EXPECT_TRUE(db.open(path, error)) << error;
    EXPECT_TRUE(session.begin(db, job, "2026-12-21T08:00:00+01:00", error)) << error;
  }
  // Reserves for this ledger's own job. The default range holds just five numbers, 100 to 104, so
  // tests know that 100 is handed out first and can exhaust the range with few calls.
  bool reserve(size_t count, std::vector<int64_t>& numbers, std::string& refusal,
               SerialRange range = {100, 104}) {
    return reserveSerials(db, range, count, job.id, numbers, refusal);
  }
};

// Sets only the exit code and leaves the record's end at its default, which the tests using this
// helper take to be an ordinary exit. Any other end has to be set by the test itself.
RunRecord exited(int code) {
  RunRecord r;
  r.code = code;
  return r;
}

// For each row, number 100 is brought to the "from" state in a new ledger, one event is applied,
// and both the answer and the resulting state are checked. Example: from "started", Void is
// accepted and leaves "void:" with its reason; from "used", the same event is refused and the
// number stays "used".
TEST(SerialLedger, StateChangesAsATable) {
  // A failing row is traced with the event as a number, counted from 0 in this order, so "event 4"
  // in the output means Void.
  enum Event { Reserve, Start, Use, Release, Void };
  struct Case {
    const char* from;  // the state the number is brought to first
    Event event;
    bool accepted;
    const char* after;
  };
  // The refused rows matter as much as the accepted ones: each has the same state before and
  // after. A reserved number may become used without having been marked as started, while used and
  // void numbers accept none of the events tried on them here.
  const Case cases[] = {
      {"free", Reserve, true, "reserved"},
      {"free", Start, false, "free"},
      {"free", Use, false, "free"},
      {"reserved", Start, true, "started"},
      {"reserved", Release, true, "free"},
      {"reserved", Use, true, "used"},
      {"started", Use, true, "used"},
      {"started", Release, true, "free"},
      {"started", Void, true, "void:system area write failed (exit 3)"},
      {"used", Start, false, "used"},
      {"used", Release, false, "used"},
      {"used", Void, false, "used"},
      {"void:system area write failed (exit 3)", Use, false,
       "void:system area write failed (exit 3)"},
      {"void:system area write failed (exit 3)", Release, false,
       "void:system area write failed (exit 3)"},
  };
  // The void reason is the same text as in the table's "void:" states, because stateOf puts the
  // stored reason after the colon. Changing one means changing the other.
  const SerialOutcome used{SerialEnd::Used, ""}, released{SerialEnd::Released, ""},
      voided{SerialEnd::Void, "system area write failed (exit 3)"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " event " + std::to_string(c.event));
    // A new ledger for each row keeps 100 the lowest free number, whatever the rows before did to
    // theirs.
    Ledger l;
    std::vector<int64_t> numbers;
    std::string error;
    const std::string from = c.from;
    // Only the beginning is compared, since a void state carries its reason behind the colon.
    const bool isVoid = from.rfind("void", 0) == 0;
    if (from != "free") {
      ASSERT_TRUE(l.reserve(1, numbers, error)) << error;
    }
    // The preparing steps build on each other: a used or void number is first reserved, then
    // started, then ended. For the void rows that makes three changes before the event under test.
    if (from == "started" || from == "used" || isVoid) {
      ASSERT_TRUE(markSerialStarted(l.db, 100, l.job.id, "COM3", error)) << error;
    }
    if (from == "used") {
      ASSERT_TRUE(applySerialOutcome(l.db, 100, l.job.id, used, error));
    }
    if (isVoid) {
      ASSERT_TRUE(applySerialOutcome(l.db, 100, l.job.id, voided, error));
    }
    // Stops the row's test if the preparation went wrong, since the event's result would then say
    // nothing about the state named in the table.
    ASSERT_EQ(stateOf(l.db, 100), from);

    bool accepted = false;
    switch (c.event) {
      case Reserve:
        // The number is compared too, because a reservation that skipped 100 and returned 101
        // would also report success.
        accepted = l.reserve(1, numbers, error) && numbers == std::vector<int64_t>{100};
        break;
      case Start:
        accepted = markSerialStarted(l.db, 100, l.job.id, "COM3", error);
        break;
      case Use:
        accepted = applySerialOutcome(l.db, 100, l.job.id, used, error);
        break;
      case Release:
        accepted = applySerialOutcome(l.db, 100, l.job.id, released, error);
        break;
      case Void:
        accepted = applySerialOutcome(l.db, 100, l.job.id, voided, error);
        break;
    }
    EXPECT_EQ(accepted, c.accepted) << error;
    EXPECT_EQ(stateOf(l.db, 100), c.after);
  }
}

// What reached the reader decides first: once the system area is written, the number is used,
// however the run ended. Without a write, exits 1 and 2 and a run that never started give the
// number back, while exit 3, a signal, an interruption and even an exit 0 void it.
TEST(SerialLedger, WhatARunsEndMakesOfItsNumber) {
  RunRecord notStarted;
  notStarted.end = RunRecord::End::NotStarted;
  RunRecord killed;
  killed.end = RunRecord::End::Signalled;
  // For a signalled run the code field holds the signal's number, not an exit code.
  killed.code = 9;
  RunRecord interrupted;
  interrupted.end = RunRecord::End::Interrupted;
  struct Case {
    RunRecord run;
    bool written;
    SerialEnd end;
  };
  const Case cases[] = {
      {exited(0), true, SerialEnd::Used},       {exited(6), true, SerialEnd::Used},
      {exited(5), true, SerialEnd::Used},       {interrupted, true, SerialEnd::Used},
      {exited(1), false, SerialEnd::Released},  {exited(2), false, SerialEnd::Released},
      {notStarted, false, SerialEnd::Released}, {exited(3), false, SerialEnd::Void},
      {killed, false, SerialEnd::Void},         {interrupted, false, SerialEnd::Void},
      {exited(0), false, SerialEnd::Void},
  };
  for (const Case& c : cases) {
    SerialOutcome o = serialOutcomeOf(c.run, c.written);
    EXPECT_EQ(o.end, c.end) << resultText(c.run) << " written " << c.written;
    if (o.end == SerialEnd::Void) {
      // A voided number keeps the run's result text as its reason, which the status listing shows
      // later. The other two outcomes are not checked for a reason.
      EXPECT_EQ(o.reason, resultText(c.run));
    }
  }
}

// Follows one range through reuse and exhaustion. 100 and 101 are reserved and 100 is released, so
// the next two are 100 and 102: the lowest free numbers, with 101 skipped. That leaves 103 and
// 104, and a request for three is refused.
TEST(SerialLedger, NumbersAreHandedOutAroundTakenOnesAndAnExhaustedRangeIsRefused) {
  Ledger l;
  std::vector<int64_t> numbers;
  std::string error;
  ASSERT_TRUE(l.reserve(2, numbers, error));
  EXPECT_EQ(numbers, (std::vector<int64_t>{100, 101}));
  ASSERT_TRUE(applySerialOutcome(l.db, 100, l.job.id, {SerialEnd::Released, ""}, error));
  ASSERT_TRUE(l.reserve(2, numbers, error));
  EXPECT_EQ(numbers, (std::vector<int64_t>{100, 102}));
  // A reservation is all or nothing. Two of the three could have been given, but none is taken and
  // the caller's list is emptied, so the numbers of the earlier call cannot be mistaken for new
  // ones.
  EXPECT_FALSE(l.reserve(3, numbers, error));
  EXPECT_EQ(error, "the serial range 100-104 has 2 numbers left; the job needs 3");
  EXPECT_TRUE(numbers.empty());
  EXPECT_EQ(stateOf(l.db, 103), "free");  // nothing reserved by the refused request
  // Voiding 101 prepares the status text below: 100 and 102 are still reserved, 101 is void, none
  // is used, and 103 is the next free number.
  ASSERT_TRUE(markSerialStarted(l.db, 101, l.job.id, "COM3", error));
  ASSERT_TRUE(applySerialOutcome(l.db, 101, l.job.id, {SerialEnd::Void, "interrupted"}, error));
  EXPECT_EQ(
      serialsStatusText(l.db),
      "Serial range 100-104: 0 used, 1 void, 2 reserved, next free: 103\n"
      "  void 101 (COM3, " +
          [&] {
            // The ledger stamps the time of the change itself, so the expected text takes it from
            // the row instead of a constant.
            Statement s(l.db, "SELECT changed FROM serials WHERE number = 101");
            s.step();
            return s.text(0);
          }() +
          "): interrupted\n");
}

// Number by number: the dead job leaves 1 started and 2 and 3 only reserved, and a live job then
// gets 4. Recovery voids 1, because its run may have reached a reader, frees 2 and 3, and leaves 4
// alone.
TEST(SerialLedger, ADeadJobsNumbersAreSettledAndALiveJobsAreLeft) {
  TempDir dir;
  const std::string path = dir / "runs.db";
  // The dead job: a process that reserves three, starts one run and dies without
  // ending (its lock goes with it, as with SIGKILL).
  pid_t child = fork();
  // The child leaves through _exit in every case. A normal return would run the destructors, among
  // them the one that deletes the folder the parent still needs, and would carry on with the rest
  // of the tests in a second process.
  if (child == 0) {
    Database db;
    JobSession session;
    std::string error;
    std::vector<int64_t> numbers;
    // The steps are chained so that the first failure ends the child with status 1, which the
    // parent checks. No assertion is used here, as its failure would be recorded only in the
    // child.
    bool ok = db.open(path, error) && session.begin(db, {"dead", "", "", "bench"}, "t", error) &&
              reserveSerials(db, {1, 10}, 3, "dead", numbers, error) &&
              markSerialStarted(db, numbers[0], "dead", "COM3", error);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting makes sure the process is gone, and its lock with it, before anything below asks
  // whether its job is still alive.
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A live job in this process, with its own connection.
  Database liveDb;
  JobSession live;
  std::string error;
  std::vector<int64_t> numbers;
  ASSERT_TRUE(liveDb.open(path, error));
  ASSERT_TRUE(live.begin(liveDb, {"live", "", "", "bench"}, "t", error));
  ASSERT_TRUE(reserveSerials(liveDb, {1, 10}, 1, "live", numbers, error));
  // The number is 4 because the dead job's three still count as taken. They become available only
  // once recoverDeadJobs has settled them.
  EXPECT_EQ(numbers, std::vector<int64_t>{4});

  // Recovery runs on another connection of the very process that holds the live job, so a job has
  // to be recognised as live from within its own process as well.
  Database db;
  ASSERT_TRUE(db.open(path, error));
  ASSERT_TRUE(recoverDeadJobs(db, error)) << error;
  EXPECT_EQ(stateOf(db, 1), "void:interrupted");
  EXPECT_EQ(stateOf(db, 2), "free");
  EXPECT_EQ(stateOf(db, 3), "free");
  EXPECT_EQ(stateOf(db, 4), "reserved");                                // the live job's
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"runs.db"});  // no lock files
  // Its numbers are handed out again, never the void one.
  ASSERT_TRUE(reserveSerials(db, {1, 10}, 3, "live", numbers, error));
  // 1 is void and 4 is reserved, so the lowest three left are 2, 3 and 5. They are reserved
  // through another connection than the live job's, since a number belongs to a job id and not to
  // a connection.
  EXPECT_EQ(numbers, (std::vector<int64_t>{2, 3, 5}));
  ASSERT_TRUE(live.end(liveDb, error));
  EXPECT_EQ(stateOf(db, 4), "free");  // ended with its run never started
}

// Both children open the same database, which does not exist yet, and reserve in turns without any
// agreement between them. Creating the tables and taking numbers must therefore both withstand a
// second process doing the same.
TEST(SerialLedger, TwoProcessesReservingAtOnceNeverGetOneNumber) {
  TempDir dir;
  const std::string path = dir / "runs.db";  // made by both at once
  // Two processes, 150 rounds and 2 numbers a round make 600 numbers, far below the range's
  // 100000, so no round may fail for lack of numbers.
  constexpr int ROUNDS = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    pid_t child = fork();
    if (child == 0) {
      Database db;
      std::string error;
      std::string out;
      // Each child needs a job id of its own, because beginning a job under an id that is in use
      // is refused.
      const std::string id = "job-" + std::to_string(p);
      JobSession session;
      // The exit status tells the steps apart: 1 for opening the database or beginning the job, 2
      // for a reservation. The parent prints it when its check fails.
      if (!db.open(path, error) || !session.begin(db, {id, "", "", "bench"}, "t", error)) _exit(1);
      for (int round = 0; round < ROUNDS; ++round) {
        std::vector<int64_t> numbers;
        if (!reserveSerials(db, {1, 100000}, 2, id, numbers, error)) _exit(2);
        for (int64_t n : numbers) out += std::to_string(n) + "\n";
      }
      // The numbers are collected in memory and written once, into a file per child, so the two
      // never write to the same file. The file is closed before _exit, which would not flush an
      // open stream.
      writeText(dir / (id + ".txt"), out);
      _exit(0);
    }
    children.push_back(child);
  }
  // Both children have been started by now. Waiting inside the first loop would have run them one
  // after the other, with no competition to test.
  for (pid_t c : children) {
    int status = 0;
    waitpid(c, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::set<std::string> seen;
  size_t total = 0;
  for (int p = 0; p < 2; ++p) {
    std::istringstream in(readText(dir / ("job-" + std::to_string(p) + ".txt")));
    // The total counts every line while the set keeps each number once, so a number given out
    // twice makes the set smaller than the total.
    for (std::string line; std::getline(in, line); ++total) seen.insert(line);
  }
  EXPECT_EQ(total, 2u * 2 * ROUNDS);
  EXPECT_EQ(seen.size(), total) << "a number was handed out twice";
}

// Each block offers one kind of file that open must turn down: foreign content, a newer schema, a
// lock held by someone else, a path that cannot exist and a read-only file. The first two are also
// checked for having been left as they were.
TEST(RunDatabase, RefusesWhatItCannotUseAndLeavesItUntouched) {
  TempDir dir;
  std::string error;
  // A page of plain text lacks the header an SQLite file begins with. It is read back in full
  // afterwards to show that the refused open changed no byte.
  writeText(dir / "notes.db", std::string(4096, 'x'));
  Database corrupt;
  EXPECT_FALSE(corrupt.open(dir / "notes.db", error));
  EXPECT_EQ(error, "it is not a readerflash database");
  EXPECT_EQ(readText(dir / "notes.db"), std::string(4096, 'x'));

  const std::string newer = dir / "newer.db";
  {
    // Made by the current code and then marked one schema version higher, which is all that open
    // needs to see. The inner scope closes this connection before the file is opened again.
    Database db;
    ASSERT_TRUE(db.open(newer, error));
    ASSERT_TRUE(
        db.exec("PRAGMA user_version = " + std::to_string(DATABASE_SCHEMA_VERSION + 1), error));
  }
  Database db;
  EXPECT_FALSE(db.open(newer, error));
  EXPECT_EQ(error, "it was made by a newer readerflash (schema version " +
                       std::to_string(DATABASE_SCHEMA_VERSION + 1) + ", this one knows " +
                       std::to_string(DATABASE_SCHEMA_VERSION) + ")");
  Database again;
  EXPECT_FALSE(again.open(newer, error));  // still the newer version: not rewritten

  // Held by another connection beyond the busy timeout.
  {
    Database holder;
    ASSERT_TRUE(holder.open(dir / "held.db", error));
    // An open transaction holds the lock that the second connection needs in order to open the
    // file. It is declared after its connection, so it ends before that connection closes.
    Transaction hold(holder);
    ASSERT_TRUE(hold.begun());
    Database waiting;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiting.open(dir / "held.db", error));
    EXPECT_EQ(error, "database is locked");
    // Proves that open waited for the lock instead of giving up at once. The bound is 100 ms below
    // the busy timeout, to leave room for inexact sleeping.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(DATABASE_BUSY_MS - 100));
  }

  // No folder can be made below /proc/self, not even by root, so this fails for every user. Only
  // the presence of a message is checked, because its words are not the point here.
  Database nowhere;
  EXPECT_FALSE(nowhere.open("/proc/self/readerflash/runs.db", error));
  EXPECT_FALSE(error.empty());
  if (geteuid() != 0) {  // root writes read-only files all the same
    const std::string readOnly = dir / "ro.db";
    {
      Database made;
      ASSERT_TRUE(made.open(readOnly, error));
    }
    chmod(readOnly.c_str(), 0444);
    Database ro;
    EXPECT_FALSE(ro.open(readOnly, error));
  }
}

// The run's row and the change of its number must both be stored or neither. The first call stores
// both. The second finds the number already used, so its ledger change is refused and the row it
// was about to add is withdrawn with it.
TEST(RunDatabase, ARunsRowAndItsNumberAreOneTransaction) {
  Ledger l;
  std::vector<int64_t> numbers;
  std::string error;
  ASSERT_TRUE(l.reserve(2, numbers, error));
  RunRow row;
  row.record = exited(6);
  row.record.port = "COM3";
  row.record.startTime = "2026-12-21T08:00:01+01:00";
  row.record.serialNumber = "100";
  row.tool = "dostrel";
  row.switches = "/a:31 /s:100:49 /kob:app.hex";
  // The written system area is what makes number 100 used, in spite of the exit code 6 set above.
  row.reader.systemAreaWritten = true;
  row.reader.appErases = 1;
  // The serial number and address the run was asked to write are taken from its switches and end
  // up in written_serial and written_address. The address in /s: is decimal: 49 is the 31 hex of
  // /a:.
  row.systemAreaSwitch = readToolSwitches({"/a:31", "/s:100:49"}).systemArea;
  row.ledgerSerial = 100;
  ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
  EXPECT_EQ(stateOf(l.db, 100), "used");
  // A second row for the same number fails at its ledger change: no row is left.
  EXPECT_FALSE(recordRun(l.db, l.job, row, error));
  // SQLite allows plain columns beside count(*). With a single row in the table they hold that
  // row's values, so one query checks the number of rows and the content.
  Statement count(l.db, "SELECT count(*), written_serial, written_address, app_erases FROM runs");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 1);
  EXPECT_EQ(count.integer(1), 100);
  EXPECT_EQ(count.integer(2), 49);
  EXPECT_EQ(count.integer(3), 1);

  // With /r the verify's values are written; the report is kept as "before".
  RunRow rewrite;
  // The /r switch names no serial number or address, so the written values have to come from what
  // the reader reported. That is why 70042 and 0x31 are expected twice below, once as "before" and
  // once as "written".
  rewrite.record = exited(0);
  rewrite.record.port = "COM4";
  rewrite.reader.serialNumber = "70042";
  rewrite.reader.readerAddress = 0x31;
  rewrite.reader.hostAddress = 0xFE;
  rewrite.reader.osEraseCounter = 3;
  rewrite.reader.appEraseCounter = 4;
  rewrite.reader.systemAreaWritten = true;
  rewrite.systemAreaSwitch = readToolSwitches({"/a:31", "/r"}).systemArea;
  ASSERT_TRUE(recordRun(l.db, l.job, rewrite, error)) << error;
  Statement r(l.db,
              "SELECT before_serial, before_reader_address, before_host_address, "
              "before_os_erases, before_app_erases, written_by, written_serial, written_address, "
              "ledger_serial IS NULL FROM runs WHERE port = 'COM4'");
  ASSERT_TRUE(r.step());
  EXPECT_EQ(r.integer(0), 70042);
  EXPECT_EQ(r.integer(1), 0x31);
  EXPECT_EQ(r.integer(2), 0xFE);
  EXPECT_EQ(r.integer(3), 3);
  EXPECT_EQ(r.integer(4), 4);
  EXPECT_EQ(r.text(5), "/r");
  EXPECT_EQ(r.integer(6), 70042);
  EXPECT_EQ(r.integer(7), 0x31);
  // No ledger number was set for this run, and the column must then be NULL, so that the run is
  // not tied to a number of the ledger.
  EXPECT_EQ(r.integer(8), 1);
}

// A database of schema version 1 as an older readerflash left it: WAL mode, its
// -wal kept, a job, a number and a run in it.
void makeVersionOneDatabase(const std::string& path) {
  // Built with SQLite directly, because Database creates its tables in the current schema version
  // and could not produce an old one.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The rows are chosen for what the migration has to change. Here code may not be NULL, so the
  // interrupted run on COM4 holds 0 and the signalled one on COM5 holds 9, though neither had an
  // exit code. The COM3 run really exited with 0 and must keep it.
  const char* const schema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE jobs (id TEXT PRIMARY KEY, started TEXT NOT NULL, host TEXT NOT NULL,
  name TEXT NOT NULL, job_sha256 TEXT NOT NULL, ended INTEGER NOT NULL DEFAULT 0);
CREATE TABLE serial_ranges (first INTEGER NOT NULL, last INTEGER NOT NULL,
  PRIMARY KEY (first, last));
CREATE TABLE serials (number INTEGER PRIMARY KEY, state TEXT NOT NULL CHECK (state IN
  ('reserved', 'used', 'void')), started INTEGER NOT NULL DEFAULT 0, job_id TEXT NOT NULL
  REFERENCES jobs(id), port TEXT NOT NULL DEFAULT '', reason TEXT NOT NULL DEFAULT '',
  changed TEXT NOT NULL);
CREATE TABLE runs (id INTEGER PRIMARY KEY, job_id TEXT NOT NULL REFERENCES jobs(id),
  start_time TEXT NOT NULL, port TEXT NOT NULL, tool TEXT NOT NULL, switches TEXT NOT NULL,
  end_kind TEXT NOT NULL, code INTEGER NOT NULL, result TEXT NOT NULL, message TEXT NOT NULL,
  serial_number TEXT NOT NULL, seconds REAL NOT NULL, os_file TEXT NOT NULL,
  os_sha256 TEXT NOT NULL, app_file TEXT NOT NULL, app_sha256 TEXT NOT NULL,
  full_file TEXT NOT NULL, full_sha256 TEXT NOT NULL, host TEXT NOT NULL,
  job_name TEXT NOT NULL, job_sha256 TEXT NOT NULL, transcript TEXT NOT NULL,
  before_serial INTEGER, before_reader_address INTEGER, before_host_address INTEGER,
  before_os_erases INTEGER, before_app_erases INTEGER, written_by TEXT NOT NULL,
  written_serial INTEGER, written_address INTEGER, os_erases INTEGER NOT NULL,
  app_erases INTEGER NOT NULL, ledger_serial INTEGER, address TEXT NOT NULL DEFAULT '');
CREATE INDEX runs_by_serial ON runs (serial_number, start_time);
CREATE INDEX runs_by_port ON runs (port, start_time);
PRAGMA user_version = 1;
INSERT INTO jobs VALUES ('old', 't', 'bench', '', '', 1);
INSERT INTO serial_ranges VALUES (1, 9);
INSERT INTO serials VALUES (1, 'used', 1, 'old', 'COM3', '', 't');
INSERT INTO runs (job_id, start_time, port, tool, switches, end_kind, code, result, message,
  serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, full_sha256,
  host, job_name, job_sha256, transcript, written_by, written_serial, written_address,
  os_erases, app_erases, ledger_serial, address) VALUES ('old', '2026-01-01T08:00:00+01:00',
  'COM3', 'dostrel', '/a:31 /s:1:49', 'exited', 0, 'ok', '', '1', 1.5, '', '', '', '', '',
  '', 'bench', '', '', '', '/s:', 1, 49, 0, 0, 1, '31');
INSERT INTO runs (job_id, start_time, port, tool, switches, end_kind, code, result, message,
  serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, full_sha256,
  host, job_name, job_sha256, transcript, written_by, os_erases, app_erases) VALUES
  ('old', '2026-01-01T08:01:00+01:00', 'COM4', 'dostrel', '/a:31 /v', 'interrupted', 0,
  'interrupted', '', '', 1.0, '', '', '', '', '', '', 'bench', '', '', '', '', 0, 0),
  ('old', '2026-01-01T08:02:00+01:00', 'COM5', 'dostrel', '/a:31 /v', 'signalled', 9,
  'ended by signal 9', '', '', 1.0, '', '', '', '', '', '', 'bench', '', '', '', '', 0, 0);
)sql";
  ASSERT_EQ(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  int keep = 1;  // the -wal stays when the connection closes, as after a kill
  // SQLite normally deletes the -wal when the last connection closes. The tests need that file to
  // be there, so the connection is told to leave it.
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  sqlite3_close(db);
}

// Opens an old database once and checks what migration did to its rows, its journal and its files,
// then opens it again to see that the result lasts. A second, new database shows that identities
// differ from one to the next.
TEST(RunDatabase, AVersionOneDatabaseIsMigratedOnOpenAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir / "runs.db";
  makeVersionOneDatabase(path);
  // Makes sure the old side file really exists. Without it, the later check that nothing lies
  // beside the database would prove nothing.
  ASSERT_EQ(access((path + "-wal").c_str(), F_OK), 0);
  std::string error, identity;
  {
    Database db;
    // Opened for a query only: the migration belongs to opening the file and does not wait for a
    // job.
    ASSERT_TRUE(db.open(path, error, DatabaseUse::Query)) << error;
    identity = databaseIdentity(db);
    EXPECT_TRUE(std::regex_match(identity, std::regex("[0-9a-f]{32}"))) << identity;
    Statement state(db, "PRAGMA journal_mode");
    ASSERT_TRUE(state.step());
    // The migrated database has left WAL mode for a rollback journal that is deleted after each
    // transaction, which is why no side file remains once it is closed.
    EXPECT_EQ(state.text(0), "delete");
    EXPECT_EQ(stateOf(db, 1), "used");
    EXPECT_NE(historyText(db, "COM3@31", "COM3@31"), "");
    // The runs that had no exit code lost the 0 they were kept with; the signal
    // still reaches an export.
    Statement codes(db, "SELECT port, code FROM runs ORDER BY id");
    std::vector<std::string> got;
    // A NULL is spelled out here, so that a missing code cannot pass for an empty text or a 0.
    while (codes.step())
      got.push_back(codes.text(0) + "=" + (codes.isNull(1) ? "NULL" : codes.text(1)));
    EXPECT_EQ(got, (std::vector<std::string>{"COM3=0", "COM4=NULL", "COM5=NULL"}));
    size_t exported = 0;
    ASSERT_TRUE(exportRuns(db, dir / "export.csv", "", exported, error)) << error;
    const std::string csv = readText(dir / "export.csv");
    // The two commas in a row are the empty field of the missing exit code. The signal's number is
    // still found in the result text that follows.
    EXPECT_NE(csv.find(",/a:31 /v,,ended by signal 9,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",/a:31 /v,,interrupted,"), std::string::npos) << csv;
  }
  // Nothing beside it any more: the main file holds it all.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"export.csv", "runs.db"}));
  // A second open must find everything done already: the same identity, and the current schema
  // version stored in the file.
  Database again;
  ASSERT_TRUE(again.open(path, error)) << error;
  EXPECT_EQ(databaseIdentity(again), identity);  // made once
  Statement version(again, "PRAGMA user_version");
  ASSERT_TRUE(version.step());
  EXPECT_EQ(version.integer(0), DATABASE_SCHEMA_VERSION);

  // A new database has an identity of its own, and nothing beside it.
  Database other;
  ASSERT_TRUE(other.open(dir / "other.db", error)) << error;
  EXPECT_EQ(databaseIdentity(other).size(), 32u);
  EXPECT_NE(databaseIdentity(other), identity);
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"export.csv", "other.db", "runs.db"}));
}

// Only a run that exited has an exit code in its row; every other end keeps NULL,
// so that a count of code 0 is a count of the runs that exited 0.
TEST(RunDatabase, ARunWithoutAnExitCodeHasNullAsItsCode) {
  Ledger l;
  struct Case {
    RunRecord::End end;
    int code;
    const char* stored;
  };
  // The code given and the code stored differ on purpose. An interrupted run passes 0 and a
  // signalled one passes 15, and both must be stored as NULL; only the two runs that exited keep
  // their number.
  const Case cases[] = {
      {RunRecord::End::Exited, 0, "0"},         {RunRecord::End::Exited, 6, "6"},
      {RunRecord::End::Interrupted, 0, "NULL"}, {RunRecord::End::Signalled, 15, "NULL"},
      {RunRecord::End::NotStarted, 0, "NULL"},
  };
  std::string error;
  for (const Case& c : cases) {
    RunRow row;
    row.record.end = c.end;
    row.record.code = c.code;
    row.record.port = "COM3";
    row.record.startTime = "2026-12-21T08:00:01+01:00";
    row.tool = "dostrel";
    ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
  }
  // Ids grow in the order the rows were added, so this result and the table of cases can be walked
  // side by side.
  Statement codes(l.db, "SELECT code FROM runs ORDER BY id");
  for (const Case& c : cases) {
    ASSERT_TRUE(codes.step());
    EXPECT_EQ(codes.isNull(0) ? std::string("NULL") : codes.text(0), c.stored) << c.stored;
  }
  // Three of the cases were recorded with code 0, but only the one that exited is counted: the
  // other two hold NULL, and in SQL a NULL does not equal 0.
  Statement zero(l.db, "SELECT count(*) FROM runs WHERE code = 0");
  ASSERT_TRUE(zero.step());
  EXPECT_EQ(zero.integer(0), 1);
}

// An older WAL database whose -wal this user cannot write: one line naming that file
// and the fix, not SQLite's "attempt to write a readonly database". As root (who
// writes any file) the open runs in a child that has become nobody.
TEST(RunDatabase, AReadOnlySideFileIsNamedWithItsFix) {
  TempDir dir;
  const std::string path = dir / "runs.db";
  makeVersionOneDatabase(path);
  ASSERT_EQ(chmod((path + "-wal").c_str(), 0444), 0);
  const uid_t nobody = 65534;
  // The folder and the main file are handed over so that the read-only -wal is the one thing left
  // in the way. Otherwise the open could fail for a different reason and give a different message.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
  }
  // The child's memory is not shared with the parent, so the error text travels through a pipe and
  // is compared in the parent, where a failed check counts.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // The group is given up before the user, because a process that is no longer root may not
    // change its group.
    if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(3);
    Database db;
    std::string error;
    bool opened = db.open(path, error, DatabaseUse::Query);
    if (write(channel[1], error.data(), error.size()) < 0) _exit(4);
    // A refused open is the expected result and so gives status 0, while an open that succeeds
    // gives 1. Statuses 3 and 4 mean that the preparation or the reporting failed.
    _exit(opened ? 1 : 0);
  }
  // The parent has to close its copy of the writing end. While any copy is open, read waits for
  // more data instead of reporting the end, and the loop below would never finish.
  close(channel[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(error, "its side file '" + path + "-wal' is read-only: make it writable for this user");
}

// Damages the b-tree pages of a table: every page from its root on is overwritten
// in the middle, where the cells lie.
void damageTable(const std::string& path, const char* table) {
  int64_t root = 0, pageSize = 0, pages = 0;
  {
    // The connection lives only in this block, so the file is closed before its bytes are
    // overwritten from outside SQLite.
    Database db;
    std::string error;
    ASSERT_TRUE(db.open(path, error)) << error;
    Statement r(db, "SELECT rootpage FROM sqlite_schema WHERE name = :table");
    ASSERT_TRUE(r.bind(":table", std::string(table)).step());
    root = r.integer("rootpage");
    Statement size(db, "PRAGMA page_size");
    Statement count(db, "PRAGMA page_count");
    ASSERT_TRUE(size.step() && count.step());
    pageSize = size.integer(0);
    pages = count.integer(0);
  }
  // Opened for reading and writing together, because opening for output alone would empty the
  // file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  // Pages are counted from 1, so page p begins at (p - 1) times the page size. With pages of 4096
  // bytes, page 3 is overwritten from byte 8200 for 2048 bytes; its first 8 bytes stay. At most
  // five pages are hit, the root and the four after it, and none beyond the file's end.
  for (int64_t page = root; page <= std::min(pages, root + 4); ++page) {
    file.seekp((page - 1) * pageSize + 8);
    file << std::string(static_cast<size_t>(pageSize / 2), '\x5A');
  }
}

// A database of runs for the tests that read it back: a job with a few reserved
// and ended numbers and runs on a port and a bus.
void fillLedger(Ledger& l) {
  // Takes 100, 101 and 102 from a ledger that must still be unused, as the tests expect exactly
  // these numbers. All three end as used; 101 is the one recorded at a bus address, COM3@31, while
  // the other two are on plain COM3.
  std::vector<int64_t> numbers;
  std::string error;
  ASSERT_TRUE(l.reserve(3, numbers, error)) << error;
  for (int64_t n : numbers) {
    RunRow row;
    row.record = exited(0);
    row.record.port = "COM3";
    row.record.address = n == 101 ? "31" : "";
    // The last digit of the seconds is the number's distance from 100, so the runs get different,
    // rising times. This works for fewer than ten numbers.
    row.record.startTime = "2026-12-21T08:00:0" + std::to_string(n - 100) + "+01:00";
    row.record.serialNumber = std::to_string(n);
    row.reader.systemAreaWritten = true;
    row.systemAreaSwitch =
        readToolSwitches({"/a:31", "/s:" + std::to_string(n) + ":49"}).systemArea;
    row.ledgerSerial = n;
    // Follows the order of a real job: the number is marked as started before its run is recorded.
    ASSERT_TRUE(markSerialStarted(l.db, n, l.job.id, "COM3", error)) << error;
    ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
  }
}

// The number of runs a history lists: one line each that begins with its start.
size_t historyRuns(const std::string& text) {
  size_t runs = 0;
  // Each turn moves to the character after the next line feed. A text that ends in a line feed
  // ends the loop, since the position then equals the size.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 4, "2026") == 0) ++runs;
    // A last line without a line feed needs this exit: find would return npos, npos + 1 wraps
    // round to 0, and the count would start again from the top.
    if (text.find('\n', at) == std::string::npos) break;
  }
  return runs;
}

// Every time the ledger writes reads as the runs' start times do: local time with
// its offset, whatever the zone; a job that has ended holds the time it ended.
TEST(SerialLedger, TimesAreLocalWithTheirOffsetAndAnEndedJobHoldsItsTime) {
  const char* const before = std::getenv("TZ");
  // The old value is copied because the pointer from getenv may no longer be valid once setenv has
  // run. Afterwards the pointer serves only to tell whether TZ was set at all.
  const std::string saved = before ? before : "";
  // In these POSIX zone texts the sign is reversed: IST-5:30 is five and a half hours ahead of UTC
  // and is written +05:30, while NST3:30 is behind and is written -03:30. The half hours show that
  // the minutes of the offset are kept too.
  for (const char* zone : {"UTC0", "IST-5:30", "NST3:30", "CET-1"}) {
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ. Without it, the times could still be written for
    // the zone before.
    tzset();
    const std::string first = isoTimestampNow();
    Ledger l;
    std::vector<int64_t> numbers;
    std::string error;
    ASSERT_TRUE(l.reserve(2, numbers, error)) << error;
    ASSERT_TRUE(markSerialStarted(l.db, numbers[0], l.job.id, "COM3", error)) << error;
    // Ending the job settles both numbers: the started one becomes void and keeps its row with a
    // new time, while the other is freed and its row disappears. That leaves one number and one
    // job for the query below.
    ASSERT_TRUE(endJob(l.db, l.job.id, error)) << error;
    // The last six characters of a timestamp are its offset, such as +05:30.
    const std::string now = isoTimestampNow(), offset = now.substr(now.size() - 6);
    Statement times(l.db,
                    "SELECT changed FROM serials UNION ALL SELECT ended FROM jobs WHERE id = ?");
    times.bind(1, l.job.id);
    size_t seen = 0;
    while (times.step()) {
      const std::string t = times.text(0);
      ++seen;
      EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
          << zone << ": " << t;
      EXPECT_EQ(t.substr(t.size() - 6), offset) << zone;
      // The hour as the clock showed it then (one of two, should the hour turn).
      EXPECT_TRUE(t.substr(0, 13) == first.substr(0, 13) || t.substr(0, 13) == now.substr(0, 13))
          << zone << ": " << t << " between " << first << " and " << now;
    }
    EXPECT_EQ(seen, 2u) << zone;                         // the voided number and the job
    EXPECT_TRUE(recoverDeadJobs(l.db, error)) << error;  // an ended job stays ended
    EXPECT_EQ(stateOf(l.db, numbers[0]), "void:interrupted");
  }
  // Puts the zone back for the tests that run later in this process. A TZ that was not set is
  // removed again rather than set to an empty text, which is not the same thing.
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The same port may be typed as COM3, com3, 3 or COM03, with an address in either notation, and
// has to find the same runs. A key without an address finds the port's runs at every address.
TEST(RunDatabase, AHistoryTakesAPortInEveryFormAndNamesTheBaseOfAddresses) {
  Ledger l;
  fillLedger(l);  // COM3: serials 100, 101 (at COM3@31) and 102
  RunRow other;
  other.record = exited(0);
  other.record.port = "COM101";
  other.record.startTime = "2026-12-21T09:00:00+01:00";
  other.record.serialNumber = "555";
  std::string error;
  ASSERT_TRUE(recordRun(l.db, l.job, other, error)) << error;
  struct Case {
    const char* key;
    size_t runs;
  };
  // COM3 finds three runs, one of them at address 31, while COM3@31 finds that one alone. The key
  // 101 can be read in two ways and finds both: the run with serial number 101 and the one on port
  // COM101. A POSIX device name is not translated into a COM port.
  const Case cases[] = {
      {"COM3", 3}, {"com3", 3},       {"3", 3},    {"COM03", 3}, {"COM3@31", 1}, {"com3@0x31", 1},
      {"3@31", 1}, {"COM3@32", 0},    {"COM4", 0}, {"101", 2},  // serial 101, and the port COM101
      {"555", 1},  {"/dev/ttyS2", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(historyRuns(historyText(l.db, c.key, historyPortKey(c.key))), c.runs) << c.key;
  const std::string text = historyText(l.db, "100", "");
  // The run was asked to write address 49, as /s: takes it in decimal. The history converts it and
  // says "hex", so that nobody reads 31 as a decimal number.
  EXPECT_NE(text.find("serial 100, reader address 31 hex"), std::string::npos) << text;
}

// Each file is opened in the given way and must be refused with its exact words, quickly, and
// without being changed. The folder's listing at the end shows that no side file, new database or
// missing folder was created on the way.
TEST(RunDatabase, FilesThatAreNoWholeReaderflashDatabaseAreRefusedForJobsAndQueries) {
  TempDir dir;
  std::string error;
  const std::string damaged = dir / "damaged.db";
  {
    Ledger l;
    fillLedger(l);
    for (int i = 0; i < 300; ++i) {  // enough runs for a table of several pages
      RunRow row;
      row.record = exited(3);
      row.record.port = "COM" + std::to_string(i);
      // 300 transcripts of 200 characters are 60000 bytes of text, so the runs table spreads over
      // many pages and the damage hits pages in real use.
      row.transcript = std::string(200, 't');
      ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
    }
    ASSERT_TRUE(l.session.end(l.db, error));
    // The database is copied out because the ledger's own folder disappears with this block. The
    // job has ended and no transaction is open, so the main file alone is complete.
    ASSERT_EQ(std::system(("cp '" + l.path + "' '" + damaged + "'").c_str()), 0);
  }
  damageTable(damaged, "runs");
  writeText(dir / "empty.db", "");
  {
    sqlite3* other = nullptr;
    // A sound SQLite file, but with a table readerflash does not know. It has to be told apart
    // from both an empty and a damaged file.
    sqlite3_open((dir / "other.db").c_str(), &other);
    sqlite3_exec(other, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  ASSERT_EQ(mkfifo((dir / "fifo.db").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "folder.db").c_str(), 0755), 0);
  const std::string notOurs = "it is not a readerflash database";
  const std::string damagedText =
      "it is damaged: restore it from a backup or have it repaired (sqlite3's .recover); do not "
      "start a new one in its place, whose ledger would hand out used serial numbers again";
  const std::string notAFile =
      "it is not a regular file (a FIFO, device or folder cannot hold a database)";
  struct Case {
    const char* name;
    DatabaseUse use;
    std::string refusal;
  };
  // An empty file is refused for a job as well, not filled with a new ledger. For a missing path
  // only the query is tried, since a job would create the database there.
  const Case cases[] = {
      {"empty.db", DatabaseUse::Job, notOurs + " (it is empty)"},
      {"empty.db", DatabaseUse::Query, notOurs + " (it is empty)"},
      {"other.db", DatabaseUse::Job, notOurs + " (it holds tables of another program)"},
      {"damaged.db", DatabaseUse::Job, damagedText},
      {"damaged.db", DatabaseUse::Query, damagedText},
      {"fifo.db", DatabaseUse::Job, notAFile},
      {"folder.db", DatabaseUse::Query, notAFile},
      {"missing/runs.db", DatabaseUse::Query,
       "there is no database at that path (check --db; a job makes one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const bool fifo = std::string(c.name) == "fifo.db";  // reading one would wait for a writer
    std::string before = fifo ? "" : readText(path);
    auto start = std::chrono::steady_clock::now();
    Database db;
    EXPECT_FALSE(db.open(path, error, c.use));
    EXPECT_EQ(error, c.refusal);
    // Opening a FIFO in the ordinary way waits until someone writes to it. The limit shows that
    // the kind of file is checked before anything can block.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // no wait
    if (!fifo) {
      // For the missing path both readings are empty texts, so this says little there; the listing
      // after the loop is what shows that nothing was created.
      EXPECT_EQ(readText(path), before);  // left as it was
    }
  }
  // Nothing was made beside them, and a query made no folder.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"damaged.db", "empty.db", "fifo.db",
                                                           "folder.db", "other.db"}));
}

// The root page of one index overwritten: a query's open does not read it, a job's
// open refuses the file, and a query that reads the index is told it is damaged
// instead of finding nothing.
TEST(RunDatabase, AQueryThatMeetsADamagedPageIsToldSo) {
  struct Case {
    const char* index;
    const char* key;  // a history that reads it
  };
  // Each index is paired with a history key whose lookup goes through it: a port for the first, a
  // serial number for the second. Both keys have matching runs, so an empty answer can come only
  // from the damage.
  const Case cases[] = {{"runs_by_port", "COM7"}, {"runs_by_serial", "101"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir dir;
    std::string error;
    const std::string damaged = dir / "damaged.db";
    {
      Ledger l;
      fillLedger(l);
      for (int i = 0; i < 300; ++i) {
        RunRow row;
        row.record = exited(3);
        row.record.port = "COM" + std::to_string(i);
        row.record.serialNumber = std::to_string(100 + i);
        ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
      }
      ASSERT_TRUE(l.session.end(l.db, error));
      ASSERT_EQ(std::system(("cp '" + l.path + "' '" + damaged + "'").c_str()), 0);
    }
    int64_t root = 0, pageSize = 0;
    {
      Database db;
      ASSERT_TRUE(db.open(damaged, error)) << error;
      Statement r(db,
                  "SELECT rootpage, (SELECT page_size FROM pragma_page_size) AS size FROM "
                  "sqlite_schema WHERE name = :index");
      ASSERT_TRUE(r.bind(":index", std::string(c.index)).step());
      root = r.integer("rootpage");
      pageSize = r.integer("size");
    }
    {
      std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
      // The same place in the page as in damageTable, but in one page only, so the tables and the
      // other indexes stay readable.
      file.seekp((root - 1) * pageSize + 8);
      file << std::string(static_cast<size_t>(pageSize / 2), '\x5A');
    }
    Database job;
    EXPECT_FALSE(job.open(damaged, error, DatabaseUse::Job));
    EXPECT_EQ(error, DATABASE_DAMAGED);
    Database query;
    ASSERT_TRUE(query.open(damaged, error, DatabaseUse::Query)) << error;
    // The flag is still clear after opening and is set only when a statement runs into the bad
    // page. Whoever gets an empty history must therefore ask damaged() afterwards, since the empty
    // text alone looks like "no runs".
    EXPECT_FALSE(query.damaged());
    EXPECT_EQ(historyText(query, c.key, historyPortKey(c.key)), "");
    EXPECT_TRUE(query.damaged()) << "an empty answer from a damaged index";
  }
}

// Every statement run on db while body runs, as SQLite prepared it.
std::vector<std::string> statementsRunBy(Database& db, const std::function<void()>& body) {
  // The callback is handed to a C interface, so its lambda cannot capture anything and reaches the
  // list through this static pointer. Only one trace can therefore run at a time.
  static std::vector<std::string>* seen = nullptr;
  std::vector<std::string> statements;
  seen = &statements;
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void*, void* stmt, void*) {
        // sqlite3_sql returns the text as prepared, with its placeholders and not the bound
        // values. A statement run many times with different values thus appears once in the list.
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (sql && std::find(seen->begin(), seen->end(), sql) == seen->end()) seen->push_back(sql);
        return 0;
      },
      nullptr);
  body();
  // Tracing has to be off before the function returns, because the callback would otherwise go on
  // writing to a list that belongs to the caller or is gone.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return statements;
}

// Collects the statements that the real functions run and asks SQLite for the plan of each. A new
// query that reads a whole table therefore fails here as soon as one of the calls below runs it,
// without anyone having to list it.
TEST(RunDatabase, EveryQueryOfTheLedgerAndTheHistoryLooksUpAnIndex) {
  Ledger l;
  fillLedger(l);
  std::string error;
  // The calls depend on their order: a number is reserved while the job is still running, and the
  // job ends after that, so settling its numbers has a row to work on.
  std::vector<std::string> statements = statementsRunBy(l.db, [&] {
    EXPECT_NE(historyText(l.db, "101", "COM101"), "");
    EXPECT_NE(historyText(l.db, "COM3", "COM3"), "");
    EXPECT_NE(historyText(l.db, "COM3@31", "COM3@31"), "");
    EXPECT_NE(serialsStatusText(l.db), "");
    std::vector<int64_t> numbers;
    EXPECT_TRUE(l.reserve(1, numbers, error)) << error;
    EXPECT_TRUE(recoverDeadJobs(l.db, error)) << error;
    EXPECT_TRUE(endJob(l.db, l.job.id, error)) << error;
    size_t written = 0;
    EXPECT_TRUE(exportRuns(l.db, l.dir / "export.csv", "2026-12-21", written, error)) << error;
  });
  size_t planned = 0;
  for (const std::string& sql : statements) {
    if (sql.rfind("SELECT", 0) != 0 && sql.rfind("UPDATE", 0) != 0 && sql.rfind("DELETE", 0) != 0)
      continue;
    ++planned;
    // EXPLAIN QUERY PLAN describes the statement without carrying it out, so the placeholders can
    // stay unbound and no UPDATE or DELETE changes the ledger here.
    Statement plan(l.db, ("EXPLAIN QUERY PLAN " + sql).c_str());
    ASSERT_TRUE(plan.ok()) << sql;
    while (plan.step()) {
      std::string step = plan.text("detail");
      // SEARCH is a lookup; SCAN reads the whole table (in an index's order, when
      // USING one), which is only right for the list of ranges, shown whole.
      bool wholeTable =
          step.rfind("SCAN ", 0) == 0 && step.find("CONSTANT ROW") == std::string::npos;
      // A step called SCAN CONSTANT ROW reads no table and is allowed, as is the scan of
      // serial_ranges. Every other SCAN fails and is shown with its statement.
      EXPECT_FALSE(wholeTable && step.find("serial_ranges") == std::string::npos)
          << step << "\n  in " << sql;
    }
  }
  // Guards against passing for nothing: had the trace caught no statements, the loop would have
  // found no fault either.
  EXPECT_GE(planned, 12u);  // the statements above were all seen
}

// Job-1 holds 100 and 101 and job-2 holds 102, both through one connection, so it is the job id
// alone that decides who may change a number.
TEST(SerialLedger, AJobChangesOnlyTheNumbersItReserved) {
  Ledger l;
  std::vector<int64_t> numbers;
  std::string error;
  ASSERT_TRUE(l.reserve(2, numbers, error));
  // Another job's row, as a start would see it: its numbers are not ours to change.
  JobSession other;
  ASSERT_TRUE(other.begin(l.db, {"job-2", "", "", "bench"}, "t", error)) << error;
  ASSERT_TRUE(reserveSerials(l.db, {100, 104}, 1, "job-2", numbers, error));
  ASSERT_EQ(numbers, std::vector<int64_t>{102});
  EXPECT_FALSE(markSerialStarted(l.db, 102, l.job.id, "COM3", error));
  EXPECT_EQ(error, "serial number 102 is not reserved by this job");
  // All three outcomes are tried, because each would change the number in its own way: Released,
  // for one, would hand another job's reserved number out again.
  for (SerialEnd end : {SerialEnd::Used, SerialEnd::Released, SerialEnd::Void})
    EXPECT_FALSE(applySerialOutcome(l.db, 102, l.job.id, {end, "x"}, error));
  EXPECT_EQ(stateOf(l.db, 102), "reserved");
  // Ending a job settles its own numbers only.
  ASSERT_TRUE(markSerialStarted(l.db, 100, l.job.id, "COM3", error));
  // 100 was started and becomes void, 101 was not and becomes free, and 102 keeps its state
  // because job-2 is still running.
  ASSERT_TRUE(l.session.end(l.db, error)) << error;
  EXPECT_EQ(stateOf(l.db, 100), "void:interrupted");
  EXPECT_EQ(stateOf(l.db, 101), "free");
  EXPECT_EQ(stateOf(l.db, 102), "reserved");
  // A number taken over after its job was thought dead cannot start for that job.
  EXPECT_FALSE(markSerialStarted(l.db, 101, l.job.id, "COM3", error));
}

// A run's row on port@address with its ledger number, as a job records it.
RunRow ledgerRow(const std::string& port, const std::string& address, int64_t number,
                 RunRecord::End end, int code, bool written) {
  // Fills in only what the tests of taking over look at. A number of -1 stands for a run that has
  // none from the ledger, such as a plain verify.
  RunRow row;
  row.record.port = port;
  row.record.address = address;
  row.record.end = end;
  row.record.code = code;
  row.reader.systemAreaWritten = written;
  row.ledgerSerial = number;
  return row;
}

// A rerun on the same reader should keep the number that reader already has instead of using up a
// new one. The test first asks which number each reader may still carry, then lets a second job
// take such numbers over, and finally checks what becomes of them.
TEST(SerialLedger, ARerunTakesOverOnlyTheNumberItsOwnReaderWasGiven) {
  Ledger l;
  std::vector<int64_t> numbers;
  std::string error;
  // The wider range leaves numbers for the second job. After the four runs below, 100, 101 and 102
  // are used, since they were written, and 103 is void because of its exit 3.
  ASSERT_TRUE(l.reserve(4, numbers, error, {100, 199}));
  const RunRecord::End exitedEnd = RunRecord::End::Exited;
  for (const RunRow& row : {ledgerRow("COM3", "", 100, RunRecord::End::Interrupted, 0, true),
                            ledgerRow("COM4", "", 101, exitedEnd, 6, true),
                            ledgerRow("COM5", "", 102, exitedEnd, 0, true),
                            ledgerRow("COM6", "", 103, exitedEnd, 3, false)})
    ASSERT_TRUE(recordRun(l.db, l.job, row, error)) << error;
  ASSERT_TRUE(l.session.end(l.db, error)) << error;

  // The readers to read back: those whose last numbered run did not end ok.
  const struct {
    const char* port;
    const char* address;
    int64_t number;
  } readBack[] = {{"COM3", "", 100}, {"COM4", "", 101},  {"COM5", "", -1},
                  {"COM6", "", 103}, {"COM3", "31", -1}, {"COM7", "", -1}};
  for (const auto& c : readBack) {
    int64_t number = 0;
    // The call succeeds even when there is nothing to read back and then sets -1. Starting from 0
    // shows that the function really stored its answer. COM3 at address 31 is another reader than
    // plain COM3, so it gets -1.
    ASSERT_TRUE(numberToReadBack(l.db, c.port, c.address, number, error)) << error;
    EXPECT_EQ(number, c.number) << c.port << "@" << c.address;
  }
  // A verify there that failed since (exit 4): its record cannot be read back.
  for (int code : {2, 4}) {
    ASSERT_TRUE(recordRun(l.db, l.job, ledgerRow("COM4", "", -1, exitedEnd, code, false), error));
    int64_t number = 0;
    ASSERT_TRUE(numberToReadBack(l.db, "COM4", "", number, error)) << error;
    // The two runs are recorded one after the other on the same reader. An exit 2 leaves 101 as
    // the number to read back; the exit 4 that follows withdraws it.
    EXPECT_EQ(number, code == 4 ? -1 : 101) << code;
  }

  JobSession rerun;
  const JobInfo second{"job-2", "", "", "bench"};
  ASSERT_TRUE(rerun.begin(l.db, second, "t", error)) << error;
  ASSERT_TRUE(reserveSerials(l.db, {100, 199}, 3, second.id, numbers, error)) << error;
  ASSERT_EQ(numbers, (std::vector<int64_t>{104, 105, 106}));
  // Never a number of another reader, of a live reservation or of no run here.
  const struct {
    int64_t held;
    const char* port;
    const char* address;
  } refused[] = {{101, "COM3", ""}, {100, "COM3", "31"}, {105, "COM3", ""}, {99999, "COM3", ""}};
  for (const auto& c : refused) {
    // Starting from true shows that the function itself sets the answer to false. A number that
    // may not be taken over is an ordinary answer and not an error, so the call still returns
    // true.
    bool taken = true;
    ASSERT_TRUE(takeOverSerial(l.db, c.held, 104, second.id, c.port, c.address, taken, error));
    EXPECT_FALSE(taken) << c.held << " on " << c.port << "@" << c.address;
  }
  // The refused attempts must not have released the new numbers, which the second job still needs.
  EXPECT_EQ(stateOf(l.db, 104), "reserved");
  EXPECT_EQ(stateOf(l.db, 105), "reserved");

  // The reader's own number instead of the new one, which is free again.
  bool taken = false;
  // One call does both halves of the exchange: the reader's old number 100 goes to the second job,
  // and the unneeded 104 becomes free. Doing only one half would leave the reader with two numbers
  // or with none.
  ASSERT_TRUE(takeOverSerial(l.db, 100, 104, second.id, "COM3", "", taken, error)) << error;
  EXPECT_TRUE(taken);
  ASSERT_TRUE(takeOverSerial(l.db, 103, 105, second.id, "COM6", "", taken, error)) << error;
  EXPECT_TRUE(taken);
  EXPECT_EQ(stateOf(l.db, 104), "free");
  EXPECT_EQ(stateOf(l.db, 105), "free");
  EXPECT_EQ(stateOf(l.db, 100), "used");
  // A taken-over number keeps its state until it is written; never freed.
  ASSERT_TRUE(recordRun(l.db, second, ledgerRow("COM6", "", 103, exitedEnd, 2, false), error,
                        LedgerHold::TakenOver))
      << error;
  // An exit 2 without a write would normally free the number. For one that was taken over this
  // would be wrong, as a reader may already carry it, so it stays void with its first reason.
  EXPECT_EQ(stateOf(l.db, 103), "void:system area write failed (exit 3)");
  // Now the write succeeds and the void number becomes used. An ordinary outcome is refused on a
  // void number, as the table test shows; the TakenOver hold is what makes this step possible.
  ASSERT_TRUE(recordRun(l.db, second, ledgerRow("COM6", "", 103, exitedEnd, 0, true), error,
                        LedgerHold::TakenOver))
      << error;
  EXPECT_EQ(stateOf(l.db, 103), "used");
  int64_t number = 0;
  ASSERT_TRUE(numberToReadBack(l.db, "COM6", "", number, error));
  EXPECT_EQ(number, -1);
  // Only the job that took it over changes it.
  EXPECT_FALSE(applyTakenOverOutcome(l.db, 100, l.job.id, true, error));
  // 100 was taken over but never written by the second job, and still it is not freed. 106 was a
  // fresh reservation whose run never started, so it is.
  ASSERT_TRUE(rerun.end(l.db, error)) << error;
  EXPECT_EQ(stateOf(l.db, 100), "used");
  EXPECT_EQ(stateOf(l.db, 106), "free");
}

// A database can be reached by a symbolic link, a hard link, a relative path and a path with "..".
// If a live job were recognised by the text of the path, another name would make it look dead and
// its numbers would be handed out twice.
TEST(SerialLedger, ALiveJobIsLiveThroughEveryNameOfItsDatabase) {
  TempDir dir;
  const std::string path = dir / "runs.db";
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  Database liveDb;
  JobSession live;
  std::string error;
  std::vector<int64_t> numbers;
  ASSERT_TRUE(liveDb.open(path, error)) << error;
  ASSERT_TRUE(live.begin(liveDb, {"live", "", "", "bench"}, "t", error)) << error;
  ASSERT_TRUE(reserveSerials(liveDb, {500, 599}, 2, "live", numbers, error));
  ASSERT_EQ(symlink(path.c_str(), (dir / "sub/symlink.db").c_str()), 0);
  ASSERT_EQ(link(path.c_str(), (dir / "hardlink.db").c_str()), 0);
  const std::string relative =
      std::filesystem::relative(path, std::filesystem::current_path()).string();
  const std::string names[] = {dir / "sub/symlink.db", dir / "hardlink.db", relative,
                               dir / "sub/../runs.db"};
  // Each name: the live job seen as live, and a job of its own that keeps its
  // number while the next name is tried.
  std::vector<std::unique_ptr<Database>> dbs;
  // Held by pointer so that a growing list does not move a session or connection in use. The
  // sessions are declared after the connections they work on and are therefore destroyed before
  // them.
  std::vector<std::unique_ptr<JobSession>> others;
  // The live job has 500 and 501. Each of the four names adds one job with one number, so the
  // numbers run from 502 to 505, and a repeated one would show that an earlier job had been taken
  // for dead.
  int64_t expected = 502;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    dbs.push_back(std::make_unique<Database>());
    Database& db = *dbs.back();
    ASSERT_TRUE(db.open(name, error)) << error;
    ASSERT_TRUE(recoverDeadJobs(db, error)) << error;
    EXPECT_EQ(stateOf(db, 500), "reserved");  // still the live job's
    EXPECT_EQ(stateOf(db, 501), "reserved");
    JobSession again;
    // The same id cannot begin twice while the first is live, whichever name the database was
    // opened by.
    EXPECT_FALSE(again.begin(db, {"live", "", "", "bench"}, "t", error));
    EXPECT_EQ(error, "the job id live is in use");
    const std::string id = "other-" + std::to_string(expected);
    others.push_back(std::make_unique<JobSession>());
    ASSERT_TRUE(others.back()->begin(db, {id, "", "", "bench"}, "t", error)) << error;
    ASSERT_TRUE(reserveSerials(db, {500, 599}, 1, id, numbers, error));
    EXPECT_EQ(numbers, std::vector<int64_t>{expected++});
  }
  for (size_t i = 0; i < others.size(); ++i) ASSERT_TRUE(others[i]->end(*dbs[i], error));
  // Every file but the database and its names is deleted: the job is still live.
  for (const std::string& f : filesIn(dir.path()))
    if (f != "runs.db" && f != "hardlink.db" && f != "sub") std::remove((dir / f).c_str());
  Database db;
  ASSERT_TRUE(db.open(dir / "hardlink.db", error));
  // Shows that being live does not hang on a side file that somebody could delete: after
  // everything else in the folder is gone, recovery still leaves the job's number reserved.
  ASSERT_TRUE(recoverDeadJobs(db, error));
  EXPECT_EQ(stateOf(db, 500), "reserved");
  ASSERT_TRUE(live.end(liveDb, error));
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"hardlink.db", "runs.db", "sub"}));
}

// The text comes one character at a time, so the reader of the output has to keep unfinished lines
// between calls. An erase prints "Please wait", returns to the line's start with a carriage return
// and then prints "Ready!"; the two together must count as one erase.
TEST(ToolOutputRecord, VerifyReportWriteAndErasesFedByteByByte) {
  const std::string text =
      "System Area is correct!\n  Serial number             : -5\n"
      "  Reader Address (hex)      : 3A\n  Host Address (hex)        : FE\n"
      "  OS flash erase counter    : 12\n  KOB flash erase counter   : 345\n\n"
      "System Area is flashed correctly!\n"
      "Erasing the Operating System: Please wait...\rErasing the Operating System: Ready!     "
      "       \nErasing the Application     : Please wait...\rErasing the Application     : "
      "Ready!            \n";
  ToolOutput output;
  for (char c : text) output.feed(&c, 1);
  // Tells the reader that no more text will come, so that a last line without an ending would
  // still be taken into account.
  output.finish();
  const RunProgress& p = output.progress();
  // The serial number stays a text, sign included. The addresses are read as hexadecimal, so 3A
  // gives 0x3A, while the counters are decimal.
  EXPECT_EQ(p.serialNumber, "-5");
  EXPECT_EQ(p.readerAddress, 0x3A);
  EXPECT_EQ(p.hostAddress, 0xFE);
  EXPECT_EQ(p.osEraseCounter, 12);
  EXPECT_EQ(p.appEraseCounter, 345);
  EXPECT_TRUE(p.systemAreaWritten);
  EXPECT_EQ(p.osErases, 1);
  EXPECT_EQ(p.appErases, 1);
}

// The SHA-256 of no bytes at all, which lets a test pin an empty file together with size 0.
const char* const SHA_EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The job's pins against its files as they are now, read as a job reads them.
bool pinsHold(const JobFile& job, std::string& error) {
  // Stops at the first pin that does not hold, with its error. Since the files are read anew on
  // each call, a test can change a file and ask again.
  for (const PinnedFile& f : job.firmware) {
    std::vector<uint8_t> content;
    PinCheck found;
    // A file that cannot be read is not an error at this point: the result and its reason go into
    // the check, which words the refusal. The hash is computed only when there is content to hash.
    found.read = readFirmwareFile(f.resolved, FIRMWARE_FILE_LIMIT, content, found.why);
    found.size = content.size();
    if (found.read && !bytesSha256(content.data(), content.size(), found.sha256, error))
      return false;
    if (!checkPin(f, found, error)) return false;
  }
  return true;
}

// The first half reads a job file written by hand and then changes the pinned file beneath it. The
// second half goes the other way: a command line becomes a job, is written out and is read back.
TEST(JobFile, ReadWithPathsRelativeToItsFolderAndPinsChecked) {
  TempDir dir;
  std::system(("mkdir -p '" + (dir / "job") + "'").c_str());
  writeText(dir / "job/app.hex", "");
  writeText(dir / "job/j.toml", std::string("name = \"KOB\"\nswitches = [\"/a:31\", \"/s:*:49\"]\n"
                                            "ports = [\"COM3\"]\n[serials]\nfirst = 5\nlast = 9\n"
                                            "[[firmware]]\nswitch = \"/kob:\"\nfile = \"app.hex\"\n"
                                            "sha256 = \"") +
                                    SHA_EMPTY + "\"\nsize = 0\n");
  JobFile job;
  std::string error;
  ASSERT_TRUE(readJobFile(dir / "job/j.toml", job, error)) << error;
  // The firmware's switch is joined with its full path and placed behind the job's other switches,
  // so the tool finds the file from whatever folder the program was started in.
  EXPECT_EQ(job.toolSwitches(),
            (std::vector<std::string>{"/a:31", "/s:*:49", "/kob:" + (dir / "job/app.hex")}));
  EXPECT_EQ(job.serials.text(), "5-9");
  EXPECT_TRUE(pinsHold(job, error)) << error;
  // One line of 11 characters and a line feed, the 12 bytes named in the error below. Size and
  // hash both differ from the pin of the empty file.
  writeText(dir / "job/app.hex", ":00000001FF\n");
  EXPECT_FALSE(pinsHold(job, error));
  EXPECT_EQ(error,
            "the firmware file '" + (dir / "job/app.hex") +
                "' is not the one the job pins: expected SHA-256 " + SHA_EMPTY +
                " (0 bytes), found " +
                "9e2df0a1190a1205c098889c455e5b76c4df18b5ccac2b7605da1575f05b64c5 (12 bytes)");

  // Saved from a command line and read back: the same job, the path relative.
  JobFile saved;
  SerialRange range{5, 9};
  // The first argument is where the job is going to be saved. The firmware path is made relative
  // to that folder, which is why app.hex alone is read back. The pin is taken from the file as it
  // is now, with its 12 bytes.
  ASSERT_TRUE(jobFromCommandLine(dir / "job/k.toml", "tarnwick", {"COM3"},
                                 {"/a:31", "/s:*:49", "/ZEL:" + (dir / "job/app.hex")}, &range,
                                 saved, error))
      << error;
  writeText(dir / "job/k.toml", jobFileText(saved));
  JobFile back;
  ASSERT_TRUE(readJobFile(dir / "job/k.toml", back, error)) << error;
  EXPECT_EQ(back.firmware.at(0).file, "app.hex");
  EXPECT_EQ(back.firmware.at(0).switchText, "/ZEL:");
  EXPECT_EQ(back.tool, "tarnwick");
  EXPECT_EQ(back.ports, std::vector<std::string>{"COM3"});
  EXPECT_TRUE(pinsHold(back, error)) << error;
}

// Two job files and the SHA-256 of each one's bytes (sha256sum).
struct JobText {
  const char* name;
  const char* text;
  const char* sha256;
};
// The hash covers the exact bytes of the text, so any change to it, even a space, needs a new hash
// beside it.
const JobText JOB_A{"A", "name = \"A\"\nswitches = [\"/v\"]\n",
                    "f2c4aa9f86b87961d586fb86c44ecef54859bc814c2fab28fd9fa6784d911478"};
const JobText JOB_B{"B", "name = \"B\"\nswitches = [\"/r\"]\n",
                    "62fd7d9a08eb6269d8e9e86153e22eb24ac003ad4f5bb558ca0f3a0f0ee904f6"};

// Parsing and hashing must use one reading of the file. If the file were read twice, a replacement
// in between would pair one version's name with the other's hash.
TEST(JobFile, TheHashIsThatOfTheBytesParsed) {
  for (const JobText& t : {JOB_A, JOB_B}) {
    JobFile job;
    std::string error;
    ASSERT_TRUE(parseJobFile("j.toml", t.text, job, error)) << error;
    EXPECT_EQ(job.name, t.name);
    EXPECT_EQ(job.sha256, t.sha256) << t.name;
  }
  // A job file replaced again and again while it is read: each read's name and hash
  // belong to one and the same version.
  TempDir dir;
  // The new version is written under a second name in the same folder and then renamed over the
  // first. A rename within one file system replaces the file in one step, so a reader sees the old
  // or the new version and never half of one.
  const std::string path = dir / "j.toml", spare = dir / "j.toml.new";
  writeText(path, JOB_A.text);
  std::atomic<bool> stop{false};
  // From here to the join the test must not return early: destroying a thread that has not been
  // joined ends the whole program.
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      writeText(spare, i % 2 ? JOB_A.text : JOB_B.text);
      std::rename(spare.c_str(), path.c_str());
    }
  });
  int mismatched = 0, seen[2] = {0, 0};
  for (int i = 0; i < 300; ++i) {
    JobFile job;
    std::string error;
    // A failed read is not counted against the test, but the last check demands that at least one
    // of the 300 succeeded.
    if (!readJobFile(path, job, error)) continue;
    // The name that was read decides which hash is expected, so a mixture of the two versions
    // shows up as a mismatch.
    const JobText& t = job.name == "A" ? JOB_A : JOB_B;
    ++seen[job.name == "A" ? 0 : 1];
    if (job.sha256 != t.sha256) ++mismatched;
  }
  // Has to come before the join, as the other thread's loop ends only when it sees this flag.
  stop = true;
  swapper.join();
  EXPECT_EQ(mismatched, 0);
  EXPECT_GT(seen[0] + seen[1], 0);
}

TEST(JobFile, TyposAndWrongValuesAreRefused) {
  TempDir dir;
  // A complete firmware entry that is valid by itself. One case adds it twice, so that the
  // repetition is the only thing wrong.
  const std::string file = std::string("[[firmware]]\nswitch = \"/kob:\"\nfile = \"a.hex\"\n") +
                           "sha256 = \"" + SHA_EMPTY + "\"\nsize = 0\n";
  struct Case {
    std::string text;
    std::string error;  // the start of the error after the path
  };
  const std::vector<Case> cases = {
      {"name = \"x\"\nswitchs = [\"/v\"]\n", "unknown key 'switchs'"},
      {"switches = [\"/v\"]\n", "'name' is missing"},
      {"name = \"x\"\nswitches = \"/v\"\n", "'switches' must be a list of texts"},
      {"name = \"x\"\nswitches = [\"/kob:a.hex\"]\n", "the switch '/kob:a.hex' names a firmware"},
      {"name = \"x\"\ntool = \"other\"\nswitches = [\"/v\"]\n", "the tool must be dostrel"},
      {"name = \"x\"\nswitches = [\"/v\"]\n[serials]\nfirst = 9\nlast = 5\n",
       "the serial range '9-5' ends before it begins"},
      {"name = \"x\"\n" + file + file, "two firmware files of one kind"},
      {"name = \"x\"\n[[firmware]]\nswitch = \"/kob\"\nfile = \"a\"\nsha256 = \"" +
           std::string(SHA_EMPTY) + "\"\nsize = 0\n",
       "'/kob' is no firmware switch"},
      {"name = \"x\"\n[[firmware]]\nswitch = \"/os:\"\nfile = \"a\"\nsha256 = \"ABC\"\nsize = 0\n",
       "'sha256' must be 64 lower-case hex digits"},
      {"name = \"x\"\n", "the job file '"},
      {"name = \"x\n", "the job file '"},
  };
  for (const Case& c : cases) {
    writeText(dir / "j.toml", c.text);
    JobFile job;
    std::string error;
    EXPECT_FALSE(readJobFile(dir / "j.toml", job, error)) << c.text;
    // Only the start of the message is compared. For the last two cases that is just "the job file
    // '", as the rest depends on the path.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
}

// Each limit is tried one step beyond what it allows, and the name also at exactly its limit,
// which must be accepted. The messages contain the limits as figures, so changing one of the
// constants means changing the expected texts here.
TEST(JobFile, FieldsAreCappedAndAnOpenQuoteIsNamed) {
  TempDir dir;
  const std::string path = dir / "j.toml", in = " in the job file '" + path + "'";
  const std::string longName(JOB_NAME_LIMIT + 1, 'n');
  std::string manySwitches = "[";
  // Running up to and including the limit gives one entry too many, the 65 of the expected
  // message. Each entry is followed by a comma, also the last, which TOML permits in a list.
  for (size_t i = 0; i <= JOB_LIST_LIMIT; ++i) manySwitches += "\"/v\",";
  manySwitches += "]";
  struct Case {
    std::string text;
    std::string error;  // "" accepted
  };
  // The length counts the whole text as written: "/a:" and 4096 digits make the 4099 in the
  // message. For an open quote the message names the line on which the quote was opened.
  const std::vector<Case> cases = {
      {"name = \"" + std::string(JOB_NAME_LIMIT, 'n') + "\"\nswitches = [\"/v\"]\n", ""},
      {"name = \"" + longName + "\"\nswitches = [\"/v\"]\n",
       "'name' is 101 bytes long, more than the 100 it may hold" + in},
      {"name = \"x\"\ndescription = \"" + std::string(JOB_DESCRIPTION_LIMIT + 1, 'd') +
           "\"\nswitches = [\"/v\"]\n",
       "'description' is 1001 bytes long, more than the 1000 it may hold" + in},
      {"name = \"x\"\nswitches = [\"/v\", \"/a:" + std::string(JOB_TEXT_LIMIT, '3') + "\"]\n",
       "'an entry of 'switches'' is 4099 bytes long, more than the 4096 it may hold" + in},
      {"name = \"x\"\nswitches = " + manySwitches + "\n",
       "'switches' holds 65 entries, more than the 64 it may hold" + in},
      {"name = \"x\"\nswitches = [\"/v\"]\n[[firmware]]\nswitch = \"/kob:\"\nfile = \"" +
           std::string(JOB_TEXT_LIMIT + 1, 'f') + "\"\nsha256 = \"" + SHA_EMPTY + "\"\nsize = 0\n",
       "'file' is 4097 bytes long, more than the 4096 it may hold in a [[firmware]] entry" + in},
      // A quote left open, at a line's end, at the file's end, in a list.
      {"name = \"x\nswitches = [\"/v\"]\n",
       "the job file '" + path +
           "', line 1: a quoted text is not closed: its closing quote is "
           "missing"},
      {"name = 'x\nswitches = ['/v']\n",
       "the job file '" + path +
           "', line 1: a quoted text is not closed: its closing quote is "
           "missing"},
      {"name = \"x\"\nswitches = [\"/v]\n",
       "the job file '" + path +
           "', line 2: a quoted text is not closed: its closing quote is "
           "missing"},
      {"name = \"x\"\nswitches = [\"/v",
       "the job file '" + path +
           "', line 2: a quoted text is not closed: its closing quote is "
           "missing"},
  };
  for (const Case& c : cases) {
    writeText(path, c.text);
    JobFile job;
    std::string error;
    EXPECT_EQ(readJobFile(path, job, error), c.error.empty()) << c.text.substr(0, 40);
    // The whole error is compared, so an accepted file must also leave it empty.
    EXPECT_EQ(error, c.error);
  }
  // A control character inside a closed text keeps the parser's own words.
  writeText(path, "name = \"a\x01b\"\nswitches = [\"/v\"]\n");
  JobFile job;
  std::string error;
  EXPECT_FALSE(readJobFile(path, job, error));
  EXPECT_EQ(error.find("not closed"), std::string::npos) << error;
  // A job file that is not there says so.
  EXPECT_FALSE(readJobFile(dir / "nosuch.toml", job, error));
  EXPECT_EQ(error, "cannot read the job file '" + (dir / "nosuch.toml") + "': no such file");
}

// db names a server without its password; what --save-job writes reads back alike.
TEST(JobFile, ItsDatabaseIsAServerNamedWithoutAPassword) {
  TempDir dir;
  const std::string path = dir / "j.toml", in = " in the job file '" + path + "'";
  const std::string notServer =
      "'db' must name a server database (odbc:DSN=NAME, or odbc: and "
      "a connection string)" +
      in + ": a bench's own database file is given with --db";
  const std::string password = "'db' holds a password (odbc:";
  struct Case {
    std::string value;  // as written in the job file
    std::string error;  // the whole error, or its start when it ends in '('; "" accepted
  };
  // The prefix has to be in lower case and to be followed by something besides spaces and
  // semicolons. In the password cases the value is replaced by *** from its beginning, also when
  // it lies within another option or in a brace that is never closed.
  const std::vector<Case> cases = {
      {"'odbc:DSN=factory'", ""},
      {"'odbc:Driver={PostgreSQL Unicode};Server=db.example;Database=flash;SSLmode=require'", ""},
      {"'runs.db'", notServer},
      {"'ODBC:DSN=factory'", notServer},
      {"'odbc:'", notServer},
      {"'odbc: ;'", notServer},
      {"42", "'db' must be a text" + in},
      {"'odbc:DSN=factory;PWD=hunter2'", password + "DSN=factory;PWD=***)"},
      {"'odbc:DSN=factory; password = {hun;ter2}'", password + "DSN=factory; password =***)"},
      {"'odbc:DSN=factory;pqopt={password=hunter2}'", password + "DSN=factory;pqopt=***)"},
      {"'odbc:DSN=factory;Server={hunter2'", password + "DSN=factory;Server=***)"},
  };
  for (const Case& c : cases) {
    writeText(path, "name = \"j\"\nswitches = [\"/v\"]\ndb = " + c.value + "\n");
    JobFile job;
    std::string error;
    EXPECT_EQ(readJobFile(path, job, error), c.error.empty()) << c.value << ": " << error;
    if (c.error.empty()) {
      // The table holds the value with TOML's single quotes, in which nothing is escaped, so
      // putting the quotes back round the value read must give the same text.
      EXPECT_EQ("'" + job.db + "'", c.value);
    } else if (c.error.compare(0, password.size(), password) == 0) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.value;
      EXPECT_NE(error.find(in + ": a job file is read by everyone"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.value;
    }
    // Checked for every case, whichever message was expected: an error may be shown on a screen or
    // kept in a log, and the password must not get there.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
  // Written and read back unchanged, whatever the connection string holds.
  JobFile saved;
  saved.name = "j";
  saved.switches = {"/v"};
  // The backslash and the double quote are the characters a quoted TOML text has to escape, and
  // here both must survive being written and read.
  saved.db = "odbc:Driver={PostgreSQL Unicode};Server=db\\main;Database='fl\"ash';SSLmode=require";
  writeText(path, jobFileText(saved));
  JobFile back;
  std::string error;
  ASSERT_TRUE(readJobFile(path, back, error)) << error << "\n" << jobFileText(saved);
  EXPECT_EQ(back.db, saved.db);
  saved.db.clear();
  // A job without a database writes no key at all. An empty one would be refused on reading, since
  // it names no server.
  EXPECT_EQ(jobFileText(saved).find("db ="), std::string::npos);
}

// A job file's database is the job's: --db may repeat it, never name another.
TEST(JobPlan, AJobFilesDatabaseTakesNoOtherDb) {
  TempDir dir;
  const std::string path = dir / "j.toml";
  const std::string pinned = "odbc:DSN=factory";
  struct Case {
    std::string fileDb;  // "" none
    std::string givenDb;
    std::string used;     // options.dbPath after loading, when accepted
    std::string refusal;  // "" accepted
  };
  // The two names are compared as plain text: repeating the file's own is accepted, but "Factory"
  // for "factory" already counts as another database. A password given with --db is masked in the
  // refusal.
  const std::vector<Case> cases = {
      {pinned, "", pinned, ""},
      {pinned, pinned, pinned, ""},
      {"", "bench.db", "bench.db", ""},
      {"", "", "", ""},
      {pinned, "bench.db", "",
       "--db bench.db: the job file '" + path +
           "' keeps its records in odbc:DSN=factory, and no other: leave --db out"},
      {pinned, "odbc:DSN=other;PWD=hunter2", "",
       "--db odbc:DSN=other;PWD=***: the job file '" + path +
           "' keeps its records in odbc:DSN=factory, and no other: leave --db out"},
      {pinned, "odbc:DSN=Factory", "",
       "--db odbc:DSN=Factory: the job file '" + path +
           "' keeps its records in odbc:DSN=factory, and no other: leave --db out"},
  };
  for (const Case& c : cases) {
    writeText(path, "name = \"j\"\nswitches = [\"/v\"]\nports = [\"COM3\"]\n" +
                        (c.fileDb.empty() ? "" : "db = '" + c.fileDb + "'\n"));
    std::vector<std::string> args = {"--job", path};
    if (!c.givenDb.empty()) args.insert(args.end(), {"--db", c.givenDb});
    StationOptions options;
    std::string refusal;
    // The command line alone is always in order here. Whether --db conflicts can be told only once
    // the job file has been read, so the refusal is expected from loadJobFile.
    ASSERT_TRUE(parseStationCommandLine(args, options, refusal)) << refusal;
    JobFile file;
    JobInfo job;
    EXPECT_EQ(loadJobFile(options, file, job, refusal), c.refusal.empty()) << c.givenDb;
    EXPECT_EQ(refusal, c.refusal);
    if (c.refusal.empty()) {
      // After loading, the option holds the database to be used wherever it was named, so later
      // steps need not ask the job file.
      EXPECT_EQ(options.dbPath, c.used);
    }
  }
}

TEST(JobPlan, ARefusalCausedByTheGivenPortsNamesThem) {
  TempDir dir;
  const std::string path = dir / "j.toml";
  struct Case {
    std::string switches;  // the job file's
    std::string ports;     // in the job file, or ""
    std::vector<std::string> given;
    std::string refusal;  // "" accepted
  };
  // The address in /s: is decimal and the one after @ is hexadecimal, so /s:5:50 suits COM3@32,
  // because 50 is 32 hex, but would move the reader at COM4@31. Ports given on the command line
  // take the place of the file's, and a refusal names them only when they cause it.
  const std::vector<Case> cases = {
      {"\"/a:31\", \"/v\"", "", {"COM3"}, ""},
      {"\"/a:31\", \"/v\"",
       "",
       {"COM3@31"},
       "the ports given with --job (COM3@31): '/a:31' in the job file: 'COM3@31' gives the "
       "addresses with the port"},
      {"\"/a:31\", \"/s:5:49\"",
       "",
       {"COM3", "COM4"},
       "the ports given with --job (COM3 COM4): '/s:5:49' writes one serial number to every "
       "reader: give one port, or leave /s: out"},
      // Saved for one bus reader, run with another that has its own address.
      {"\"/s:5:50\"", "\"COM3@32\"", {}, ""},
      {"\"/s:5:50\"",
       "\"COM3@32\"",
       {"COM3@32", "COM4@31"},
       "the ports given with --job (COM3@32 COM4@31): '/s:5:50' would give the reader at "
       "'COM4@31' the address 32 (hexadecimal), and the bus would no longer reach it there: "
       "write its own, /s:5:49 (31 hex in decimal), one reader at a time; see PORT@ADDR in "
       "readerflash --help"},
      // A fault of the file itself is the file's, whatever ports are given.
      {"\"/a:31\", \"/x\"",
       "",
       {"COM3"},
       "the job file's switches: '/x' would be ignored by the tool: leave it out"},
      {"\"/a:31\", \"/v\"",
       "\"COM3@31\"",
       {},
       "the job file's switches: '/a:31' in the job file: 'COM3@31' gives the addresses with "
       "the port"},
  };
  for (const Case& c : cases) {
    // The ports line is left out entirely when the case has none, so that the file is one that
    // leaves the choice of ports to the command line.
    writeText(path, "name = \"j\"\nswitches = [" + c.switches + "]\n" +
                        (c.ports.empty() ? "" : "ports = [" + c.ports + "]\n"));
    std::vector<std::string> args = {"--job", path};
    args.insert(args.end(), c.given.begin(), c.given.end());
    StationOptions options;
    std::string refusal;
    ASSERT_TRUE(parseStationCommandLine(args, options, refusal)) << refusal;
    JobFile file;
    JobInfo job;
    EXPECT_EQ(loadJobFile(options, file, job, refusal), c.refusal.empty()) << c.switches;
    EXPECT_EQ(refusal, c.refusal);
  }
}

// Only the command line is examined: files such as j.toml need not exist. Each refusal is compared
// in full, because its text tells the user which option to leave out.
TEST(StationCommandLineRecord, JobSerialAndDatabaseOptions) {
  struct Case {
    std::vector<std::string> args;
    const char* refusal;  // "" accepted
  };
  // The dates are checked against the calendar and not just for their shape: 2028-02-29 is
  // accepted and 2026-02-29 is not, and 23:59:60 is refused. An option counts as given twice even
  // when both values are equal or one is written with "=".
  const Case cases[] = {
      {{"--job", "j.toml"}, ""},
      {{"--job", "j.toml", "COM3", "COM4"}, ""},
      {{"--job", "j.toml", "COM3", "--", "/v"},
       "a job's switches are the job file's: --job takes no '--' and no switches"},
      {{"--job", "j.toml", "--tool", "tarnwick"},
       "--tool cannot be given with --job: the job file names it"},
      {{"--job", "j.toml", "--serials", "1-2"},
       "--serials cannot be given with --job: the job file names it"},
      {{"--serials-status"}, ""},
      {{"--db", "x.db", "--history", "20451"}, ""},
      {{"--history", "20451", "COM3"},
       "--serials-status, --history, --export, --create-database and --import-history take only "
       "--db"},
      {{"--import-history", "bench.db"},
       "--import-history brings a bench's database into a server's: give --db odbc:..."},
      {{"--db", "odbc:DSN=factory", "--import-history", "bench.db"}, ""},
      {{"--db", "odbc:DSN=factory", "--create-database"}, ""},
      {{"--create-database"},
       "--create-database needs --db odbc:... (the server's connection string or DSN)"},
      {{"--create-database", "--serials-status"},
       "--serials-status cannot be combined with another of --save-job, --serials-status, "
       "--history, --export, --create-database, --import-history"},
      {{"--export", "out.csv", "--since", "2026-12-01"}, ""},
      {{"--export", "out.csv", "--since", "yesterday"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not 'yesterday'"},
      {{"--export", "out.csv", "--since", "2026-13-45"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '2026-13-45'"},
      {{"--export", "out.csv", "--since", "9999-99-99"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '9999-99-99'"},
      {{"--export", "out.csv", "--since", "2026-12-21T25:99"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '2026-12-21T25:99'"},
      {{"--export", "out.csv", "--since", "2026-12-21T23:59:60"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '2026-12-21T23:59:60'"},
      {{"--export", "out.csv", "--since", "2026-02-29"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '2026-02-29'"},
      {{"--export", "out.csv", "--since", "2028-02-29T23:59:59"}, ""},
      {{"--export", "out.csv", "--since", "2026-04-30T00:00"}, ""},
      {{"--export", "out.csv", "--since", "2026-04-31"},
       "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '2026-04-31'"},
      // Of two values for one option neither is sure to be the one used.
      {{"--db", "a.db", "--db", "b.db", "--serials-status"}, "--db given twice"},
      {{"--db=a.db", "--serials-status", "--db", "a.db"}, "--db given twice"},
      {{"--log", "a.csv", "COM3", "--log=b.csv", "--", "/v"}, "--log given twice"},
      {{"--tool", "dostrel", "--tool", "tarnwick", "COM3", "--", "/v"}, "--tool given twice"},
      {{"--serials-status", "--serials-status"}, "--serials-status given twice"},
      {{"--since", "2026-12-01", "COM3", "--", "/v"}, "--since goes with --export"},
      {{"--export", "a.csv", "--history", "5"},
       "--history cannot be combined with another of --save-job, --serials-status, --history, "
       "--export, --create-database, --import-history"},
      {{"--serials", "1-9", "--save-job", "j.toml", "COM3", "--", "/s:*:49"}, ""},
      {{"--job", "j.toml", "--save-job", "k.toml"}, "--job and --save-job cannot be combined"},
  };
  for (const Case& c : cases) {
    StationOptions o;
    std::string refusal;
    bool ok = parseStationCommandLine(c.args, o, refusal);
    EXPECT_EQ(ok, std::string(c.refusal).empty()) << c.args[0] << " " << refusal;
    EXPECT_EQ(refusal, c.refusal) << c.args[0];
  }
}

// The star in /s:*:49 asks for a number from the ledger, and so it needs a range; a fixed number
// must not have one.
TEST(SerialSwitches, HandOutNeedsARangeAndNoVerify) {
  const SerialRange none, range{1, 9};
  struct Case {
    std::vector<std::string> switches;
    SerialRange range;
    bool accepted;
  };
  // The star is also refused together with /v or /R, without an address, with one that is not a
  // number, and beside a second /s:. Switches are recognised in either case, so /S:*:49 passes.
  const Case cases[] = {
      {{"/a:31", "/s:*:49"}, range, true},  {{"/a:31", "/s:*:49"}, none, false},
      {{"/a:31", "/s:5:49"}, range, false}, {{"/a:31", "/s:5:49"}, none, true},
      {{"/s:*:49", "/v"}, range, false},    {{"/s:*:49", "/R"}, range, false},
      {{"/S:*:49"}, range, true},           {{"/s:*"}, range, false},
      {{"/s:*:x"}, range, false},           {{"/s:*:49", "/s:7:49"}, range, false},
  };
  for (const Case& c : cases) {
    std::string refusal;
    EXPECT_EQ(checkSerialSwitches(c.switches, c.range, refusal), c.accepted)
        << c.switches[0] << " " << refusal;
  }
  SerialRange parsed;
  std::string refusal;
  // 2147483647 is the largest signed 32-bit number and the last one a range may reach; the next
  // line goes one beyond it.
  EXPECT_TRUE(readSerialRange("0-2147483647", parsed, refusal));
  EXPECT_FALSE(readSerialRange("1-2147483648", parsed, refusal));
  EXPECT_FALSE(readSerialRange("-5-9", parsed, refusal));
  EXPECT_FALSE(readSerialRange("5", parsed, refusal));
  // Leading zeros, however many, read as the number they lead.
  for (const char* text : {"01-5", "00000000001-5", "1-0005", "0-0"}) {
    SerialRange read;
    EXPECT_TRUE(readSerialRange(text, read, refusal)) << text << " " << refusal;
    // Only "0-0" begins with a zero directly followed by the dash, so it is the one expected to
    // start at 0. The others all start at 1, however many zeros stand before it.
    EXPECT_EQ(read.first, text[0] == '0' && text[1] == '-' ? 0 : 1) << text;
  }
  // Leading zeros do not hide a number that is too large: without them this range starts at
  // 2147483648, one above the limit.
  EXPECT_FALSE(readSerialRange("000000000002147483648-2147483649", parsed, refusal));
}

}  // namespace
