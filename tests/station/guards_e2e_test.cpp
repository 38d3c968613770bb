// readerflash end to end on both builds, for behaviours that break quietly: the
// ledger's last numbers, a database of another program, the history and export of
// a bus reader, job files that must be refused or kept as they were saved, the
// firmware copy and its hash, the shared log's lock, a bus whose port cannot be
// opened, a run the database did not take, and the job's time left.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/files.h"
#include "support/pty.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;
using Clock = std::chrono::steady_clock;

class GuardsE2e : public StationTest {
 protected:
  ProcessResult station(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), {"--db", path("runs.db")});
    if (options.timeoutMs == 60000) options.timeoutMs = 30000;
    ProcessResult r = runStation(build(), args, options);
    r.out = plainLineEnds(r.out);
    r.err = plainLineEnds(r.err);
    return r;
  }
  // readerflash of this build as a program to start directly, and the environment
  // entries it needs.
  std::vector<std::string> stationArgv(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (build() == Build::Windows)
      argv = {wine::loader(), wine::exe("readerflash")};
    else
      argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> stationEnv() const {
    return build() == Build::Windows ? wine::environment() : std::vector<std::string>{};
  }
  std::vector<std::string> portNames(size_t count = READERS) const {
    std::vector<std::string> names;
    for (size_t i = 0; i < count; ++i) names.push_back(ports_[i]->name());
    return names;
  }
  void writeApp(const std::string& name, uint32_t records, uint32_t seed = 1) {
    std::vector<Piece> pieces;
    for (uint32_t i = 0; i < records; ++i)
      pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, seed + i)});
    ASSERT_TRUE(writeFile(dir_ + "/" + name, hexFile(pieces)));
  }
};

// The log's or an export's rows after the header, each as its fields.
std::vector<std::vector<std::string>> csvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines = splitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    rows.push_back(csvFields(line));
  }
  return rows;
}

// A range whose numbers left are exactly as many as the job's readers: every one
// is handed out, the last included; then the range has none left.
TEST_P(GuardsE2e, AJobThatNeedsTheRangesLastNumbersGetsThem) {
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  std::vector<std::string> first = {"--serials", "20-25", ports_[0]->name(), ports_[1]->name(),
                                    "--",        "/a:31", "/s:*:49"};
  ProcessResult r = station(first);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> rest = {"--serials", "20-25"};
  for (const std::string& p : portNames()) rest.push_back(p);
  rest.insert(rest.end(), {"--", "/a:31", "/s:*:49"});
  r = station(rest);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::set<uint32_t> given;
  for (auto& sim : sims) given.insert(serialOf(*sim));
  EXPECT_EQ(given, (std::set<uint32_t>{22, 23, 24, 25}));
  ProcessResult status = station({"--serials-status"});
  EXPECT_EQ(status.out.rfind("Serial range 20-25: 6 used, 0 void, 0 reserved", 0), 0u)
      << status.out;
  ProcessResult none = station({"--serials", "20-25", ports_[0]->name(), "--", "/a:31", "/s:*:49"});
  EXPECT_EQ(none.exitCode, 2) << none.out;
  EXPECT_EQ(none.err, "readerflash: the serial range 20-25 has 0 numbers left; the job needs 1\n");
  for (auto& sim : sims) sim->stop();
}

