// Readers on one bus, end to end on both builds: readerflash runs the readers on
// one port one after another while another port runs at the same time; an address
// that no reader has ends with "no bootloader" and the next address still runs; a
// slow line gets the summary's hint; on a terminal the board shows the time left.
#include <sys/ioctl.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "background_process.h"
#include "e2e/hexfiles.h"
#include "station_harness.h"
#include "support/pty.h"
#include "support/text.h"

namespace {

using namespace station_test;
using Clock = std::chrono::steady_clock;

class BusE2e : public StationTest {};

std::string lineWith(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.compare(0, start.size(), start) == 0) return l;
  return "";
}

// Port 1: a bus of readers 31, 32 and 40, asked for 31, 33 (no reader), 32 and 40.
// Port 2: one reader at 31, given as a bus of one.
TEST_P(BusE2e, ReadersOnOneBusOneAfterAnother) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 24; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i + 7)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  const Bytes image = flashImage(pieces);

  const std::vector<uint8_t> busAddresses = {0x31, 0x32, 0x40};
  ReaderSim bus(readerConfig(0x31));
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.addReader(readerConfig(0x32));
  bus.addReader(readerConfig(0x40));
  for (size_t r = 0; r < busAddresses.size(); ++r)
    bus.setSystemArea(0, systemAreaWithSerial(70001 + static_cast<uint32_t>(r)), r);
  ReaderSim single(readerConfig(0x31));
  single.setSystemArea(0, systemAreaWithSerial(70009));
  ASSERT_TRUE(bus.start() && single.start());
  ports_[0]->connect(bus.slavePath());
  ports_[1]->connect(single.slavePath());

  const std::string busName = ports_[0]->name(), otherName = ports_[1]->name();
  ProcessResult station = runStation(
      build(), {"--log", path("log.csv"), "--transcripts", path("runs"), busName + "@31,33,32,40",
                otherName + "@31", "--", "/v", "/kob:" + path("app.hex")});
  bus.stop();
  single.stop();
  std::string out = build() == Build::Windows ? plainLineEnds(station.out) : station.out;
  SCOPED_TRACE(out);
  EXPECT_EQ(station.exitCode, 1);
  EXPECT_EQ(station.err, "");

  // Every reader on the bus and the one beside it holds the file.
  for (size_t r = 0; r < busAddresses.size(); ++r)
    EXPECT_EQ(firstDifference(bus.flash(r), image), "")
        << "reader " << std::hex << int(busAddresses[r]);
  EXPECT_EQ(firstDifference(single.flash(), image), "");

  // One run at a time on the bus, in the order given: each address's requests
  // from its first to its last hold no request for another address.
  std::vector<uint8_t> order;
  std::map<uint8_t, std::pair<size_t, size_t>> span;
  const std::vector<SimFrame> frames = bus.frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].status == FrameStatus::Garbage || frames[i].status == FrameStatus::BadChecksum)
      continue;
    uint8_t address = frames[i].bytes[0];
    if (!span.count(address)) {
      order.push_back(address);
      span[address] = {i, i};
    }
    span[address].second = i;
  }
  EXPECT_EQ(order, (std::vector<uint8_t>{0x31, 0x33, 0x32, 0x40}));
  for (const auto& a : span) {
    for (const auto& b : span) {
      if (a.first == b.first) continue;
      EXPECT_FALSE(b.second.first > a.second.first && b.second.first < a.second.second)
          << std::hex << int(b.first) << " during the run of " << int(a.first);
    }
  }
  // The missing address got requests and no answer.
  for (const SimFrame& f : frames)
    if (!f.bytes.empty() && f.bytes[0] == 0x33) {
      EXPECT_TRUE(f.reply.empty());
    }

  std::vector<std::string> lines = splitLines(out);
  EXPECT_EQ(lines[0],
            "readerflash 1.3: dostrel /v /kob:" + path("app.hex") + " on 5 readers on 2 ports");
  std::string summary = out.substr(out.find("\nPort "));
  std::vector<std::string> rows = splitLines(summary);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {busName + "@31", "70001 +ok"},
      {busName + "@33", " +no bootloader \\(exit 2\\): .*"},
      {busName + "@32", "70002 +ok"},
      {busName + "@40", "70003 +ok"},
      {otherName + "@31", "70009 +ok"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_GT(rows.size(), 3 + i);
    EXPECT_TRUE(std::regex_match(rows[3 + i], std::regex(regexEscaped(expected[i].first) + "  " +
                                                         expected[i].second + " +\\d+\\.\\d s")))
        << rows[3 + i];
  }
  EXPECT_NE(out.find("5 runs: 4 ok, 1 failed;"), std::string::npos);

  // The log: a row per reader, the port in its column and the address at the end.
  std::vector<std::string> log = splitLines(readFile(dir_ + "/log.csv"));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(csvFields(log[0].substr(0, log[0].size() - 1))[15], "address");
  // A row per run as it ended: found by port and address.
  std::map<std::string, std::vector<std::string>> byReader;
  for (size_t k = 1; k < log.size(); ++k) {
    std::vector<std::string> f = csvFields(log[k].substr(0, log[k].size() - 1));
    ASSERT_EQ(f.size(), 18u) << log[k];
    byReader[f[1] + "@" + f[15]] = f;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(byReader.count(expected[i].first), 1u) << expected[i].first;
    const std::vector<std::string>& f = byReader[expected[i].first];
    EXPECT_EQ(f[1], i < 4 ? busName : otherName);
    EXPECT_EQ(f[3], "/v /kob:" + path("app.hex"));
    EXPECT_EQ(f[4], i == 1 ? "2" : "0");
  }

  // A transcript per reader in the job's folder, with its address in the header and
  // its own connection line.
  std::vector<std::string> jobs = directoryEntries(dir_ + "/runs");
  ASSERT_EQ(jobs.size(), 1u);
  for (size_t i = 0; i < expected.size(); ++i) {
    const NamedPort& port = *ports_[i < 4 ? 0 : 1];
    std::string stem = port.transcriptName();
    stem.resize(stem.size() - 4);
    std::string address = expected[i].first.substr(expected[i].first.size() - 2);
    std::string transcript =
        plainLineEnds(readFile(dir_ + "/runs/" + jobs[0] + "/" + stem + "@" + address + ".txt"));
    EXPECT_NE(transcript.find("\naddress: " + address + "\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("Reader with address H" + address + " is connected"),
              std::string::npos)
        << stem << "@" << address;
  }
}

