// readerflash end to end, on both builds: the switch sets and firmware files it
// refuses before anything runs (no byte reaches a reader, no log is written), and
// the job's own copy of each firmware file: the runs flash the bytes that were
// hashed although the file is replaced during the job, the copy is read-only, and
// it is gone when the job ends, by itself or by Ctrl+C.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/text.h"
#include "support/wine.h"

namespace {

using namespace station_test;

// What a folder holds, recursively (symbolic links not followed), as relative
// paths; none when it is empty or missing.
std::vector<std::string> folderContents(const std::string& dir, const std::string& below = "") {
  std::vector<std::string> found;
  DIR* d = opendir((dir + below).c_str());
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = below + "/" + name;
    found.push_back(relative);
    struct stat info {};
    if (lstat((dir + relative).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      std::vector<std::string> inner = folderContents(dir, relative);
      found.insert(found.end(), inner.begin(), inner.end());
    }
  }
  closedir(d);
  return found;
}

class StationRefusal : public StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    temp_ = dir_ + "/temp";
    mkdir(temp_.c_str(), 0700);
  }

  // The native build's temporary directory is the test's own; Wine takes the
  // prefix's (its registry wins over TMP and TEMP), which other tests share.
  std::vector<std::string> tempEnvironment() const {
    if (build() == Build::Native) return {"TMPDIR=" + temp_};
    return {};
  }
  std::string tempBase() const {
    if (build() == Build::Native) return temp_;
    std::string users = wine::prefix() + "/drive_c/users";
    std::string user = "/Public";
    if (DIR* d = opendir(users.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "Public")
          user = "/" + std::string(e->d_name);
      closedir(d);
    }
    return users + user + "/Temp";
  }
  // The job folders there now.
  std::vector<std::string> jobFolders() const {
    std::vector<std::string> found;
    for (const std::string& entry : folderContents(tempBase()))
      if (entry.compare(0, 13, "/readerflash-") == 0 && entry.find('/', 1) == std::string::npos)
        found.push_back(entry);
    return found;
  }
  // The job folders that came after `before`, each with what it holds.
  std::vector<std::vector<std::string>> newJobFolders(
      const std::vector<std::string>& before) const {
    std::vector<std::vector<std::string>> found;
    for (const std::string& folder : jobFolders()) {
      if (std::find(before.begin(), before.end(), folder) != before.end()) continue;
      std::vector<std::string> inside{folder};
      for (const std::string& entry : folderContents(tempBase() + folder))
        inside.push_back(folder + entry);
      found.push_back(inside);
    }
    return found;
  }

  std::vector<std::string> stationArgv() const {
    if (build() == Build::Windows) return {wine::loader(), wine::exe("readerflash")};
    return {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }

  std::vector<std::string> backgroundEnvironment() const {
    std::vector<std::string> env =
        build() == Build::Windows ? wine::environment() : std::vector<std::string>{};
    for (const std::string& e : tempEnvironment()) env.push_back(e);
    return env;
  }

  std::string temp_;
};

