// readerflash's records end to end, on both builds: the job log and the
// transcripts are whole, never overwritten, never followed through a link, kept
// from the runs, and the log holds a row for every run that has ended, also when
// two jobs share it, the disk fills up or readerflash is killed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <regex>
#include <set>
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

const std::string BOM = "\xEF\xBB\xBF";
const std::string HEADER =
    "start,port,tool,switches,exit code,result,serial number,duration s,os file,"
    "os file sha256,application file,application file sha256,full image file,"
    "full image file sha256,transcript,address,job,job file sha256\r\n";

class StationRecords : public StationTest {
 protected:
  // readerflash of this build as a program to start directly: argv and the
  // environment entries it needs.
  std::vector<std::string> stationArgv(const std::vector<std::string>& args,
                                       const std::string& exe = "") const {
    std::vector<std::string> argv;
    if (build() == Build::Windows)
      argv = {wine::loader(), exe.empty() ? wine::exe("readerflash") : exe};
    else
      argv = {exe.empty() ? std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash" : exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> stationEnv() const {
    return build() == Build::Windows ? wine::environment() : std::vector<std::string>{};
  }
  std::string separator() const { return build() == Build::Windows ? "\\" : "/"; }
  // The log's rows after the byte-order mark and header, each without its CRLF.
  static std::vector<std::vector<std::string>> rowsOf(const std::string& log) {
    std::vector<std::vector<std::string>> rows;
    size_t start = BOM.size() + HEADER.size();
    while (start < log.size()) {
      size_t end = log.find("\r\n", start);
      if (end == std::string::npos) end = log.size();
      rows.push_back(csvFields(log.substr(start, end - start)));
      start = end + 2;
    }
    return rows;
  }
};

// Two jobs started together on one new log and one transcripts directory: one
// byte-order mark, one header, every row whole, a job folder each. Then two more
// jobs on the old log (one after its last line lost its line end): the earlier
// rows and transcripts stay as they were.
TEST_P(StationRecords, JobsSharingALogAndATranscriptsDirectory) {
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  const std::string log = dir_ + "/shared.csv";
  auto job = [&](std::vector<int> ports) {
    std::vector<std::string> args{"--log", path("shared.csv"), "--transcripts", path("runs")};
    for (int i : ports) args.push_back(ports_[i]->name());
    args.insert(args.end(), {"--", "/a:31", "/v"});
    return runStation(build(), args);
  };
  ProcessResult first, second;
  std::thread a([&] { first = job({0, 1}); });
  std::thread b([&] { second = job({2, 3}); });
  a.join();
  b.join();
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;

  std::string text = readFile(log);
  ASSERT_EQ(text.compare(0, BOM.size() + HEADER.size(), BOM + HEADER), 0) << text;
  EXPECT_EQ(text.find(BOM, 1), std::string::npos) << text;
  EXPECT_EQ(text.find("start,port", BOM.size() + 1), std::string::npos) << text;
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::vector<std::string>> rows = rowsOf(text);
  ASSERT_EQ(rows.size(), 4u) << text;
  std::map<std::string, std::string> transcriptOf;  // port -> transcript, relative to runs
  for (const auto& f : rows) {
    ASSERT_EQ(f.size(), 18u) << text;
    EXPECT_EQ(f[5], "ok");
    transcriptOf[f[1]] = f[14];
  }
  // A job folder each; the ports of one job share theirs.
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 2u);
  std::vector<std::string> folders;
  for (int i = 0; i < READERS; ++i) {
    const std::string& name = transcriptOf[ports_[i]->name()];
    folders.push_back(name.substr(0, name.find(separator())));
    EXPECT_EQ(name, folders[i] + separator() + ports_[i]->transcriptName());
    std::string transcript =
        readFile(dir_ + "/runs/" + folders[i] + "/" + ports_[i]->transcriptName());
    EXPECT_NE(plainLineEnds(transcript).find("\nport: " + ports_[i]->name() + "\n"),
              std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find("is connected to"), std::string::npos) << transcript;
  }
  EXPECT_EQ(folders[0], folders[1]);
  EXPECT_EQ(folders[2], folders[3]);
  EXPECT_NE(folders[0], folders[2]);

  // A later job appends: nothing before its row changes, no second header, and
  // the old transcripts stay as they are beside a new job folder.
  const std::string oldTranscriptPath =
      dir_ + "/runs/" + folders[0] + "/" + ports_[1]->transcriptName();
  const std::string oldTranscript = readFile(oldTranscriptPath);
  ProcessResult third = job({1});
  EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
  std::string later = readFile(log);
  ASSERT_GT(later.size(), text.size());
  EXPECT_EQ(later.substr(0, text.size()), text);
  EXPECT_EQ(rowsOf(later).size(), 5u) << later;
  EXPECT_EQ(readFile(oldTranscriptPath), oldTranscript);
  EXPECT_EQ(directoryEntries(dir_ + "/runs").size(), 3u);

