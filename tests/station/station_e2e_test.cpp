// readerflash end to end, on both builds: the real program driving the real tool
// (dostrel beside it) on several simulated readers at once. Checked: the summary
// and the lines per run, the exit code, every reader's flash, the transcripts
// against a direct run of the tool, the CSV log against sha256sum, the refusals,
// and Ctrl+C in the middle of the runs.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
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

class StationE2e : public StationTest {};

TEST_P(StationE2e, FourReadersOneRefusingFlashWrites) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 24; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 1)});
  ASSERT_TRUE(writeFile(dir_ + "/app v2.hex", hexFile(pieces)));
  const std::string hexPath = path("app v2.hex");
  const uint32_t refused = APP_BEGIN + 16 * 10;
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[2].refuseFlashAddress = refused;
  const std::vector<std::string> switches = {"/a:31", "/v", "/kob:" + hexPath};

  // What each run prints by itself: the tool run directly, one fresh reader per port.
  std::vector<ProcessResult> direct(READERS);
  {
    auto sims = startReaders(configs);
    std::vector<std::thread> runs;
    for (int i = 0; i < READERS; ++i) {
      runs.emplace_back([&, i] {
        std::vector<std::string> args{ports_[i]->toolArgument()};
        args.insert(args.end(), switches.begin(), switches.end());
        direct[i] = runProgram(build(), "dostrel", args);
      });
    }
    for (std::thread& t : runs) t.join();
    for (auto& sim : sims) sim->stop();
  }
  for (int i = 0; i < READERS; ++i) ASSERT_EQ(direct[i].exitCode, i == 2 ? 6 : 0) << direct[i].out;

  // The same under readerflash, on fresh readers behind the same port names.
  auto sims = startReaders(configs);
  std::vector<std::string> args{"--log", path("bench log.csv"), "--transcripts", path("runs")};
  for (auto& port : ports_) args.push_back(port->name());
  args.push_back("--");
  args.insert(args.end(), switches.begin(), switches.end());
  ProcessResult station = runStation(build(), args);
  for (auto& sim : sims) sim->stop();

  EXPECT_EQ(station.exitCode, 1) << station.out << station.err;
  EXPECT_EQ(station.err, "");
  const std::string failure =
      "application file failed (exit 6): Error! Unexpected error while writing the Flash!";
  auto resultOf = [&](int i) { return i == 2 ? failure : std::string("ok"); };

  // The heading, one line per run as it ends, the summary in the order of the ports.
  std::vector<std::string> out = splitLines(station.out);
  ASSERT_EQ(out.size(), 2u + READERS + 1 + 2 + READERS + 2 + 2) << station.out;
  EXPECT_EQ(out[0], "readerflash 1.3: dostrel /a:31 /v \"/kob:" + hexPath + "\" on 4 ports");
  EXPECT_EQ(out[1], "");
  for (int i = 0; i < READERS; ++i) {
    std::regex line(regexEscaped(ports_[i]->name()) + " +\\d+\\.\\d s  " +
                    regexEscaped(resultOf(i)));
    int seen = 0;
    for (int k = 2; k < 2 + READERS; ++k) seen += std::regex_match(out[k], line) ? 1 : 0;
    EXPECT_EQ(seen, 1) << ports_[i]->name() << "\n" << station.out;
  }
  EXPECT_EQ(out[6], "");
  EXPECT_TRUE(std::regex_match(out[7], std::regex("Port +Serial number +Result +Duration")))
      << out[7];
  EXPECT_TRUE(std::regex_match(out[8], std::regex("-+  -+  -+  -+"))) << out[8];
  for (int i = 0; i < READERS; ++i) {
    std::regex row(regexEscaped(ports_[i]->name()) + " +" + std::to_string(70001 + i) + " +" +
                   regexEscaped(resultOf(i)) + " +\\d+\\.\\d s");
    EXPECT_TRUE(std::regex_match(out[9 + i], row)) << out[9 + i];
  }
  EXPECT_EQ(out[13], "");
  EXPECT_TRUE(std::regex_match(out[14], std::regex("4 runs: 3 ok, 1 failed; \\d+\\.\\d s in all")))
      << out[14];
  // The reader that failed is still in its bootloader (no restart after a failure).
  EXPECT_EQ(out[15], "");
  EXPECT_EQ(out[16],
            "May still be in the bootloader (no restart after the failure or interruption): " +
                ports_[2]->name() +
                ". Switch each of them off and on, then run the same command again: a reader "
                "that already got a serial number from this database keeps it.");

  // Each reader holds the file, but the one that refused a record.
  Bytes image = flashImage(pieces);
  for (int i = 0; i < READERS; ++i) {
    Bytes flash = sims[i]->flash();
    if (i == 2) {
      EXPECT_EQ(flash[refused], 0xFF);
      EXPECT_EQ(flash[refused - 1], image[refused - 1]);
    } else {
      EXPECT_EQ(firstDifference(flash, image), "") << ports_[i]->name();
    }
  }

  // The job's transcripts are in a folder of their own, named by its start. Each
  // is a header with the names as given, an empty line, then exactly what the tool
  // prints when run by itself.
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(std::regex_match(jobs[0], std::regex("\\d{8}-\\d{6}"))) << jobs[0];
  for (int i = 0; i < READERS; ++i) {
    std::string transcript =
        readFile(dir_ + "/runs/" + jobs[0] + "/" + ports_[i]->transcriptName());
    if (build() == Build::Windows) transcript = plainLineEnds(transcript);
    const std::string header = "readerflash 1.3 transcript\nport: " + ports_[i]->name() +
                               "\ntool: dostrel\nswitches: /a:31 /v \"/kob:" + hexPath +
                               "\"\napplication file: " + hexPath +
                               "\napplication file sha256: " + sha256sum(dir_ + "/app v2.hex") +
                               "\n\n";
    ASSERT_EQ(transcript.substr(0, header.size()), header) << ports_[i]->transcriptName();
    EXPECT_EQ(transcript.substr(header.size()), direct[i].out) << ports_[i]->transcriptName();
  }

  // The log: a byte-order mark, the header, a row per run with its serial number and
  // the file's SHA-256.
  std::string log = readFile(dir_ + "/bench log.csv");
  ASSERT_EQ(log.compare(0, 3, "\xEF\xBB\xBF"), 0);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  std::vector<std::string> rows;
  for (const std::string& l : splitLines(log.substr(3))) {
    EXPECT_FALSE(l.empty() || l.back() != '\r') << "a row without CRLF: " << l;
    rows.push_back(l.substr(0, l.size() - 1));
  }
  ASSERT_EQ(rows.size(), 1u + READERS) << log;
  EXPECT_EQ(rows[0],
            "start,port,tool,switches,exit code,result,serial number,duration s,os file,"
            "os file sha256,application file,application file sha256,full image file,"
            "full image file sha256,transcript,address,job,job file sha256");
  // A row per run as it ended, so in the order the runs ended.
  const std::string sha = sha256sum(dir_ + "/app v2.hex");
  std::map<std::string, std::vector<std::string>> byPort;
  for (size_t k = 1; k < rows.size(); ++k) {
    std::vector<std::string> f = csvFields(rows[k]);
    ASSERT_EQ(f.size(), 18u) << rows[k];
    byPort[f[1]] = f;
  }
  for (int i = 0; i < READERS; ++i) {
    ASSERT_EQ(byPort.count(ports_[i]->name()), 1u) << log;
    const std::vector<std::string>& f = byPort[ports_[i]->name()];
    EXPECT_TRUE(std::regex_match(
        f[0], std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d")))
        << f[0];
    EXPECT_EQ(f[1], ports_[i]->name());
    EXPECT_EQ(f[2], "dostrel");
    EXPECT_EQ(f[3], "/a:31 /v \"/kob:" + hexPath + "\"");
    EXPECT_EQ(f[4], i == 2 ? "6" : "0");
    EXPECT_EQ(f[5], resultOf(i));
    EXPECT_EQ(f[6], std::to_string(70001 + i));
    EXPECT_TRUE(std::regex_match(f[7], std::regex("\\d+\\.\\d"))) << f[7];
    EXPECT_EQ(f[8] + f[9] + f[12] + f[13] + f[15] + f[16] + f[17], "");
    EXPECT_EQ(f[10], hexPath);
    EXPECT_EQ(f[11], sha);
    EXPECT_EQ(f[14],
              jobs[0] + (build() == Build::Windows ? "\\" : "/") + ports_[i]->transcriptName());
  }
}

// Refused before anything runs: one line on standard error, exit code 2, nothing
// on standard output, no request at the reader.
TEST_P(StationE2e, RefusalsBeforeAnythingRuns) {
  ReaderSim sim(readerConfig(READER));
  ASSERT_TRUE(sim.ok() && sim.start()) << sim.error();
  ports_[0]->connect(sim.slavePath());
  const std::string port = ports_[0]->name();
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile({{APP_BEGIN, randomBytes(16, 1)}})));
  const std::string app = "/kob:" + path("app.hex");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string twice = build() == Build::Windows ? "COM7" : "/dev/ttyS6";
  const Case cases[] = {
      {{}, "no port given"},
      {{"--", "/v"}, "no port given"},
      {{port, "/v"}, "no '--' before the tool's switches"},
      {{port, "--"}, "no switches after '--'"},
      {{"com7", port, "7", "--", "/v"}, "the same port twice: 'com7' and '7'"},
      {{"COM7", twice, "--", "/v"}, "the same port twice: 'COM7' and '" + twice + "'"},
      {{port, "--", "/a:31", "/P:2", app}, "'/P:2' after '--': the ports are given before '--'"},
      {{"--verbose", port, "--", "/v"}, "unknown option '--verbose'"},
      {{"--tool", "flasher", port, "--", "/v"}, "--tool takes dostrel or tarnwick, not 'flasher'"},
      {{port, "--transcripts", "--", "/v"}, "--transcripts needs a value"},
      {{port, "reader", "--", "/v"}, "'reader' is not a port"},
      {{"--log", path("no such dir/log.csv"), port, "--", "/v"}, "cannot write the log '"},
      // Refused after the log was named: no log is made for it, no transcript kept.
      {{"--log", path("new.csv"), "--transcripts", path("app.hex"), port, "--", "/v"},
       "cannot make the transcripts directory '"},
      {{"--log", path("logdir"), "--transcripts", path("runs"), port, "--", "/v"},
       "cannot write the log '"},
  };
  mkdir((dir_ + "/logdir").c_str(), 0755);
  for (const Case& c : cases) {
    ProcessResult r = runStation(build(), c.args);
    EXPECT_EQ(r.exitCode, 2) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err.compare(0, 13, "readerflash: "), 0) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.err;
  }

  struct stat none {};
  EXPECT_NE(stat((dir_ + "/new.csv").c_str(), &none), 0) << "a refused job made its log";
  EXPECT_EQ(directoryEntries(dir_ + "/runs"), std::vector<std::string>{})
      << "a refused job kept a transcript";

  // The tool is looked for beside readerflash, then on the PATH.
  std::string alone = dir_ + "/alone";
  mkdir(alone.c_str(), 0755);
  std::string exe = build() == Build::Windows
                        ? wine::exe("readerflash")
                        : std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash";
  std::string copy = alone + (build() == Build::Windows ? "/readerflash.exe" : "/readerflash");
  ASSERT_EQ(runProcess({"cp", exe, copy}).exitCode, 0);
  ProcessOptions onlySystem;
  onlySystem.env = {"PATH=/usr/bin:/bin"};
  ProcessResult r = build() == Build::Windows ? wine::run(copy, {port, "--", "/v"})
                                              : runProcess({copy, port, "--", "/v"}, onlySystem);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "readerflash: cannot find dostrel beside readerflash or on the PATH\n");
  ProcessResult t = build() == Build::Windows
                        ? wine::run(copy, {"--tool", "tarnwick", port, "--", "/v"})
                        : runProcess({copy, "--tool", "tarnwick", port, "--", "/v"}, onlySystem);
  EXPECT_EQ(t.err, "readerflash: cannot find tarnwick beside readerflash or on the PATH\n");

  EXPECT_EQ(sim.stats().requests, 0u);

  // Found on the PATH when it is not beside readerflash.
  if (build() == Build::Native) {
    ProcessOptions withTool;
    withTool.env = {std::string("PATH=/usr/bin:/bin:") + FLASHTOOL_NATIVE_BUILD_DIR};
    ProcessResult found = runProcess({copy, port, "--", "/a:31", "/v"}, withTool);
    EXPECT_EQ(found.exitCode, 0) << found.out << found.err;
  }

  sim.stop();
}