// Refused before anything runs: one line on standard error naming the fault,
// exit code 2, nothing on standard output, no byte at any reader, no log.
TEST_P(StationRefusal, SwitchSetsAndFilesThatWouldGoWrongOnEveryReader) {
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile({{APP_BEGIN, randomBytes(16, 1)}})));
  std::string spoilt = hexRecord(0, APP_BEGIN, randomBytes(16, 2), 1) + "\r\n:00000001FF\r\n";
  ASSERT_TRUE(writeFile(dir_ + "/spoilt.hex", spoilt));
  ASSERT_TRUE(writeFile(dir_ + "/cut.hex", hexRecord(0, APP_BEGIN, randomBytes(16, 3)) + "\r\n"));
  ASSERT_TRUE(writeFile(dir_ + "/low.hex", hexFile({{0x1000, randomBytes(16, 4)}})));
  ASSERT_EQ(mkfifo((dir_ + "/pipe.hex").c_str(), 0600), 0);
  mkdir((dir_ + "/folder.hex").c_str(), 0755);
  // One byte more than the limit, without taking the disk's space.
  {
    std::FILE* huge = std::fopen((dir_ + "/huge.hex").c_str(), "wb");
    ASSERT_NE(huge, nullptr);
    ASSERT_EQ(ftruncate(fileno(huge), (off_t{64} << 20) + 1), 0);
    std::fclose(huge);
  }
  const std::string app = "/kob:" + path("app.hex");
  const std::string log = path("log.csv");

  struct Case {
    std::vector<std::string> switches;
    std::string message;
    bool onePort = false;
  };
  const Case cases[] = {
      {{"/a:31", "/v", "/?"}, "'/?' makes the tool show its usage and flash nothing"},
      {{"/a:31", app, "/?", "/x"}, "'/?' makes the tool show its usage"},
      {{"/a:31"}, "the switches ask the tool for no work: add /v, /r, /s:SERIAL:ADDRESS"},
      {{"/a:31", "/b"}, "the switches ask the tool for no work"},
      {{"/a:31", "/B", "/kob", path("app.hex")}, "'/kob' has no file: write /kob:FILE"},
      {{"/a:31", "/OS:"}, "'/OS:' has no file: write /OS:FILE"},
      {{"/a:31", "/frm:\"\""}, "'/frm:\"\"' has no file: write /frm:FILE"},
      {{"/a:31", "/v", "--log", path("after.csv")}, "'--log' after '--' would go to the tool"},
      {{"/a:31", "/v", "/x"}, "'/x' would be ignored by the tool: leave it out"},
      {{"/a:31", "/v", "/vv"}, "'/vv' would be ignored by the tool"},
      {{"/a:31", "/kobapp.hex"}, "'/kobapp.hex' would be ignored by the tool: write /kob:FILE"},
      {{"/a:", "/v"}, "'/a:' has no address: write /a:ADDRESS"},
      {{"/a:zz", "/v"}, "'/a:zz' has no hexadecimal address"},
      {{"/a:31", "/s:1000:49"}, "'/s:1000:49' writes one serial number to every reader"},
      {{"/a:31", "/S:1000:49", app}, "'/S:1000:49' writes one serial number to every reader"},
      {{"/a:31", "/s:1000"}, "'/s:1000' needs both numbers: /s:SERIAL:ADDRESS", true},
      {{"/a:31", "/s:1000:"}, "'/s:1000:' needs both numbers", true},
      {{"/a:31", "/s:x:49", "/v"}, "'/s:x:49' needs both numbers"},
      {{"/a:31", "/kob:" + path("ap.hex")},
       "'" + path("ap.hex") + "' cannot be flashed: no such file"},
      {{"/a:31", "/kob:" + path("folder.hex")}, "cannot be flashed: not a regular file"},
      // Wine does not open a named pipe as a file at all (error 87).
      {{"/a:31", "/kob:" + path("pipe.hex")},
       build() == Build::Native ? "cannot be flashed: not a regular file"
                                : "cannot be flashed: cannot be opened (error 87)"},
      {{"/a:31", "/frm:" + path("huge.hex")}, "cannot be flashed: larger than 64 MiB"},
      {{"/a:31", "/kob:" + path("spoilt.hex")},
       "'" + path("spoilt.hex") + "' cannot be flashed: Record checksum not valid"},
      {{"/a:31", "/os:" + path("cut.hex")}, "cannot be flashed: Unexpected end of file"},
      {{"/a:31", app, "/kob:" + path("low.hex")}, "cannot be flashed: Specified address not valid"},
      {{"/a:31", "/s:1000:300", app}, "'/s:1000:300': a reader's address is 0 to 255", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--log",      log,    "--transcripts",
                                  path("runs"), "--db", path("refused.db")};
    for (size_t i = 0; i < (c.onePort ? 1u : ports_.size()); ++i) args.push_back(ports_[i]->name());
    args.push_back("--");
    args.insert(args.end(), c.switches.begin(), c.switches.end());
    ProcessOptions options;
    options.env = tempEnvironment();
    options.timeoutMs = 20000;
    ProcessResult r = runStation(build(), args, options);
    EXPECT_EQ(r.exitCode, 2) << c.message << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.compare(0, 13, "readerflash: "), 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The bus's /s: refusal points at the help that explains it, once.
  {
    ProcessOptions options;
    options.env = tempEnvironment();
    options.timeoutMs = 20000;
    ProcessResult r =
        runStation(build(), {ports_[0]->name() + "@31", "--", "/s:1000:50", app}, options);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    const std::string end =
        "the bus would no longer reach it there: write its own, /s:1000:49 "
        "(31 hex in decimal), one reader at a time; see PORT@ADDR in "
        "readerflash --help\n";
    EXPECT_GE(r.err.size(), end.size());
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(end.size(), r.err.size())), end) << r.err;
  }
  for (int i = 0; i < READERS; ++i) EXPECT_EQ(sims[i]->stats().bytesReceived, 0u) << i;
  struct stat info {};
  EXPECT_NE(stat((dir_ + "/log.csv").c_str(), &info), 0) << "a refused job wrote the log";
  EXPECT_NE(stat((dir_ + "/runs").c_str(), &info), 0) << "a refused job made transcripts";
  // The files are checked before the database is opened: a refused one makes none.
  EXPECT_NE(stat((dir_ + "/refused.db").c_str(), &info), 0) << "a refused job made a database";
  EXPECT_EQ(folderContents(temp_), std::vector<std::string>{});  // native only: Wine's is shared

  // What the tool acts on as it is: /s: on one port, or with /v or /r (each reader
  // keeps its own numbers); the case of the letters; the last file of a kind.
  const std::vector<std::vector<std::string>> accepted = {
      {"/A:31", "/S:1000:49", "/V"},
      {"/a:31", "/r", "/s:1000:49"},
      {"/a:0x31", "/kob:" + path("ap.hex"), "/ZEL:" + path("app.hex"), "/B"},
  };
  for (const auto& switches : accepted) {
    for (auto& sim : sims) sim->stop();
    sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
    std::vector<std::string> args;
    for (auto& port : ports_) args.push_back(port->name());
    args.push_back("--");
    args.insert(args.end(), switches.begin(), switches.end());
    ProcessOptions options;
    options.env = tempEnvironment();
    ProcessResult r = runStation(build(), args, options);
    EXPECT_EQ(r.exitCode, 0) << switches[1] << "\n" << r.out << r.err;
    for (int i = 0; i < READERS; ++i)
      EXPECT_EQ(sims[i]->systemArea()[0] | sims[i]->systemArea()[1] << 8, (70001 + i) & 0xFFFF)
          << "a reader lost its own serial number";
  }
  for (auto& sim : sims) sim->stop();
}