  // A log whose last line has no line end gets one before the new row.
  std::string cut = later.substr(0, later.size() - 2);
  ASSERT_TRUE(writeFile(log, cut));
  ProcessResult fourth = job({2});
  EXPECT_EQ(fourth.exitCode, 0) << fourth.out << fourth.err;
  std::string last = readFile(log);
  EXPECT_EQ(last.substr(0, cut.size() + 2), cut + "\r\n");
  std::vector<std::vector<std::string>> all = rowsOf(last);
  ASSERT_EQ(all.size(), 6u) << last;
  EXPECT_EQ(all[4].size(), 18u);
  EXPECT_EQ(all[5].size(), 18u);
  EXPECT_EQ(all[5][1], ports_[2]->name());
  for (auto& sim : sims) sim->stop();
}

// A write that fails half-way through an append (a file-size limit just above the
// log's length stands in for a full disk): the log is byte for byte as before, the
// job fails with one line saying so, and a transcript cut off is said too.
TEST_P(StationRecords, FullDiskInTheMiddleOfAnAppendLeavesTheLogAsItWas) {
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, readerConfig(READER)));
  std::string old = BOM + HEADER;
  // A day's rows: the limit must leave room for the run database (a fresh one of
  // the test's own, a few pages), which is written before the runs start.
  for (int i = 0; i < 8000; ++i)
    old += "2026-12-21T02:56:33+00:00,COM3,dostrel,/a:31 /v,0,ok,20451,6.7,,,,,,,,,,\r\n";
  ASSERT_TRUE(writeFile(dir_ + "/log.csv", old));
  // Inside the first new row.
  const long limit = static_cast<long>(old.size()) + 40;
  // readerflash keeps the limit's SIGXFSZ from ending it, so that the write fails
  // (EFBIG) as on a full disk. Wine leaves SIGXFSZ at its default: ignored here.
  const std::string shell = build() == Build::Windows ? "trap '' XFSZ; exec \"$@\"" : "exec \"$@\"";
  std::vector<std::string> argv{"sh", "-c",      shell,
                                "sh", "prlimit", "--fsize=" + std::to_string(limit)};
  std::vector<std::string> station =
      stationArgv({"--log", path("log.csv"), "--db", path("runs.db"), "--transcripts",
                   path("runs"), ports_[0]->name(), ports_[1]->name(), "--", "/a:31", "/v"});
  argv.insert(argv.end(), station.begin(), station.end());
  ProcessOptions options;
  options.env = stationEnv();
  ProcessResult r = runProcess(argv, options);
  for (auto& sim : sims) sim->stop();

  EXPECT_EQ(readFile(dir_ + "/log.csv"), old);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(plainLineEnds(r.out).find("2 runs: 2 ok, 0 failed;"), std::string::npos) << r.out;
  std::vector<std::string> err = splitLines(plainLineEnds(r.err));
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(std::regex_match(
      err[0], std::regex("readerflash: cannot write the log '" + regexEscaped(path("log.csv")) +
                         "': .+ \\(no row for .+\\)")))
      << err[0];
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(err[0].find(ports_[i]->name()), std::string::npos) << err[0];
}

// readerflash killed outright in the middle of a job: the rows of the runs that
// had ended are in the log, whole.
TEST_P(StationRecords, KilledMidJobLeavesTheRowsOfFinishedRuns) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 800; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;  // some 25 s a run
  std::vector<ReaderSimConfig> configs(READERS, config);
  configs[1].refuseFlashAddress = APP_BEGIN;  // this run ends at its first record
  auto sims = startReaders(configs);
  const std::string marker = path("app.hex");
  std::vector<std::string> args{"--log", path("log.csv")};
  for (int i = 0; i < 2; ++i) args.push_back(ports_[i]->name());
  args.insert(args.end(), {"--", "/a:31", "/kob:" + marker});
  BackgroundProcess station(stationArgv(args), stationEnv(), dir_ + "/out.txt", dir_ + "/err.txt");
  ASSERT_TRUE(station.started());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::string log;
  while (rowsOf(log = readFile(dir_ + "/log.csv")).size() < 1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(rowsOf(log).size(), 1u) << "no row for the run that ended";
  // readerflash alone, found by its command line; its runs may be left to the test.
  std::vector<int> killed =
      processesRunning(build() == Build::Windows ? "readerflash.exe" : "readerflash", marker);
  ASSERT_EQ(killed.size(), 1u);
  kill(killed[0], SIGKILL);
  int exitCode = 0;
  EXPECT_TRUE(station.waitExit(10000, exitCode));
  for (int pid : processesRunning(build() == Build::Windows ? "dostrel.exe" : "dostrel", marker))
    kill(pid, SIGKILL);
  for (auto& sim : sims) sim->stop();

  std::string after = readFile(dir_ + "/log.csv");
  EXPECT_EQ(after, log);
  std::vector<std::vector<std::string>> rows = rowsOf(after);
  ASSERT_EQ(rows.size(), 1u) << after;
  ASSERT_EQ(rows[0].size(), 18u) << after;
  EXPECT_EQ(rows[0][1], ports_[1]->name());
  EXPECT_EQ(rows[0][4], "6");
  EXPECT_EQ(after.substr(after.size() - 2), "\r\n");
}