TEST_P(StationE2e, CtrlCEndsEveryRunAndLeavesNoPortHeld) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 200; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;  // about 30 ms a record: the runs are still going when Ctrl+C comes
  auto sims = startReaders(std::vector<ReaderSimConfig>(READERS, config));

  std::vector<std::string> argv;
  std::vector<std::string> env;
  if (build() == Build::Windows) {
    argv = {wine::loader(), wine::exe("readerflash")};
    env = wine::environment();
  } else {
    argv = {std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  }
  argv.insert(argv.end(), {"--log", path("log.csv")});
  for (auto& port : ports_) argv.push_back(port->name());
  argv.insert(argv.end(), {"--", "/a:31", "/v", "/kob:" + path("app.hex")});
  auto writes = [](const ReaderSim& sim) {
    size_t n = 0;
    for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
    return n;
  };

  int exitCode = -1;
  {
    BackgroundProcess station(argv, env, dir_ + "/out.txt", dir_ + "/err.txt");
    ASSERT_TRUE(station.started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& sim : sims) {
      while (writes(*sim) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_GE(writes(*sim), 5u) << "a run did not begin flashing";
    }
    // Ctrl+C as a terminal sends it: to the foreground process group.
    station.signalGroup(SIGINT);
    ASSERT_TRUE(station.waitExit(20000, exitCode)) << "readerflash did not end after Ctrl+C";
  }
  EXPECT_EQ(exitCode, 130);

  // No process holds a port, and no reader hears from one any more.
  for (int i = 0; i < READERS; ++i) {
    std::vector<int> holders;
    for (int tries = 0; tries < 100; ++tries) {
      holders = processesHolding(ports_[i]->ptyPath());
      if (holders.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(holders.empty()) << ports_[i]->name() << " is still held by pid " << holders[0];
  }
  std::vector<size_t> before;
  for (auto& sim : sims) before.push_back(sim->stats().requests);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < READERS; ++i) {
    EXPECT_EQ(sims[i]->stats().requests, before[i]);
    EXPECT_LT(writes(*sims[i]), pieces.size()) << "the run was not interrupted";
  }

  std::string out = readFile(dir_ + "/out.txt");
  if (build() == Build::Windows) out = plainLineEnds(out);
  EXPECT_EQ(readFile(dir_ + "/err.txt"), "");
  std::vector<std::string> text = splitLines(out);
  ASSERT_EQ(text.size(), 17u) << out;
  for (int i = 0; i < READERS; ++i) {
    std::regex row(regexEscaped(ports_[i]->name()) + " +" + std::to_string(70001 + i) +
                   " +interrupted +\\d+\\.\\d s");
    EXPECT_TRUE(std::regex_match(text[9 + i], row)) << text[9 + i];
  }
  EXPECT_TRUE(std::regex_match(
      text[14], std::regex("4 runs: 0 ok, 0 failed, 4 interrupted; \\d+\\.\\d s in all")))
      << text[14];
  // Stopped mid-run, every reader may still be in its bootloader.
  EXPECT_EQ(text[15], "");
  EXPECT_EQ(text[16].rfind("May still be in the bootloader (no restart after the failure or "
                           "interruption): ",
                           0),
            0u)
      << text[16];
  for (const auto& port : ports_) EXPECT_NE(text[16].find(port->name()), std::string::npos);

  std::vector<std::string> rows = splitLines(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(rows.size(), 1u + READERS);
  std::set<std::string> logged;
  for (int i = 0; i < READERS; ++i) {
    std::vector<std::string> f = csvFields(rows[1 + i].substr(0, rows[1 + i].size() - 1));
    ASSERT_EQ(f.size(), 18u);
    logged.insert(f[1]);
    EXPECT_EQ(f[4], "");
    EXPECT_EQ(f[5], "interrupted");
  }
  for (auto& port : ports_) EXPECT_EQ(logged.count(port->name()), 1u) << port->name();
}

// Each run's input is empty: a reader whose bootloader never answers ends its run
// after the ten-second window (the prompt's key is end of input, taken as q)
// instead of waiting for a key, and the others are not held up by it.
TEST_P(StationE2e, ReaderWithoutBootloaderGivesUpInsteadOfWaitingForAKey) {
  std::vector<ReaderSimConfig> configs(READERS, readerConfig(READER));
  configs[1].appIgnoresBootRequests = true;
  auto sims = startReaders(configs);
  ProcessOptions options;
  options.timeoutMs = 40000;
  ProcessResult r =
      runStation(build(), {ports_[0]->name(), ports_[1]->name(), "--", "/a:31", "/v"}, options);
  for (auto& sim : sims) sim->stop();
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  std::vector<std::string> out = splitLines(r.out);
  ASSERT_EQ(out.size(), 11u) << r.out;
  // The good reader's run ends first, the silent one's some ten seconds later.
  EXPECT_TRUE(
      std::regex_match(out[2], std::regex(regexEscaped(ports_[0]->name()) + " +\\d\\.\\d s  ok")))
      << out[2];
  EXPECT_TRUE(std::regex_match(
      out[3],
      std::regex(regexEscaped(ports_[1]->name()) +
                 " +1\\d\\.\\d s  no bootloader \\(exit 2\\): Cannot enter bootloader mode!")))
      << out[3];
  EXPECT_TRUE(std::regex_match(out[10], std::regex("2 runs: 1 ok, 1 failed; 1\\d\\.\\d s in all")))
      << out[10];
}

INSTANTIATE_FOR_BOTH_BUILDS(StationE2e);

// Windows: the runs are in a job that ends them when readerflash ends, even when
// it is killed outright and cannot handle anything. (A POSIX readerflash killed
// so has no such means; it handles every signal that can be handled, as the
// Ctrl+C test shows.)
class KilledStation : public BothBuilds {};

TEST_P(KilledStation, TakesItsRunsWithIt) {
  if (wine::exe("readerflash").empty()) FAIL() << "readerflash.exe is missing";
  std::string dir = testDirectory("station-killed");
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 800; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;  // some 25 s a run: far longer than the runs get to end after the kill
  ReaderSim first(config), second(config);
  ASSERT_TRUE(first.start() && second.start());
  NamedPort one(Build::Windows, ""), two(Build::Windows, "");
  one.connect(first.slavePath());
  two.connect(second.slavePath());
  const std::string marker = programPath(Build::Windows, dir + "/app.hex");
  BackgroundProcess station({wine::loader(), wine::exe("readerflash"), one.name(), two.name(), "--",
                             "/a:31", "/kob:" + marker},
                            wine::environment(), dir + "/out.txt", dir + "/err.txt");
  ASSERT_TRUE(station.started());
  auto writes = [](const ReaderSim& sim) {
    size_t n = 0;
    for (const auto& r : sim.requests()) n += r.size() > 3 && r[3] == CMD_SIM_WRITE_FLASH;
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((writes(first) < 5 || writes(second) < 5) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(writes(first) + writes(second), 10u) << "the runs did not begin flashing";

  // readerflash.exe alone, found by its command line; not its group, which its
  // runs may share under Wine.
  std::vector<int> killed;
  for (int pid : processesRunning("readerflash.exe", marker)) {
    kill(pid, SIGKILL);
    killed.push_back(pid);
  }
  ASSERT_EQ(killed.size(), 1u);
  for (const NamedPort* port : {&one, &two}) {
    std::vector<int> holders;
    for (int tries = 0; tries < 100; ++tries) {
      holders = processesHolding(port->ptyPath());
      if (holders.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(holders.empty()) << port->name() << " is still held by pid " << holders[0];
  }
  EXPECT_TRUE(processesRunning("dostrel.exe", marker).empty());
  EXPECT_LT(writes(first), pieces.size());
  int exitCode = 0;
  station.waitExit(10000, exitCode);
  first.stop();
  second.stop();
}

INSTANTIATE_TEST_SUITE_P(Builds, KilledStation, ::testing::Values(Build::Windows),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return buildName(info.param);
                         });

}  // namespace