// Waits up to 60 s for text in the file; whether it came.
bool waitForText(const std::string& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (readFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The file is replaced as soon as the job has begun, before any run has read it:
// every reader holds the file as it was, and the log has its SHA-256. The file is
// larger than 64 KiB and its last bytes (after the end-of-file record, which the
// tool does not read) count in the hash too.
TEST_P(StationRefusal, FileReplacedDuringTheJobIsNotWhatIsFlashedOrHashed) {
  std::vector<Piece> pieces, others;
  for (uint32_t i = 0; i < 40; ++i) {
    pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
    others.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 500)});
  }
  const std::string original = hexFile(pieces) + std::string(70000, '\n') + "end of the file";
  ASSERT_GT(original.size(), 65536u);
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", original));
  ASSERT_TRUE(writeFile(dir_ + "/other.hex", hexFile(others)));
  const std::string sha = sha256sum(dir_ + "/app.hex");
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;  // about 30 ms a record: the runs are still going when the file changes
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, config));

  std::vector<std::string> argv = stationArgv();
  argv.insert(argv.end(), {"--log", path("log.csv")});
  for (auto& port : ports_) argv.push_back(port->name());
  argv.insert(argv.end(), {"--", "/a:31", "/kob:" + path("app.hex")});
  int exitCode = -1;
  const std::vector<std::string> before = jobFolders();
  std::vector<std::string> during;  // this job's folder with what it holds
  mode_t copyMode = 0;
  {
    BackgroundProcess station(argv, backgroundEnvironment(), dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(station.started());
    // The heading comes once the files are read, before the runs start.
    ASSERT_TRUE(waitForText(dir_ + "/out.txt", " on 4 ports")) << readFile(dir_ + "/err.txt");
    ASSERT_EQ(std::rename((dir_ + "/other.hex").c_str(), (dir_ + "/app.hex").c_str()), 0);
    // While the runs go on: the job's copy, read-only, under the file's own name
    // (picked by its content from the folders of jobs of other tests).
    ASSERT_TRUE(
        sims[0]->waitUntil([](const ReaderSimStats& s) { return s.flashWrites > 0; }, 60000));
    for (const std::vector<std::string>& folder : newJobFolders(before)) {
      if (folder.size() != 3 || readFile(tempBase() + folder[2]) != original) continue;
      during = folder;
      struct stat info {};
      if (stat((tempBase() + folder[2]).c_str(), &info) == 0) copyMode = info.st_mode;
    }
    ASSERT_TRUE(station.waitExit(120000, exitCode)) << "readerflash did not end";
  }
  EXPECT_EQ(exitCode, 0) << readFile(dir_ + "/out.txt") << readFile(dir_ + "/err.txt");
  ASSERT_EQ(during.size(), 3u) << "no job folder with a copy of the file as it was";
  EXPECT_EQ(during[1], during[0] + "/application");
  EXPECT_EQ(during[2], during[0] + "/application/app.hex");
  EXPECT_EQ(copyMode & 0222, 0u) << "the copy is writable";
  struct stat gone {};
  EXPECT_NE(stat((tempBase() + during[0]).c_str(), &gone), 0) << "the copy was left behind";

  Bytes image = flashImage(pieces);
  for (int i = 0; i < READERS; ++i)
    EXPECT_EQ(firstDifference(sims[i]->flash(), image), "") << ports_[i]->name();
  for (auto& sim : sims) sim->stop();

  std::vector<std::string> rows = splitLines(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(rows.size(), 1u + READERS);
  for (int i = 0; i < READERS; ++i) {
    std::vector<std::string> f = csvFields(rows[1 + i].substr(0, rows[1 + i].size() - 1));
    ASSERT_EQ(f.size(), 18u) << rows[1 + i];
    EXPECT_EQ(f[3], "/a:31 /kob:" + path("app.hex"));
    EXPECT_EQ(f[10], path("app.hex"));
    EXPECT_EQ(f[11], sha);
  }
}

// Ctrl+C in the middle of the runs: the job's copies go with the job.
TEST_P(StationRefusal, CtrlCLeavesNoCopyBehind) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 200; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  ASSERT_TRUE(writeFile(dir_ + "/os.hex", hexFile({{0x2000, randomBytes(16, 9)}})));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, config));
  std::vector<std::string> argv = stationArgv();
  for (auto& port : ports_) argv.push_back(port->name());
  argv.insert(argv.end(), {"--", "/a:31", "/os:" + path("os.hex"), "/kob:" + path("app.hex")});
  int exitCode = -1;
  const std::vector<std::string> before = jobFolders();
  std::vector<std::string> ours;  // this job's folder with what it holds
  const std::string appCopy = "/application/app.hex", osCopy = "/os/os.hex";
  {
    BackgroundProcess station(argv, backgroundEnvironment(), dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(station.started());
    for (auto& sim : sims)
      ASSERT_TRUE(sim->waitUntil([](const ReaderSimStats& s) { return s.flashWrites > 5; }, 60000));
    for (const std::vector<std::string>& folder : newJobFolders(before))
      if (readFile(tempBase() + folder[0] + appCopy) == readFile(dir_ + "/app.hex") &&
          readFile(tempBase() + folder[0] + osCopy) == readFile(dir_ + "/os.hex"))
        ours = folder;
    station.signalGroup(SIGINT);
    ASSERT_TRUE(station.waitExit(20000, exitCode)) << "readerflash did not end after Ctrl+C";
  }
  EXPECT_EQ(exitCode, 130);
  ASSERT_EQ(ours.size(), 5u) << "a job folder, two kinds' folders and copies";
  struct stat gone {};
  EXPECT_NE(stat((tempBase() + ours[0]).c_str(), &gone), 0) << "the copies were left behind";
  for (auto& sim : sims) sim->stop();
}