// What is not a plain file of ours is refused before anything runs, and nothing
// it points to is touched: a log that is a symbolic link or a FIFO (which would
// block for ever), a directory, a log in a transcripts job folder; a link planted
// in the transcripts directory is never followed.
TEST_P(StationRecords, LinksAndSpecialFilesAreRefused) {
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  const std::string port = ports_[0]->name();
  ASSERT_TRUE(writeFile(dir_ + "/victim.txt", "keep me\n"));
  ASSERT_EQ(symlink((dir_ + "/victim.txt").c_str(), (dir_ + "/link.csv").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.csv").c_str(), 0644), 0);
  mkdir((dir_ + "/folder.csv").c_str(), 0755);
  mkdir((dir_ + "/runs").c_str(), 0755);
  mkdir((dir_ + "/runs/20260101-000000").c_str(), 0755);
  ASSERT_TRUE(writeFile(dir_ + "/runs/20260101-000000/old.txt", "an old transcript\n"));
  struct Case {
    std::vector<std::string> options;
    std::string message;
    bool windows;  // Wine shows a link or a FIFO as what it points to
  };
  const Case cases[] = {
      {{"--log", path("link.csv")},
       "cannot write the log '" + path("link.csv") + "': a symbolic link",
       false},
      {{"--log", path("fifo.csv")},
       "cannot write the log '" + path("fifo.csv") + "': not a regular file",
       false},
      {{"--log", path("folder.csv")}, "cannot write the log '" + path("folder.csv") + "': ", true},
      {{"--log", path("runs/20260101-000000/old.txt"), "--transcripts", path("runs")},
       "the log '" + path("runs/20260101-000000/old.txt") +
           "' is in a job folder of the transcripts directory '" + path("runs") + "'",
       true},
  };
  for (const Case& c : cases) {
    if (build() == Build::Windows && !c.windows) continue;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {port, "--", "/a:31", "/v"});
    ProcessOptions options;
    options.timeoutMs = 20000;
    ProcessResult r = runStation(build(), args, options);
    EXPECT_FALSE(r.timedOut) << c.message;
    EXPECT_EQ(r.exitCode, 2) << c.message << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.compare(0, 13 + c.message.size(), "readerflash: " + c.message), 0) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(readFile(dir_ + "/victim.txt"), "keep me\n");
  EXPECT_EQ(readFile(dir_ + "/runs/20260101-000000/old.txt"), "an old transcript\n");
  EXPECT_EQ(sim.stats().requests, 0u);

  // Links planted where this job's transcripts could go: at the old flat name and
  // as job folders for the next seconds. None is followed; the job gets a real
  // folder of its own.
  mkdir((dir_ + "/elsewhere").c_str(), 0755);
  ASSERT_TRUE(writeFile(dir_ + "/elsewhere/" + ports_[0]->transcriptName(), "keep me too\n"));
  ASSERT_EQ(symlink((dir_ + "/victim.txt").c_str(),
                    (dir_ + "/runs/" + ports_[0]->transcriptName()).c_str()),
            0);
  std::time_t now = std::time(nullptr);
  for (int s = 0; s < 5; ++s) {
    std::time_t t = now + s;
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", std::localtime(&t));
    ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/runs/" + name).c_str()), 0);
  }
  ProcessResult r = runStation(build(), {"--log", path("log.csv"), "--transcripts", path("runs"),
                                         port, "--", "/a:31", "/v"});
  sim.stop();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(readFile(dir_ + "/victim.txt"), "keep me\n");
  EXPECT_EQ(readFile(dir_ + "/elsewhere/" + ports_[0]->transcriptName()), "keep me too\n");
  std::vector<std::vector<std::string>> rows = rowsOf(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 18u);
  const std::string folder = rows[0][14].substr(0, rows[0][14].find(separator()));
  EXPECT_TRUE(std::regex_match(folder, std::regex("\\d{8}-\\d{6}-\\d"))) << folder;
  struct stat info {};
  ASSERT_EQ(lstat((dir_ + "/runs/" + folder).c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_NE(readFile(dir_ + "/runs/" + folder + "/" + ports_[0]->transcriptName())
                .find("is connected to"),
            std::string::npos);
}

// A run inherits no record: a stand-in for the tool beside a copy of readerflash
// lists the files it holds open into its transcript; the log and the transcripts
// are not among them (its own file, which it opens itself, is, so the list is read).
TEST_P(StationRecords, RunsHoldNoRecordOpen) {
  std::string alone = dir_ + "/alone";
  mkdir(alone.c_str(), 0755);
  std::string readerflash, probe;
  if (build() == Build::Windows) {
    readerflash = alone + "/readerflash.exe";
    probe = alone + "/dostrel.exe";
    ASSERT_FALSE(wine::exe("open_files_print").empty()) << "open_files_print.exe is missing";
    ASSERT_EQ(runProcess({"cp", wine::exe("readerflash"), readerflash}).exitCode, 0);
    ASSERT_EQ(runProcess({"cp", wine::exe("open_files_print"), probe}).exitCode, 0);
  } else {
    readerflash = alone + "/readerflash";
    probe = alone + "/dostrel";
    ASSERT_EQ(
        runProcess({"cp", std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash", readerflash})
            .exitCode,
        0);
    ASSERT_TRUE(writeFile(probe,
                          "#!/bin/sh\n"
                          "exec 7<\"$0\"\n"
                          "echo \"open: $(readlink /proc/$$/fd/7)\"\n"
                          "for f in /proc/$$/fd/*; do echo \"open: $(readlink \"$f\")\"; done\n"));
    ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  }
  std::vector<std::string> args{"--log", path("log.csv"), "--transcripts", path("runs")};
  for (auto& port : ports_) args.push_back(port->name());
  args.insert(args.end(), {"--", "/a:31", "/v"});
  ProcessOptions options;
  options.env = stationEnv();
  ProcessResult r = runProcess(stationArgv(args, readerflash), options);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

  std::vector<std::vector<std::string>> rows = rowsOf(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(READERS));
  const std::string folder = rows[0][14].substr(0, rows[0][14].find(separator()));
  for (int i = 0; i < READERS; ++i) {
    std::string transcript =
        plainLineEnds(readFile(dir_ + "/runs/" + folder + "/" + ports_[i]->transcriptName()));
    std::vector<std::string> open;
    for (const std::string& line : splitLines(transcript))
      if (line.compare(0, 6, "open: ") == 0) open.push_back(line.substr(6));
    ASSERT_FALSE(open.empty()) << transcript;
    const std::string own = build() == Build::Windows ? "dostrel.exe" : "/alone/dostrel";
    EXPECT_EQ(open[0].substr(open[0].size() - own.size()), own) << transcript;
    for (const std::string& file : open) {
      EXPECT_EQ(file.find("log.csv"), std::string::npos) << transcript;
      EXPECT_EQ(file.find(".txt"), std::string::npos) << transcript;
    }
  }
}

INSTANTIATE_FOR_BOTH_BUILDS(StationRecords);

// Native: two ports whose names give one transcript name get a file each.
TEST(StationTranscripts, TwoPortsWithOneTranscriptNameGetAFileEach) {
  std::string dir = testDirectory("station-transcript-names");
  mkdir((dir + "/a").c_str(), 0755);
  ReaderSim one(readerConfig(READER)), two(readerConfig(READER));
  ASSERT_TRUE(one.start() && two.start());
  NamedPort first(Build::Native, dir + "/a_b"), second(Build::Native, dir + "/a/b");
  first.connect(one.slavePath());
  second.connect(two.slavePath());
  ProcessResult r =
      runStation(Build::Native, {"--log", dir + "/log.csv", "--transcripts", dir + "/runs",
                                 first.name(), second.name(), "--", "/a:31", "/v"});
  one.stop();
  two.stop();
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<std::string> jobs = directoryEntries(dir + "/runs");
  ASSERT_EQ(jobs.size(), 1u);
  std::vector<std::string> files = directoryEntries(dir + "/runs/" + jobs[0]);
  const std::string stem = first.transcriptName().substr(0, first.transcriptName().size() - 4);
  ASSERT_EQ(files, (std::vector<std::string>{stem + "-2.txt", stem + ".txt"}));
  EXPECT_NE(
      readFile(dir + "/runs/" + jobs[0] + "/" + files[1]).find("port: " + first.name() + "\n"),
      std::string::npos);
  EXPECT_NE(
      readFile(dir + "/runs/" + jobs[0] + "/" + files[0]).find("port: " + second.name() + "\n"),
      std::string::npos);
}

}  // namespace