// A port that cannot be opened ends its bus's readers at once with its result.
TEST_P(BusE2e, PortThatCannotBeOpenedEndsItsBusAtOnce) {
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile({{APP_BEGIN, randomBytes(16, 1)}})));
  std::string missing = build() == Build::Windows ? "COM250" : dir_ + "/nothing-here";
  const auto began = Clock::now();
  ProcessResult station =
      runStation(build(), {missing + "@31,32,40", "--", "/v", "/kob:" + path("app.hex")});
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::string out = build() == Build::Windows ? plainLineEnds(station.out) : station.out;
  EXPECT_EQ(station.exitCode, 1) << out;
  EXPECT_LT(seconds, 8.0) << "the readers were tried one by one";
  std::vector<std::string> rows = splitLines(out.substr(out.find("\nPort ")));
  ASSERT_GE(rows.size(), 7u) << out;
  std::string first;
  for (int i = 0; i < 3; ++i) {
    std::string result = rows[3 + i].substr(missing.size() + 3);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(result, m,
                                 std::regex(" *(cannot connect to the port \\(exit 1\\).*?) +"
                                            "\\d+\\.\\d s")))
        << rows[3 + i];
    if (i == 0) first = m[1];
    EXPECT_EQ(m[1], first);
  }
}

// Two paced readers at once, one behind a simulated 16 ms latency timer: that
// run's flashing is far slower than the line's floor and gets the hint; the other
// does not.
TEST_P(BusE2e, SlowLineGetsTheHint) {
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 128; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir_ + "/app.hex", hexFile(pieces)));
  ReaderSimConfig held = readerConfig(READER), plain = readerConfig(READER);
  held.paced = plain.paced = true;
  held.replyHoldMs = 16;
  ReaderSim slow(held), fast(plain);
  slow.setSystemArea(0, systemAreaWithSerial(70001));
  fast.setSystemArea(0, systemAreaWithSerial(70002));
  ASSERT_TRUE(slow.start() && fast.start());
  ports_[0]->connect(slow.slavePath());
  ports_[1]->connect(fast.slavePath());
  ProcessResult station = runStation(
      build(), {ports_[0]->name(), ports_[1]->name(), "--", "/a:31", "/kob:" + path("app.hex")});
  slow.stop();
  fast.stop();
  std::string out = build() == Build::Windows ? plainLineEnds(station.out) : station.out;
  SCOPED_TRACE(out);
  EXPECT_EQ(station.exitCode, 0);
  std::vector<std::string> lines = splitLines(out.substr(out.find("\nPort ")));
  // 128 records: 4.0 s on the line (the first record is done before the first progress line).
  std::smatch m;
  std::string slowRow = lineWith(lines, ports_[0]->name() + " ");
  std::string fastRow = lineWith(lines, ports_[1]->name() + " ");
  ASSERT_TRUE(
      std::regex_search(slowRow, m, std::regex("ok +\\d+\\.\\d s +(\\d+\\.\\d) s / [34]\\.\\d s$")))
      << slowRow;
  EXPECT_GT(std::stod(m[1]), 4.0 * 1.4);
  ASSERT_TRUE(
      std::regex_search(fastRow, m, std::regex("ok +\\d+\\.\\d s +(\\d+\\.\\d) s / [34]\\.\\d s$")))
      << fastRow;
  EXPECT_LE(std::stod(m[1]), 4.0 * 1.25);
  EXPECT_NE(out.find("\n" + ports_[0]->name() + ": flashing took "), std::string::npos);
  EXPECT_EQ(out.find("\n" + ports_[1]->name() + ": flashing took "), std::string::npos);
  EXPECT_NE(out.find("USB-serial adapter's latency timer"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, BusE2e, ::testing::Values(Build::Native, Build::Windows),
                         [](const ::testing::TestParamInfo<Build>& info) {
                           return buildName(info.param);
                         });

// On a terminal (POSIX build), a paced run shows its time left by the time a
// quarter is done, and the estimate is near what it then took.
TEST(BusBoard, TimeLeftOnAPacedRun) {
  std::string dir = testDirectory("station-bus-time-left");
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 160; ++i) pieces.push_back({APP_BEGIN + 16 * i, randomBytes(16, i)});
  ASSERT_TRUE(writeFile(dir + "/app.hex", hexFile(pieces)));
  ReaderSimConfig config = readerConfig(READER);
  config.paced = true;
  ReaderSim sim(config);
  ReaderSimConfig second = config;
  second.address = 0x32;
  sim.addReader(second);
  ASSERT_TRUE(sim.start());
  Pty terminal;
  ASSERT_TRUE(terminal.ok());
  winsize size{};
  size.ws_col = 120;
  size.ws_row = 40;
  ASSERT_EQ(ioctl(terminal.master, TIOCSWINSZ, &size), 0);
  BackgroundProcess station({std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash",
                             sim.slavePath() + "@31,32", "--", "/kob:" + dir + "/app.hex"},
                            {"TERM=xterm"}, terminal.slavePath, dir + "/err.txt");
  ASSERT_TRUE(station.started());
  struct Seen {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Seen> seen;
  int exitCode = -1;
  for (int waited = 0; waited < 60000 && !station.waitExit(0, exitCode); waited += 50)
    seen.push_back({Clock::now(), terminal.receive(1 << 16, 50)});
  const Clock::time_point ended = Clock::now();
  sim.stop();
  ASSERT_EQ(exitCode, 0);
  std::string all;
  for (const Seen& s : seen) all += s.text;

  // The first reader's line once a quarter is done, with the bus's second waiting.
  const std::regex estimate(
      "@31 +\\d+:\\d\\d  flashing app\\.hex (\\d+)%, (\\d+):(\\d\\d) left; 1 waiting, bus "
      "(\\d+):(\\d\\d) left");
  const std::regex jobLine("Job: 0 of 2 runs ended, (\\d+):(\\d\\d) left");
  bool shown = false;
  for (const Seen& s : seen) {
    std::smatch m;
    if (!std::regex_search(s.text, m, estimate) || std::stoi(m[1]) < 25) continue;
    shown = true;
    double runLeft = std::stoi(m[2]) * 60 + std::stoi(m[3]);
    double busLeft = std::stoi(m[4]) * 60 + std::stoi(m[5]);
    double actual = std::chrono::duration<double>(ended - s.at).count();
    // The bus: this run's rest and a whole second run; the tool's own start and
    // bootloader entry are not in the estimate.
    EXPECT_NEAR(busLeft, actual, 0.25 * actual + 3) << s.text;
    EXPECT_LT(runLeft, busLeft);
    EXPECT_GT(runLeft, 0);
    std::smatch j;
    EXPECT_TRUE(std::regex_search(s.text, j, jobLine)) << s.text;
    break;
  }
  EXPECT_TRUE(shown) << all;
  EXPECT_NE(all.find("@32    0:00  waiting"), std::string::npos) << all;
}

}  // namespace