// A file that holds even one table of another program is not taken as the run
// database, by a job or a query, and stays as it was, byte for byte.
TEST_P(GuardsE2e, AFileWithATableOfAnotherProgramIsRefusedAndKept) {
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  const std::vector<std::string> schemas = {
      "CREATE TABLE contacts (name TEXT, phone TEXT); INSERT INTO contacts VALUES ('a', '1');",
      "CREATE TABLE contacts (name TEXT); CREATE TABLE calls (at TEXT);",
  };
  for (size_t i = 0; i < schemas.size(); ++i) {
    const std::string name = "other" + std::to_string(i) + ".db";
    ASSERT_EQ(runProcess({"sqlite3", dir_ + "/" + name, schemas[i]}).exitCode, 0);
    const std::string before = readFile(dir_ + "/" + name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{ports_[0]->name(), "--", "/a:31", "/v"},
          std::vector<std::string>{"--serials-status"}}) {
      std::vector<std::string> all = {"--db", path(name)};
      all.insert(all.end(), args.begin(), args.end());
      ProcessResult r = runStation(build(), all);
      EXPECT_NE(r.exitCode, 0) << schemas[i] << "\n" << r.out;
      EXPECT_NE(r.err.find("readerflash: cannot use the run database '" + path(name) + "'"),
                std::string::npos)
          << schemas[i] << "\n"
          << r.err;
      EXPECT_TRUE(readFile(dir_ + "/" + name) == before) << schemas[i] << ": the file changed";
    }
    std::vector<std::string> left = directoryEntries(dir_);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [&](const std::string& f) { return f.rfind(name, 0) == 0; }),
              1)
        << "side files left beside " << name;
  }
  sim.stop();
  EXPECT_EQ(sim.stats().requests, 0u);
}