// Ctrl+C while a large file is being copied, before any run: the job ends in
// order, with no copy left behind, no log made and no byte at a reader.
TEST_P(StationRefusal, CtrlCWhileTheFilesAreCopiedEndsTheJobBeforeAnyRun) {
  // Some 45 MB of valid records (one record again and again): long enough to copy
  // that Ctrl+C comes while the job folder is being filled.
  const std::string small = hexFile({{APP_BEGIN, randomBytes(16, 3)}});
  const size_t lineEnd = small.find('\n') + 1;
  std::string big;
  for (int i = 0; i < 1000000; ++i) big.append(small, 0, lineEnd);
  big += small.substr(lineEnd);
  ASSERT_TRUE(writeFile(dir_ + "/big.hex", big));
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  std::vector<std::string> argv = stationArgv();
  argv.insert(argv.end(), {"--log", path("log.csv"), ports_[0]->name(), "--", "/a:31",
                           "/kob:" + path("big.hex")});
  const std::vector<std::string> before = jobFolders();
  std::string ours;
  int exitCode = -1;
  {
    BackgroundProcess station(argv, backgroundEnvironment(), dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(station.started());
    // Ours among the job folders of other tests that share the temporary
    // directory: the one that is taking the copy of big.hex.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ours.empty() && std::chrono::steady_clock::now() < deadline) {
      for (const std::vector<std::string>& folder : newJobFolders(before))
        for (const std::string& entry : folder)
          if (entry.size() > 8 && entry.compare(entry.size() - 8, 8, "/big.hex") == 0)
            ours = folder[0];
      if (ours.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(ours.empty()) << "no job folder took a copy of the file";
    station.signalGroup(SIGINT);
    ASSERT_TRUE(station.waitExit(20000, exitCode)) << "readerflash did not end after Ctrl+C";
  }
  sim.stop();
  EXPECT_EQ(exitCode, 130);
  struct stat gone {};
  EXPECT_NE(stat((tempBase() + ours).c_str(), &gone), 0) << "the copies were left behind";
  EXPECT_EQ(plainLineEnds(readFile(dir_ + "/err.txt")),
            "readerflash: interrupted before any run started: nothing was run\n");
  EXPECT_EQ(readFile(dir_ + "/out.txt"), "");
  struct stat none {};
  EXPECT_NE(stat((dir_ + "/log.csv").c_str(), &none), 0) << "a log was made";
  EXPECT_EQ(sim.stats().requests, 0u);
}

INSTANTIATE_FOR_BOTH_BUILDS(StationRefusal);

}  // namespace
