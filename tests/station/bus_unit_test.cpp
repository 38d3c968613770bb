// Readers on a bus and the time a job takes: addresses on a port and what is
// refused, the time-left estimate on a fake clock, the line's floor and its hint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/cli/options.h"
#include "station/job/run_timing.h"
#include "station/report/summary.h"

namespace {

using Args = std::vector<std::string>;
using Addresses = std::vector<std::string>;

TEST(BusCommandLine, AddressesOnAPort) {
  StationOptions o;
  std::string refusal;
  ASSERT_TRUE(parseStationCommandLine(
      {"COM3@31,32,40", "/dev/ttyUSB0@0x3a", "COM5@7", "--", "/v", "/kob:a.hex"}, o, refusal))
      << refusal;
  ASSERT_EQ(o.ports.size(), 3u);
  EXPECT_EQ(o.ports[0].name, "COM3");
  EXPECT_EQ(o.ports[0].toolArgument, "/p:3");
  EXPECT_EQ(o.ports[0].addresses, (Addresses{"31", "32", "40"}));
  EXPECT_EQ(o.ports[1].name, "/dev/ttyUSB0");
  EXPECT_EQ(o.ports[1].addresses, (Addresses{"3A"}));
  EXPECT_EQ(o.ports[2].addresses, (Addresses{"07"}));
  EXPECT_EQ(o.switches, (Args{"/v", "/kob:a.hex"}));
  // Without addresses the switches' own /a: stays, as before.
  ASSERT_TRUE(parseStationCommandLine({"COM3", "COM4", "--", "/a:31", "/v"}, o = {}, refusal));
}

TEST(BusCommandLine, RefusedBeforeAnythingRuns) {
  struct Case {
    Args args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"COM3@31,31", "--", "/v"}, "'COM3@31,31': the address 31 twice on one port"},
      {{"COM3@31,0x31", "--", "/v"}, "'COM3@31,0x31': the address 31 twice on one port"},
      {{"COM3@", "--", "/v"},
       "'COM3@': '' is not a reader address (hexadecimal 00 to FF, as for /a:)"},
      {{"COM3@31,", "--", "/v"},
       "'COM3@31,': '' is not a reader address (hexadecimal 00 to FF, as for /a:)"},
      {{"COM3@131", "--", "/v"},
       "'COM3@131': '131' is not a reader address (hexadecimal 00 to FF, as for /a:)"},
      {{"COM3@3g", "--", "/v"},
       "'COM3@3g': '3g' is not a reader address (hexadecimal 00 to FF, as for /a:)"},
      {{"@31", "--", "/v"}, "'@31' is not a port (" + std::string(PORT_FORMS) + ")"},
      {{"COM3@31", "--", "/a:32", "/v"},
       "'/a:32' after '--': 'COM3@31' gives the addresses with the port"},
      {{"COM4@40", "COM3@31,32", "--", "/v", "/A:32"},
       "'/A:32' after '--': 'COM4@40' gives the addresses with the port"},
      {{"COM3@31", "COM4", "--", "/v"},
       "'COM4' has no address while 'COM3@31' has: give each port its readers' addresses "
       "(COM4@31)"},
      {{"COM3", "COM3@31", "--", "/v"},
       "'COM3' and 'COM3@31': the same port with and without addresses"},
      {{"COM3@31", "3", "--", "/v"}, "'COM3@31' and '3': the same port with and without addresses"},
      {{"COM3@31", "COM3@32", "--", "/v"},
       "the same port twice: 'COM3@31' and 'COM3@32' (a bus's addresses go in one: COM3@31,32)"},
      // One new address for several readers of one bus would make them one.
      {{"COM3@31,32", "--", "/s:1000:49"},
       "'/s:1000:49' would give every reader on the bus 'COM3@31,...' one address: write a "
       "bus's system areas one reader at a time (COM3@31); see PORT@ADDR in readerflash --help"},
      {{"--serials", "100-200", "COM3@31,32", "--", "/s:*:49", "/kob:x.hex"},
       "'/s:*:49' would give every reader on the bus 'COM3@31,...' one address: write a bus's "
       "system areas one reader at a time (COM3@31); see PORT@ADDR in readerflash --help"},
      // The bus reaches a reader at its address only: /s: must write that one.
      {{"COM3@31", "--", "/s:1000:50"},
       "'/s:1000:50' would give the reader at 'COM3@31' the address 32 (hexadecimal), and the "
       "bus would no longer reach it there: write its own, /s:1000:49 (31 hex in decimal), one "
       "reader at a time; see PORT@ADDR in readerflash --help"},
      {{"--serials", "100-200", "COM3@32", "COM4@31", "--", "/s:*:50"},
       "'/s:*:50' would give the reader at 'COM4@31' the address 32 (hexadecimal), and the bus "
       "would no longer reach it there: write its own, /s:*:49 (31 hex in decimal), one reader at "
       "a "
       "time; see PORT@ADDR in readerflash --help"},
      // The tool keeps an address's low byte: 300 would make a reader 2C.
      {{"COM3", "--", "/a:31", "/s:1000:300"},
       "'/s:1000:300': a reader's address is 0 to 255 (decimal in /s:), not 300"},
      {{"--serials", "1-9", "COM3", "--", "/a:31", "/s:*:256"},
       "'/s:*:256': a reader's address is 0 to 255 (decimal in /s:), not 256"},
      {{"COM3", "--", "/a:31", "/s:1000:-1", "/v"},
       "'/s:1000:-1': a reader's address is 0 to 255 (decimal in /s:), not -1"},
      {{"COM3@31", "--", "/s:1000:-207"},
       "'/s:1000:-207': a reader's address is 0 to 255 (decimal in /s:), not -207"},
  };
  for (const Case& c : cases) {
    StationOptions o;
    std::string refusal;
    EXPECT_FALSE(parseStationCommandLine(c.args, o, refusal)) << c.args[0];
    EXPECT_EQ(refusal, c.refusal) << c.args[0];
  }
  // Each reader keeps its own values with /r; one reader alone may get /s:.
  for (const Args& accepted :
       {Args{"COM3@31,32", "--", "/r"}, Args{"COM3@31", "--", "/s:1000:49"},
        Args{"--serials", "1-9", "COM3@32", "COM4@32", "--", "/s:*:50"},
        Args{"COM3", "--", "/a:31", "/s:1000:255"}, Args{"COM3@31,32", "--", "/v", "/s:1:50"}}) {
    StationOptions o;
    std::string refusal;
    EXPECT_TRUE(parseStationCommandLine(accepted, o, refusal)) << refusal;
  }
}