// Readers 31 and 32 on one bus, verified (the serial number read, none written),
// and a reader alone on another port. The history finds a bus reader by
// PORT@ADDR and by the serial number it was read to hold, and shows the address
// read from the reader, not the host's; the export has each bus reader's address
// in its column; --since takes seconds.
TEST_P(GuardsE2e, ABusReadersRunsAreFoundByItsAddressAndItsSerial) {
  ReaderSim bus(readerConfig(0x31));
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.addReader(readerConfig(0x32));
  bus.setSystemArea(0, systemAreaWithSerial(70001), 0);
  bus.setSystemArea(0, systemAreaWithSerial(70002), 1);
  ReaderSim single(readerConfig(0x31));
  single.setSystemArea(0, systemAreaWithSerial(70003));
  ASSERT_TRUE(bus.start() && single.start());
  ports_[0]->connect(bus.slavePath());
  ports_[1]->connect(single.slavePath());
  const std::string busPort = ports_[0]->name(), other = ports_[1]->name();
  ProcessResult r = station({busPort + "@31,32", other + "@31", "--", "/v"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The reader alone then gets a number of a range.
  r = station({"--serials", "500-509", other + "@31", "--", "/s:*:49"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  bus.stop();
  single.stop();

  ProcessResult history = station({"--history", busPort + "@32"});
  EXPECT_EQ(history.exitCode, 0) << history.err;
  std::vector<std::string> lines = splitLines(history.out);
  ASSERT_GE(lines.size(), 3u) << history.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(".*  " + regexEscaped(busPort) + "@32  serial 70002  ok")))
      << history.out;
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("  serial ") != std::string::npos; }),
      1)
      << history.out;
  // The reader holds address 31 in its system area and the host FE.
  EXPECT_NE(history.out.find("before: serial 70002, reader address 31 hex, host address FE hex"),
            std::string::npos)
      << history.out;

  ProcessResult bySerial = station({"--history", "70001"});
  EXPECT_EQ(bySerial.exitCode, 0) << bySerial.err;
  lines = splitLines(bySerial.out);
  ASSERT_GE(lines.size(), 1u) << bySerial.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(".*  " + regexEscaped(busPort) + "@31  serial 70001  ok")))
      << bySerial.out;

  // A serial number's runs: the one that read it, and none of the reader's later
  // runs under another number.
  for (const std::string serial : {"70003", "500"}) {
    ProcessResult runs = station({"--history", serial});
    std::vector<std::string> found;
    for (const std::string& l : splitLines(runs.out))
      if (l.find("  serial ") != std::string::npos) found.push_back(l.substr(l.find("  serial ")));
    EXPECT_EQ(found, std::vector<std::string>{"  serial " + serial + "  ok"}) << runs.out;
  }

  // The export, with --since in seconds: from long ago, every run; from next year,
  // none.
  ProcessResult all = station({"--export", path("all.csv"), "--since", "2000-01-01T00:00:00"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  std::map<std::string, std::string> addressOf;  // serial number -> address column
  for (const std::vector<std::string>& f : csvRows(readFile(dir_ + "/all.csv"))) {
    ASSERT_EQ(f.size(), 18u);
    addressOf[f[6]] = f[15];
  }
  EXPECT_EQ(addressOf, (std::map<std::string, std::string>{
                           {"70001", "31"}, {"70002", "32"}, {"70003", "31"}, {"500", "31"}}));
  EXPECT_EQ(all.out, "Wrote " + std::to_string(csvRows(readFile(dir_ + "/all.csv")).size()) +
                         " runs to " + path("all.csv") + " (those from 2000-01-01T00:00:00 on).\n");
  ProcessResult later = station({"--export", path("later.csv"), "--since", "2999-12-31T23:59:59"});
  EXPECT_EQ(later.exitCode, 0) << later.err;
  EXPECT_EQ(csvRows(readFile(dir_ + "/later.csv")).size(), 0u);
  EXPECT_EQ(later.out,
            "Wrote 0 runs to " + path("later.csv") + " (those from 2999-12-31T23:59:59 on).\n");
}

// Job files: a firmware file whose SHA-256 matches but whose size is not the
// pinned one is refused; a firmware file beside the job's folder is saved as a
// relative path and found from there; a job naming one port twice, in two forms,
// is refused; a job file that is a pipe is refused.
TEST_P(GuardsE2e, JobFilesRefusedOrKeptAsSaved) {
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  const std::string port = ports_[0]->name();
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/fw' '" + dir_ + "/job'").c_str()), 0);
  writeApp("fw/app.hex", 2);

  ProcessResult saved = station(
      {"--save-job", path("job/j.toml"), port, "--", "/a:31", "/kob:" + path("fw/app.hex")});
  ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
  const std::string job = readFile(dir_ + "/job/j.toml");
  EXPECT_NE(job.find("file = '../fw/app.hex'"), std::string::npos) << job;
  // Run from another folder than the job's: the path is the job folder's.
  ProcessResult ran = station({"--job", path("job/j.toml")});
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  const uint64_t requests = sim.stats().requests;

  const std::string size = "size = " + std::to_string(readFile(dir_ + "/fw/app.hex").size());
  ASSERT_NE(job.find(size), std::string::npos) << job;
  std::string resized = job;
  resized.replace(resized.find(size), size.size(), size + "0");
  ASSERT_TRUE(writeFile(dir_ + "/job/resized.toml", resized));

  // The port once as the build names it and once in another form of the same.
  const std::string other = build() == Build::Windows ? port.substr(3) : sim.slavePath();
  std::string twice = job;
  twice.replace(twice.find("ports = ['" + port + "']"), 10 + port.size() + 2,
                "ports = ['" + port + "', '" + other + "']");
  ASSERT_TRUE(writeFile(dir_ + "/job/twice.toml", twice));

  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"resized.toml", "' is not the one the job pins"},
      {"twice.toml", "the job file names the port '" + other + "' twice"},
  };
  for (const Case& c : cases) {
    ProcessResult r = station({"--job", path("job/" + c.file)});
    EXPECT_EQ(r.exitCode, 2) << c.file << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << "\n" << r.err;
  }

  // A pipe with the job in it, as a shell's <(...) gives one.
  const std::string fifo = dir_ + "/job/pipe.toml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    ssize_t put = write(fd, job.data(), job.size());
    (void)put;  // a reader that went away is what the test looks at, not this
    close(fd);
  });
  ProcessOptions limited;
  limited.timeoutMs = 15000;
  ProcessResult piped = station({"--job", path("job/pipe.toml")}, limited);
  // Releases the writer should readerflash not have opened the pipe.
  int unblock = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (unblock >= 0) close(unblock);
  EXPECT_FALSE(piped.timedOut);
  EXPECT_EQ(piped.exitCode, 2) << piped.out << piped.err;
  if (build() == Build::Native) {
    EXPECT_NE(piped.err.find("not a regular file"), std::string::npos) << piped.err;
  }
  sim.stop();
  EXPECT_EQ(sim.stats().requests, requests) << "a refused job reached the reader";
}

// Once a bus's port cannot be opened, its other readers get the same result
// without a tool run of their own, and each gets its row in the log and the
// database.
TEST_P(GuardsE2e, ABusWhosePortCannotBeOpenedRunsTheToolOnce) {
  const std::string missing = build() == Build::Windows ? "COM250" : dir_ + "/nothing-here";
  ProcessResult r = station(
      {"--log", path("log.csv"), "--transcripts", path("runs"), missing + "@31,32,40", "--", "/v"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  const std::vector<std::string> addresses = {"31", "32", "40"};
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 1u);
  std::vector<std::string> files = directoryEntries(dir_ + "/runs/" + jobs[0]);
  ASSERT_EQ(files.size(), addresses.size());
  int toolRuns = 0;
  for (const std::string& f : files)
    toolRuns += readFile(dir_ + "/runs/" + jobs[0] + "/" + f).find("flash programming tool") !=
                std::string::npos;
  EXPECT_EQ(toolRuns, 1) << "tool runs on a port that cannot be opened";

  std::vector<std::string> logged, recorded;
  for (const std::vector<std::string>& f : csvRows(readFile(dir_ + "/log.csv"))) {
    ASSERT_EQ(f.size(), 18u);
    EXPECT_EQ(f[4], "1");
    logged.push_back(f[15]);
  }
  ASSERT_EQ(station({"--export", path("export.csv")}).exitCode, 0);
  for (const std::vector<std::string>& f : csvRows(readFile(dir_ + "/export.csv"))) {
    ASSERT_EQ(f.size(), 18u);
    EXPECT_NE(f[5].find("cannot connect to the port"), std::string::npos) << f[5];
    recorded.push_back(f[15]);
  }
  std::sort(logged.begin(), logged.end());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(logged, addresses);
  EXPECT_EQ(recorded, addresses);
}

// The job folders readerflash makes for its copies, by name, in the temporary
// folder of this build (the native build's is the test's own; Wine's is the
// prefix's, shared with other tests).
std::vector<std::string> jobFoldersIn(const std::string& temp) {
  std::vector<std::string> found;
  for (const std::string& name : directoryEntries(temp))
    if (name.compare(0, 12, "readerflash-") == 0) found.push_back(temp + "/" + name);
  return found;
}

// Whether a folder holds a regular file anywhere below it.
bool holdsAFile(const std::string& folder) {
  for (const std::string& name : directoryEntries(folder)) {
    struct stat info {};
    if (lstat((folder + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISREG(info.st_mode) || (S_ISDIR(info.st_mode) && holdsAFile(folder + "/" + name)))
      return true;
  }
  return false;
}

class GuardsCopyE2e : public GuardsE2e {
 protected:
  void SetUp() override {
    GuardsE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (build() == Build::Native) {
      temp_ = dir_ + "/temp";
      mkdir(temp_.c_str(), 0700);
      return;
    }
    std::string users = wine::prefix() + "/drive_c/users";
    temp_ = users + "/Public/Temp";
    for (const std::string& user : directoryEntries(users))
      if (user != "Public") temp_ = users + "/" + user + "/Temp";
  }
  std::vector<std::string> tempEnv() const {
    std::vector<std::string> env = stationEnv();
    if (build() == Build::Native) env.push_back("TMPDIR=" + temp_);
    return env;
  }
  std::string temp_;
};

// A firmware file that is swapped again and again for another while the jobs
// read it: each job's log row has the SHA-256 of what its reader was flashed
// with. The files are mostly line ends after the end-of-file record, which the
// hash counts and the tool does not read, so that reading and hashing them take
// a while.
TEST_P(GuardsCopyE2e, TheRecordedHashIsThatOfTheBytesFlashed) {
  const std::string padding(4 << 20, '\n');
  std::vector<Piece> versions[2];
  std::string shas[2];
  for (int v = 0; v < 2; ++v) {
    versions[v] = {{APP_BEGIN, randomBytes(16, 100 + v)},
                   {APP_BEGIN + 16, randomBytes(16, 200 + v)}};
    const std::string name = dir_ + "/version" + std::to_string(v) + ".hex";
    ASSERT_TRUE(writeFile(name, hexFile(versions[v]) + padding));
    shas[v] = sha256sum(name);
  }
  const std::string app = dir_ + "/app.hex", spare = dir_ + "/app.next";
  ASSERT_EQ(link((dir_ + "/version0.hex").c_str(), app.c_str()), 0);
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());

  // Puts the other version in place, again and again, until it goes.
  struct Swapper {
    std::atomic<bool> swapping{true};
    std::thread thread;
    ~Swapper() {
      swapping = false;
      if (thread.joinable()) thread.join();
    }
  } swapper;
  swapper.thread = std::thread([&] {
    for (int v = 1; swapper.swapping; v ^= 1) {
      unlink(spare.c_str());
      if (link((dir_ + "/version" + std::to_string(v) + ".hex").c_str(), spare.c_str()) == 0)
        rename(spare.c_str(), app.c_str());
    }
  });
  const int jobs = 6;
  for (int j = 0; j < jobs; ++j) {
    ProcessOptions options;
    options.env = tempEnv();
    ProcessResult r = station(
        {"--log", path("log.csv"), ports_[0]->name(), "--", "/a:31", "/kob:" + path("app.hex")},
        options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::vector<std::string>> rows = csvRows(readFile(dir_ + "/log.csv"));
    ASSERT_EQ(rows.size(), static_cast<size_t>(j + 1));
    ASSERT_EQ(rows.back().size(), 18u);
    const std::string& logged = rows.back()[11];
    ASSERT_TRUE(logged == shas[0] || logged == shas[1]) << logged;
    const int v = logged == shas[0] ? 0 : 1;
    EXPECT_EQ(firstDifference(sim.flash(), flashImage(versions[v])), "")
        << "job " << j << ": the reader does not hold the file whose SHA-256 was recorded";
  }
  sim.stop();
}

// A copy that cannot be written (a file-size limit below the file's size stands in
// for a full disk) refuses the job and leaves no job folder behind.
TEST_P(GuardsCopyE2e, ACopyThatCannotBeWrittenLeavesNoJobFolder) {
  std::vector<Piece> pieces = {{APP_BEGIN, randomBytes(16, 5)}};
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces) + std::string(2 << 20, '\n')));
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  const std::vector<std::string> before = jobFoldersIn(temp_);
  // SIGXFSZ ignored, so that the write fails (EFBIG) as on a full disk.
  std::vector<std::string> argv{"sh", "-c",      "trap '' XFSZ; exec \"$@\"",
                                "sh", "prlimit", "--fsize=" + std::to_string(1 << 20)};
  std::vector<std::string> program = stationArgv(
      {"--db", path("runs.db"), ports_[0]->name(), "--", "/a:31", "/kob:" + path("app.hex")});
  argv.insert(argv.end(), program.begin(), program.end());
  ProcessOptions options;
  options.env = tempEnv();
  ProcessResult r = runProcess(argv, options);
  sim.stop();
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("cannot copy '" + path("app.hex") + "' for the job: "), std::string::npos)
      << r.err;
  EXPECT_EQ(sim.stats().requests, 0u);
  // Folders of other tests' jobs come and go; one left empty by this job stays.
  auto leftEmpty = [&] {
    std::vector<std::string> found;
    for (const std::string& f : jobFoldersIn(temp_))
      if (std::find(before.begin(), before.end(), f) == before.end() && !holdsAFile(f))
        found.push_back(f);
    return found;
  };
  std::vector<std::string> suspects = leftEmpty();
  if (!suspects.empty() && build() == Build::Windows) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<std::string> still = leftEmpty(), both;
    for (const std::string& f : suspects)
      if (std::find(still.begin(), still.end(), f) != still.end()) both.push_back(f);
    suspects = both;
  }
  EXPECT_EQ(suspects, std::vector<std::string>{});
  if (build() == Build::Native) {
    EXPECT_EQ(directoryEntries(temp_), std::vector<std::string>{});
  }
}