RunProgress flashing(int slot, int percent) {
  RunProgress p;
  p.stage = RunStage::Flashing;
  p.fileKind = slot;
  p.percent = percent;
  return p;
}

RunProgress fileDone(int slot) {
  RunProgress p;
  p.stage = RunStage::FileDone;
  p.fileKind = slot;
  return p;
}

// Progress at given times in, the estimate out. An application file of 1000
// records; the clock is the caller's.
TEST(RunTiming, TimeLeftFromTheRateSoFar) {
  struct Step {
    RunProgress progress;
    double at;
  };
  struct Case {
    const char* name;
    SlotRecords records;
    std::vector<Step> steps;
    double now;
    double left;  // -1: not known yet
  };
  const SlotRecords app{0, 1000, 0};
  const SlotRecords osAndApp{500, 1500, 0};
  const std::vector<Case> cases = {
      {"nothing flashed yet", app, {}, 5, -1},
      {"erasing is no progress", app, {{RunProgress{}, 1}}, 5, -1},
      {"under a few percent", app, {{flashing(1, 0), 10}, {flashing(1, 2), 10.6}}, 10.6, -1},
      // 10% took 3 s: 90% more take 27 s.
      {"a tenth at the rate so far", app, {{flashing(1, 0), 10}, {flashing(1, 10), 13}}, 13, 27},
      {"counted down between progress lines",
       app,
       {{flashing(1, 0), 10}, {flashing(1, 10), 13}},
       20,
       20},
      {"never below zero", app, {{flashing(1, 0), 10}, {flashing(1, 10), 13}}, 60, 0},
      // The first progress line comes after the first record: the rate counts from it.
      {"started late in the file", app, {{flashing(1, 50), 10}, {flashing(1, 60), 13}}, 13, 12},
      // The OS file done in 10 s (50 records a second), then the erase (not timed),
      // then a fifth of the application in 6 s: 50 records a second still.
      {"second file after the first",
       osAndApp,
       {{flashing(0, 0), 0},
        {flashing(0, 50), 5},
        {fileDone(0), 10},
        {flashing(1, 0), 14},
        {flashing(1, 20), 20}},
       20,
       24},
      {"all done", app, {{flashing(1, 0), 10}, {fileDone(1), 40}}, 40, 0},
      {"no records known (file not readable)", SlotRecords{}, {{flashing(1, 50), 10}}, 12, -1},
  };
  for (const Case& c : cases) {
    RunTiming timing(c.records);
    for (const Step& s : c.steps) timing.observe(s.progress, s.at);
    EXPECT_NEAR(timing.secondsLeft(c.now), c.left, 1e-9) << c.name;
  }
}