// Holds the shared log's lock as another job appending would: an flock for the
// native build, a record lock on the whole file (which Wine's file locks meet) for
// the Windows build.
class HeldLock {
 public:
  HeldLock(Build build, const std::string& path) : build_(build) {
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    if (build_ == Build::Native) {
      held_ = flock(fd_, LOCK_EX) == 0;
    } else {
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      held_ = fcntl(fd_, F_SETLKW, &whole) == 0;
    }
  }
  ~HeldLock() { release(); }
  bool held() const { return held_; }
  int fd() const { return fd_; }
  void release() {
    if (fd_ >= 0) close(fd_);  // closing releases either lock
    fd_ = -1;
    held_ = false;
  }

 private:
  Build build_;
  int fd_ = -1;
  bool held_ = false;
};

// A job whose run ends while another holds the shared log's lock waits for it, and
// its row follows the other's; a job's lock goes with each append, so that a second
// job's rows are written while the first is still running.
TEST_P(GuardsE2e, JobsSharingALogTakeItsLockForEachAppendOnly) {
  ReaderSimConfig paced = readerConfig(READER);
  paced.paced = true;  // some 12 s for the long run
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[1] = paced;
  configs[0].refuseFlashAddress = APP_BEGIN;  // this run ends at its first record
  auto sims = startReaders(configs);
  writeApp("app.hex", 400);
  const std::string log = dir_ + "/log.csv";
  ProcessResult seed = station({"--log", path("log.csv"), ports_[2]->name(), "--", "/a:31", "/v"});
  ASSERT_EQ(seed.exitCode, 0) << seed.out << seed.err;
  ASSERT_EQ(csvRows(readFile(log)).size(), 1u);

  const std::string otherRow =
      "2026-12-21T02:56:33+00:00,COM99,dostrel,/a:31 /v,0,ok,20451,6.7,,,,,,,,,,\r\n";
  {
    HeldLock lock(build(), log);
    ASSERT_TRUE(lock.held()) << std::strerror(errno);
    BackgroundProcess job(stationArgv({"--db", path("runs.db"), "--log", path("log.csv"),
                                       ports_[3]->name(), "--", "/a:31", "/v"}),
                          stationEnv(), dir_ + "/out1.txt", dir_ + "/err1.txt");
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(sims[3]->waitUntil([](const ReaderSimStats& s) { return s.requests > 0; }, 30000));
    int exitCode = -1;
    EXPECT_FALSE(job.waitExit(4000, exitCode))
        << "the job ended while another held the log's lock: " << readFile(dir_ + "/out1.txt");
    // The other job's row, while its lock is held.
    const std::string before = readFile(log);
    ASSERT_EQ(pwrite(lock.fd(), otherRow.data(), otherRow.size(), before.size()),
              static_cast<ssize_t>(otherRow.size()));
    lock.release();
    ASSERT_TRUE(job.waitExit(30000, exitCode));
    EXPECT_EQ(exitCode, 0) << readFile(dir_ + "/out1.txt") << readFile(dir_ + "/err1.txt");
    const std::string after = readFile(log);
    ASSERT_GT(after.size(), before.size() + otherRow.size());
    EXPECT_EQ(after.substr(0, before.size() + otherRow.size()), before + otherRow);
    std::vector<std::vector<std::string>> rows = csvRows(after);
    ASSERT_EQ(rows.size(), 3u) << after;
    EXPECT_EQ(rows[2][1], ports_[3]->name());
  }

  // A long job: once its first run's row is in, a second job appends and ends while
  // it still runs.
  BackgroundProcess longJob(
      stationArgv({"--db", path("runs.db"), "--log", path("log.csv"), ports_[0]->name(),
                   ports_[1]->name(), "--", "/a:31", "/kob:" + path("app.hex")}),
      stationEnv(), dir_ + "/out2.txt", dir_ + "/err2.txt");
  ASSERT_TRUE(longJob.started());
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (csvRows(readFile(log)).size() < 4 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(csvRows(readFile(log)).size(), 4u) << "the first run's row did not come";
  ProcessOptions limited;
  limited.timeoutMs = 20000;
  ProcessResult second =
      station({"--log", path("log.csv"), ports_[2]->name(), "--", "/a:31", "/v"}, limited);
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  int exitCode = -1;
  EXPECT_FALSE(longJob.waitExit(0, exitCode)) << "the long job was over before the second ended";
  std::vector<std::vector<std::string>> rows = csvRows(readFile(log));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4][1], ports_[2]->name());
  EXPECT_TRUE(longJob.waitExit(60000, exitCode));
  EXPECT_EQ(exitCode, 1);  // the refused flash write
  EXPECT_EQ(csvRows(readFile(log)).size(), 6u);
  for (auto& sim : sims) sim->stop();
}