TEST(RunTiming, FlashingTimeAgainstTheLineFloor) {
  RunTiming timing(SlotRecords{200, 1000, 0});
  timing.observe(flashing(0, 0), 1);
  timing.observe(flashing(0, 0), 1.5);  // the same progress again moves nothing
  timing.observe(flashing(0, 50), 4);
  timing.observe(fileDone(0), 8);
  timing.observe(flashing(1, 10), 20);
  timing.observe(flashing(1, 60), 45);
  EXPECT_DOUBLE_EQ(timing.flashingSeconds(), 7 + 25);
  // 200 records of the OS file and half of the application's thousand.
  EXPECT_DOUBLE_EQ(timing.floorSeconds(), (200 + 500) * 0.03125);
  EXPECT_DOUBLE_EQ(timing.recordsDone(), 200 + 600);
  EXPECT_EQ(timing.recordsTotal(), 1200u);
}

TEST(RunTiming, SlowLineAndTheBusEstimate) {
  EXPECT_FALSE(slowLine(12.5, 10));  // 25% slower: within
  EXPECT_TRUE(slowLine(12.6, 10));   // more than 25%
  EXPECT_FALSE(slowLine(3.0, 1.5));  // too short to judge
  EXPECT_FALSE(slowLine(0, 0));

  struct Case {
    double runLeft, elapsed, lastOk;
    size_t waiting;
    double left;
  };
  const std::vector<Case> cases = {
      {30, 10, -1, 0, 30},   // the last reader: its own time left
      {30, 10, -1, 2, 110},  // two more at this run's 40 s
      {30, 10, 60, 2, 150},  // two more at the last ok run's 60 s
      {-1, 20, 60, 1, 100},  // not flashing yet: the last ok run's length
      {-1, 70, 60, 1, 60},   // slower than the last: at least the waiting one's
      {-1, 5, -1, 2, -1},    // nothing to go by
      {-1, 0, -1, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(busSecondsLeft(c.runLeft, c.elapsed, c.lastOk, c.waiting), c.left)
        << c.runLeft << " " << c.elapsed << " " << c.lastOk << " " << c.waiting;
  // A reader that did not answer: what is left of the tool's wait for it, and no
  // measure of a run for the readers after it.
  EXPECT_DOUBLE_EQ(silentReaderSeconds("dostrel"), 14.5);
  EXPECT_DOUBLE_EQ(silentReaderSeconds("tarnwick"), 12);
  const std::vector<Case> silent = {
      {4.5, 10, -1, 0, 4.5},    // the last reader, 10 s into dostrel's 14.5
      {4.5, 10, 60, 2, 124.5},  // two more at the last ok run's 60 s
      {4.5, 10, -1, 2, -1},     // its 14.5 s are no run's length
      {0, 20, 60, 1, 60},
  };
  for (const Case& c : silent)
    EXPECT_DOUBLE_EQ(busSecondsLeft(c.runLeft, c.elapsed, c.lastOk, c.waiting, true), c.left)
        << c.runLeft << " " << c.elapsed << " " << c.lastOk << " " << c.waiting;

  EXPECT_EQ(runEstimateText(65, 0, 65), ", 1:05 left");
  EXPECT_EQ(runEstimateText(65, 2, 250), ", 1:05 left; 2 waiting, bus 4:10 left");
  EXPECT_EQ(runEstimateText(-1, 1, -1), "; 1 waiting, bus time not known yet");
  EXPECT_EQ(jobEstimateText(2, 6, 3723), "Job: 2 of 6 runs ended, 1:02:03 left");
  EXPECT_EQ(jobEstimateText(0, 1, -1), "Job: 0 of 1 run ended, time left not known yet");
  EXPECT_EQ(jobEstimateText(4, 4, 0), "Job: 4 of 4 runs ended");
}

TEST(RunReport, SummaryNamesBusReadersAndHintsASlowLine) {
  RunRecord fast, slow, none;
  fast.port = slow.port = "COM3";
  fast.address = "31";
  slow.address = "32";
  fast.flashSeconds = 10.5;
  fast.floorSeconds = 10;
  slow.flashSeconds = 16;
  slow.floorSeconds = 10;
  none.port = "COM4";
  none.code = 2;
  std::string text = summaryText({fast, slow, none}, 30);
  EXPECT_NE(text.find("COM3@31  "), std::string::npos) << text;
  EXPECT_NE(text.find("Flashing / line floor"), std::string::npos) << text;
  EXPECT_NE(text.find("10.5 s / 10.0 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("16.0 s / 10.0 s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nCOM3@32: flashing took 60% longer than the line allows"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("COM3@31: flashing took"), std::string::npos) << text;
  EXPECT_NE(text.find("latency timer (16 ms on common\nadapters)"), std::string::npos) << text;
  EXPECT_NE(text.find("see readerflash --list"), std::string::npos) << text;

  // No flashing to judge: no column, no hint.
  std::string plain = summaryText({none}, 3);
  EXPECT_EQ(plain.find("Flashing"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("latency"), std::string::npos) << plain;
}

}  // namespace