// A run whose row the database does not take (another program holds the
// database's write lock past readerflash's wait) ends the job with exit code 3,
// although the run passed, and is shown "ok, not recorded".
TEST_P(GuardsE2e, ARunTheDatabaseDidNotTakeFailsTheJob) {
  ReaderSimConfig paced = readerConfig(READER);
  paced.paced = true;  // some 3 s a run
  ReaderSim sim(paced);
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  writeApp("app.hex", 100);
  // The database made first, by a run of its own.
  ProcessResult made = station({ports_[0]->name(), "--", "/a:31", "/v"});
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  BackgroundProcess job(stationArgv({"--db", path("runs.db"), ports_[0]->name(), "--", "/a:31",
                                     "/kob:" + path("app.hex")}),
                        stationEnv(), dir_ + "/out.txt", dir_ + "/err.txt");
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(sim.waitUntil([](const ReaderSimStats& s) { return s.flashWrites > 0; }, 30000));
  // The write lock from the run's first write to well past readerflash's wait.
  const std::string holder =
      "import sqlite3, sys, time\n"
      "c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=10)\n"
      "c.execute('BEGIN IMMEDIATE')\n"
      "print('held', flush=True)\n"
      "time.sleep(12)\n";
  BackgroundProcess lock({"/usr/bin/python3", "-c", holder, dir_ + "/runs.db"}, {},
                         dir_ + "/lock.txt", dir_ + "/lock-err.txt");
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (readFile(dir_ + "/lock.txt").empty() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(readFile(dir_ + "/lock.txt"), "held\n") << readFile(dir_ + "/lock-err.txt");
  int exitCode = -1;
  ASSERT_TRUE(job.waitExit(60000, exitCode));
  sim.stop();
  const std::string out = plainLineEnds(readFile(dir_ + "/out.txt"));
  const std::string err = plainLineEnds(readFile(dir_ + "/err.txt"));
  EXPECT_EQ(exitCode, 3) << out << err;
  EXPECT_NE(out.find("1 run: 1 ok, 0 failed;"), std::string::npos) << out;
  EXPECT_NE(out.find("ok, not recorded"), std::string::npos) << out;
  EXPECT_NE(err.find("readerflash: cannot write the run on " + ports_[0]->name() +
                     " to the run database"),
            std::string::npos)
      << err;
}

// Whether the process has path open.
bool holdsOpen(int pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : directoryEntries(fds)) {
    char target[4096];
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
  }
  return false;
}

// A firmware file under the 64 MiB limit when it is opened that grows past it
// while it is read (readerflash is stopped with the file open, the file grows, and
// it goes on) is refused, not copied cut short.
TEST_P(GuardsCopyE2e, AFileThatGrowsPastTheLimitWhileReadIsRefused) {
  const std::string app = dir_ + "/app.hex";
  {
    std::string text = hexFile({{APP_BEGIN, randomBytes(16, 8)}});
    text.resize(63u << 20, '\n');
    ASSERT_TRUE(writeFile(app, text));
  }
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  BackgroundProcess job(stationArgv({"--db", path("runs.db"), ports_[0]->name(), "--", "/a:31",
                                     "/kob:" + path("app.hex")}),
                        tempEnv(), dir_ + "/out.txt", dir_ + "/err.txt");
  ASSERT_TRUE(job.started());
  int reader = build() == Build::Native ? job.pid() : -1;
  bool caught = false;
  for (auto deadline = Clock::now() + std::chrono::seconds(30);
       !caught && Clock::now() < deadline;) {
    if (reader < 0) {
      std::vector<int> found = processesRunning("readerflash.exe", path("app.hex"));
      if (!found.empty()) reader = found[0];
      continue;
    }
    if (!holdsOpen(reader, app)) continue;
    kill(reader, SIGSTOP);
    caught = true;
  }
  ASSERT_TRUE(caught) << "readerflash was not seen reading the file";
  {
    int fd = open(app.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string more(2u << 20, '\n');
    EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  }
  kill(reader, SIGCONT);
  int exitCode = -1;
  ASSERT_TRUE(job.waitExit(60000, exitCode));
  sim.stop();
  const std::string err = plainLineEnds(readFile(dir_ + "/err.txt"));
  EXPECT_EQ(exitCode, 2) << readFile(dir_ + "/out.txt") << err;
  EXPECT_NE(err.find("'" + path("app.hex") + "' cannot be flashed: larger than 64 MiB"),
            std::string::npos)
      << err;
  EXPECT_EQ(sim.stats().requests, 0u);
}

INSTANTIATE_FOR_BOTH_BUILDS(GuardsCopyE2e);
INSTANTIATE_FOR_BOTH_BUILDS(GuardsE2e);

// On a terminal (the native build; the board is the same code on both), two
// ports running at the same time: the job line's time left is that of the
// longer of them, not their sum.
TEST(GuardsBoard, TheJobsTimeLeftIsThatOfTheLongestBus) {
  const std::string dir = testDirectory("station-guards-job-left");
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 200; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;  // some 6 s a run
  ReaderSim first(config), second(config);
  ASSERT_TRUE(first.start() && second.start());
  Pty terminal;
  ASSERT_TRUE(terminal.ok());
  winsize size{};
  size.ws_col = 160;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(terminal.master, TIOCSWINSZ, &size), 0);
  BackgroundProcess station(
      {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash", "--db", dir + "/runs.db",
       first.slavePath(), second.slavePath(), "--", "/a:31", "/kob:" + dir + "/app.hex"},
      {"TERM=xterm"}, terminal.slavePath, dir + "/err.txt");
  ASSERT_TRUE(station.started());
  const std::regex runLeft("flashing app\\.hex \\d+%, (\\d+):(\\d\\d) left");
  const std::regex jobLeft("Job: 0 of 2 runs ended, (\\d+):(\\d\\d) left");
  int exitCode = -1, compared = 0;
  std::string all;
  for (int waited = 0; waited < 60000 && !station.waitExit(0, exitCode); waited += 50) {
    const std::string text = terminal.receive(1 << 16, 50);
    all += text;
    std::smatch job;
    if (!std::regex_search(text, job, jobLeft)) continue;
    std::vector<int> runs;
    for (std::sregex_iterator m(text.begin(), text.end(), runLeft), end; m != end; ++m)
      runs.push_back(std::stoi((*m)[1]) * 60 + std::stoi((*m)[2]));
    if (runs.size() != 2 || *std::max_element(runs.begin(), runs.end()) < 3) continue;
    ++compared;
    const int jobSeconds = std::stoi(job[1]) * 60 + std::stoi(job[2]);
    EXPECT_LE(std::abs(jobSeconds - *std::max_element(runs.begin(), runs.end())), 1) << text;
  }
  first.stop();
  second.stop();
  EXPECT_EQ(exitCode, 0) << readFile(dir + "/err.txt");
  EXPECT_GT(compared, 0) << "no board with both runs' time left and the job's: " << all;
}

}  // namespace
