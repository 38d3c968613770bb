// The simulator's own mechanics: framing of arbitrarily chunked input, the
// 9600-baud schedule, and its bootloader over a real pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "line_time.h"
#include "reader_sim.h"
#include "request_parser.h"
#include "support/bytes.h"

namespace {

// A ParsedFrame without its times, which the chunking tests do not compare.
struct ParsedSummary {
  Bytes bytes;
  bool garbage;
  bool valid;
};

// Feeds input in the given chunk sizes (the rest in one chunk), draining the
// parser after each chunk as the reader does.
std::vector<ParsedSummary> parseChunked(const Bytes& input, const std::vector<size_t>& chunks) {
  RequestParser parser;
  std::vector<ParsedSummary> out;
  size_t pos = 0;
  size_t chunk = 0;
  while (pos < input.size()) {
    const size_t n = chunk < chunks.size() ? chunks[chunk++] : input.size() - pos;
    // The second bound lets the chunk sizes add up to more than the input.
    for (size_t i = 0; i < n && pos < input.size(); ++i, ++pos) {
      // The position serves as both clocks; any rising value would do here.
      parser.push(input[pos], static_cast<int64_t>(pos), static_cast<int64_t>(pos));
    }
    ParsedFrame frame;
    while (parser.next(frame)) out.push_back({frame.bytes, frame.garbage, frame.valid});
  }
  return out;
}

// The closing byte is the complement of the XOR of the others: 0x31 ^ 0x02 ^ 0x0C is 0x3F, which
// gives 0xC0.
const Bytes PROBE = {0x31, 0x02, 0x0C, 0xC0};
// The third byte counts what lies between it and the checksum, here just the command 0x82. The XOR
// of the first four bytes is 0xB9, so the frame closes with 0x46.
const Bytes HOLD = {0x31, 0x0B, 0x01, 0x82, 0x46};
// Ends in the fixed byte 0xE5 and not in a checksum.
const Bytes BOOT_REQUEST = {0x31, 0x0A, 0xE5};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(RequestParser, FramesDoNotDependOnChunking) {
  const Bytes stream = concat({BOOT_REQUEST, PROBE, HOLD});
  // The stream is 3 + 4 + 5 = 12 bytes. The cuts fall inside frames: {2, 3, 4, 3} splits the first
  // one after two bytes, and {11, 1} holds back only the last checksum byte.
  const std::vector<std::vector<size_t>> chunkings = {
      {}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {2, 3, 4, 3}, {5, 7}, {11, 1}};
  for (const auto& chunks : chunkings) {
    const auto frames = parseChunked(stream, chunks);
    // Fatal, because the checks below index the result.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, BOOT_REQUEST);
    EXPECT_EQ(frames[1].bytes, PROBE);
    EXPECT_EQ(frames[2].bytes, HOLD);
    for (const auto& f : frames) EXPECT_TRUE(f.valid && !f.garbage);
  }
}

TEST(RequestParser, SkipsNoiseAndConsumesBadFramesWhole) {
  Bytes badHold = HOLD;
  badHold.back() ^= 0x01;
  // The last frame has 0x00 where a bootloader request needs 0xE5, so both kinds of bad frame are
  // covered.
  const Bytes stream = concat({{0x00, 0x55}, badHold, PROBE, {0x31, 0x0A, 0x00}});
  // Eight single bytes cover the noise (2), the bad frame (5) and the first byte of the probe; the
  // rest then comes in one chunk.
  for (const auto& chunks : std::vector<std::vector<size_t>>{{}, {1, 1, 1, 1, 1, 1, 1, 1}}) {
    const auto frames = parseChunked(stream, chunks);
    // Byte-wise input may report the noise in pieces; together they are 00 55.
    Bytes noise;
    size_t i = 0;
    for (; i < frames.size() && frames[i].garbage; ++i) {
      noise.insert(noise.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    }
    EXPECT_EQ(noise, (Bytes{0x00, 0x55}));
    // A parser that looked for a new start inside the bad frame would report more pieces here, or
    // lose the probe behind it.
    ASSERT_EQ(frames.size() - i, 3u);
    EXPECT_EQ(frames[i].bytes, badHold);
    EXPECT_FALSE(frames[i].valid);
    EXPECT_EQ(frames[i + 1].bytes, PROBE);
    EXPECT_TRUE(frames[i + 1].valid);
    EXPECT_EQ(frames[i + 2].bytes, (Bytes{0x31, 0x0A, 0x00}));
    EXPECT_FALSE(frames[i + 2].valid);
  }
}

TEST(RequestParser, WaitsForEveryAnnouncedByte) {
  // The length byte 0x08 covers the command, the count 0x04, the two address bytes and four data
  // bytes.
  const Bytes write = withChecksum({0x31, 0x0B, 0x08, 0x89, 0x04, 0x20, 0x00, 1, 2, 3, 4});
  RequestParser parser;
  ParsedFrame frame;
  for (size_t i = 0; i + 1 < write.size(); ++i) {
    // Read time and line time get separate ranges, so the checks on firstNs and lastNs below show
    // which clock each was taken from.
    parser.push(write[i], 10 + static_cast<int64_t>(i), 20 + static_cast<int64_t>(i));
    EXPECT_FALSE(parser.next(frame)) << "complete after " << i + 1 << " bytes";
  }
  parser.push(write.back(), 100, 200);
  ASSERT_TRUE(parser.next(frame));
  EXPECT_EQ(frame.bytes, write);
  EXPECT_TRUE(frame.valid);
  EXPECT_EQ(frame.firstNs, 10);  // read time of the first byte
  EXPECT_EQ(frame.lastNs, 200);  // line time of the last byte
  // Nothing of the frame is left behind to be mistaken for the start of the next one.
  EXPECT_EQ(parser.pending(), 0u);
}

TEST(LineTime, ScheduleIsExactAndDriftFree) {
  EXPECT_EQ(lineTimeNs(0), 0);
  // A byte takes 1/960 s, or 1041666.67 ns, and the result is rounded down. Three bytes make
  // exactly 3.125 ms, so the thirds must not be lost on the way.
  EXPECT_EQ(lineTimeNs(1), 1041666);
  EXPECT_EQ(lineTimeNs(2), 2083333);
  EXPECT_EQ(lineTimeNs(3), 3125000);
  // 960 bytes of 10 bits fill one second at 9600 baud. The year of bytes checked next is about
  // 3.0e10; multiplied by NS_PER_S as a whole it would not fit in 64 bits, so that check also
  // catches an overflow.
  EXPECT_EQ(lineTimeNs(960), NS_PER_S);
  // A full image's worth of bytes and far beyond: still exact whole seconds.
  EXPECT_EQ(lineTimeNs(960ull * 3600 * 24 * 365), NS_PER_S * 3600 * 24 * 365);
  for (uint64_t k = 0; k < 2000; ++k) {
    const int64_t step = lineTimeNs(k + 1) - lineTimeNs(k);
    // The steps run 1041666, 1041667, 1041667 and repeat. Any other step would mean that the
    // schedule jumps or drifts.
    ASSERT_TRUE(step == 1041666 || step == 1041667) << k;
  }
}

// clock_nanosleep rejects a tv_nsec outside 0..999999999, so whole seconds have to be carried
// over: 5 s + 1999999999 ns becomes 6 s and 999999999 ns.
TEST(LineTime, TimespecKeepsNanosecondsInRange) {
  const struct {
    int64_t ns;
    time_t sec;
    long nsec;
  } cases[] = {{0, 0, 0},
               {999999999, 0, 999999999},
               {1000000000, 1, 0},
               {5 * NS_PER_S + 1999999999, 6, 999999999},
               {123456 * NS_PER_S + lineTimeNs(1), 123456, 1041666}};
  for (const auto& c : cases) {
    const timespec ts = toTimespec(c.ns);
    EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
  }
}

// The program's side of the line.
class Line {
 public:
  explicit Line(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    // In canonical mode read() would hold bytes back until a line end; raw mode hands them over as
    // they come.
    termios tio{};
    if (fd_ >= 0 && tcgetattr(fd_, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // A failed ASSERT leaves only this function; the calling test goes on. A short write counts as a
  // failure too.
  void send(const Bytes& bytes) {
    ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Reads until count bytes came or timeoutMs passed with nothing more.
  Bytes receive(size_t count, int timeoutMs) {
    Bytes got;
    while (got.size() < count) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout starts anew for each piece, so the total wait can be longer than timeoutMs. On
      // a timeout or a hang-up the caller gets what has come so far.
      if (poll(&p, 1, timeoutMs) <= 0) break;
      uint8_t buffer[256];
      // Reads no more than was asked for, so surplus bytes stay queued and a following receive()
      // can find them.
      const ssize_t n = read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }

 private:
  int fd_;
};

// The length byte covers command, status and data. Without data the reply is 6 bytes long with
// length 2; with 16 data bytes it is 22 long with length 18.
Bytes fbReply(uint8_t command, uint8_t status, const Bytes& data = {}) {
  Bytes reply{0xFE, 0xFB, static_cast<uint8_t>(data.size() + 2), command, status};
  reply.insert(reply.end(), data.begin(), data.end());
  return withChecksum(reply);
}

TEST(ReaderSimPty, BootloaderOverSplitWritesAndFlashOnlyClearsBits) {
  ReaderSimConfig config;
  // Only the first erase is affected: times is 1 and after stays 0.
  config.statusFault = {CMD_SIM_ERASE, 1};
  config.faultStatus = 0x80;
  ReaderSim sim(config);
  ASSERT_TRUE(sim.ok()) << sim.error();
  // Values with both set and cleared bits, so that the write below shows whether it ANDs or
  // overwrites.
  sim.setFlash(0x2000, {0x0F, 0xF0});
  ASSERT_TRUE(sim.start());
  Line line(sim.slavePath());
  ASSERT_TRUE(line.ok());

  line.send(PROBE);  // the application does not answer probes
  // Makes sure that the probe was handled while the application still ran, before the bootloader
  // request goes out.
  ASSERT_TRUE(sim.waitForRequests(1, 2000));
  EXPECT_TRUE(line.receive(1, 50).empty());

  line.send({0x31, 0x0A});  // bootloader request in two pieces
  line.send({0xE5});
  line.send({0x31, 0x02});
  line.send({0x0C, 0xC0});
  EXPECT_EQ(line.receive(3, 2000), (Bytes{0xFE, 0x0C, 0x0D}));
  line.send(HOLD);
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_ENTER_BOOT, 0));

  line.send(withChecksum({0x31, 0x0B, 0x06, 0x89, 0x02, 0x20, 0x00, 0x3C, 0x3C}));
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_WRITE_FLASH, 0));
  // The reply has arrived, so the write is done and a copy taken while the thread runs already
  // shows it.
  const Bytes programmed = sim.flash();
  EXPECT_EQ(programmed[0x2000], 0x0C);  // 0x0F & 0x3C
  EXPECT_EQ(programmed[0x2001], 0x30);  // 0xF0 & 0x3C
  // The erase answers with the faulted status but still erases.
  line.send(withChecksum({0x31, 0x0B, 0x02, 0x86, 0x00}));
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_ERASE, 0x80));
  // Writes next to the earlier bytes on flash that is erased by now, so 0x3C is stored unchanged.
  line.send(withChecksum({0x31, 0x0B, 0x06, 0x89, 0x02, 0x20, 0x02, 0x3C, 0x3C}));
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_WRITE_FLASH, 0));
  // Asks for 0x10 bytes from address 0x0000, which makes a reply of 6 + 16 = 22 bytes.
  line.send(withChecksum({0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, 0x00}));
  EXPECT_EQ(line.receive(22, 2000).size(), 22u);
  sim.stop();

  const Bytes flash = sim.flash();
  // 0xFF shows that the erase took place although its status said 0x80.
  EXPECT_EQ(flash[0x2000], 0xFF);
  EXPECT_EQ(flash[0x2002], 0x3C);
  const ReaderSimStats stats = sim.stats();
  // Both bytes of the first write fell on programmed flash; the second write went to erased flash
  // and adds nothing.
  EXPECT_EQ(stats.writesOverUnerased, 2u);
  EXPECT_EQ(stats.flashWrites, 2u);
  // Two probes, the bootloader request, the hold, two flash writes, the erase and the read;
  // sending a request in pieces does not raise the count.
  EXPECT_EQ(stats.requests, 8u);
  EXPECT_EQ(sim.mode(), SimMode::Held);
  const auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0].status, FrameStatus::Ignored);
  EXPECT_EQ(frames[1].bytes, BOOT_REQUEST);
  EXPECT_TRUE(frames[1].reply.empty());
  EXPECT_EQ(frames[2].reply, (Bytes{0xFE, 0x0C, 0x0D}));
  EXPECT_GE(frames[2].replyDoneUs, frames[2].lastByteUs);
}

// block runs from 0 to 15, so the start address, at most 240, fits in the low address byte.
Bytes readBlock(uint8_t block) {
  return withChecksum({0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, static_cast<uint8_t>(block * 16)});
}

Bytes writeBlock(uint8_t block) {
  Bytes frame{0x31, 0x0B, 0x14, 0x88, 0x10, 0x00, static_cast<uint8_t>(block * 16)};
  // Seven bytes of header and 16 data bytes that each hold the block number, so a read shows which
  // write they came from. The length 0x14 is 20: command, count, two address bytes and the data.
  frame.resize(23, block);
  return withChecksum(frame);
}

// Programs a single 0x00, which can be repeated at one address because it only clears bits.
Bytes writeFlash(uint16_t address) {
  return withChecksum({0x31, 0x0B, 0x05, 0x89, 0x01, static_cast<uint8_t>(address >> 8),
                       static_cast<uint8_t>(address), 0x00});
}

// Each case gets a fresh simulator, sends the bootloader request and then plays its exchanges in
// order, so the counts in a fault start at zero for every case.
TEST(ReaderSimPty, FaultsShapeTheExchanges) {
  struct Exchange {
    Bytes request;
    Bytes reply;  // empty: no answer expected
  };
  const Bytes okWrite = fbReply(CMD_SIM_WRITE_FLASH, 0);
  const Bytes refusedWrite = fbReply(CMD_SIM_WRITE_FLASH, SIM_STATUS_REFUSED);
  const Bytes holdReply = fbReply(CMD_SIM_ENTER_BOOT, 0);
  Bytes badHoldReply = holdReply;
  // The same bit flip that the badChecksum fault applies to a reply's last byte.
  badHoldReply.back() ^= 0x01;
  // Ten filler bytes with command and status make the length byte 12, one less than the default of
  // 13.
  Bytes fbProbe = fbReply(CMD_SIM_PROBE, 0, Bytes(10, 0x00));
  const struct {
    const char* name;
    std::function<void(ReaderSimConfig&)> setup;
    std::vector<Exchange> exchanges;
  } cases[] = {
      {"bad probe checksum once",
       [](ReaderSimConfig& c) {
         // With times at 1 the first probe gets the altered byte and the second is answered
         // normally.
         c.badChecksum = {CMD_SIM_PROBE, 1};
       },
       {{PROBE, {0xFE, 0x0C, 0x0C}}, {PROBE, {0xFE, 0x0C, 0x0D}}}},
      {"probe as 0xFB reply of length 12",
       [](ReaderSimConfig& c) {
         c.probeFb = true;
         c.probeFbLength = 12;
       },
       {{PROBE, fbProbe}}},
      {"silent probes, then held: probes unanswered",
       [](ReaderSimConfig& c) { c.silentProbes = 2; },
       {{PROBE, {}}, {PROBE, {}}, {PROBE, {0xFE, 0x0C, 0x0D}}, {HOLD, holdReply}, {PROBE, {}}}},
      {"stray bytes before the hold reply",
       [](ReaderSimConfig& c) {
         // times 0 means every hold from the first one on; the default strayData supplies 0x00
         // 0x31.
         c.strayBytes = {CMD_SIM_ENTER_BOOT, 0};
       },
       {{HOLD, concat({{0x00, 0x31}, holdReply})}}},
      {"first hold lost",
       [](ReaderSimConfig& c) {
         // The lost request gets no reply and is not carried out, so the host has to repeat the
         // hold.
         c.noReply = {CMD_SIM_ENTER_BOOT, 1};
       },
       {{HOLD, {}}, {HOLD, holdReply}}},
      {"system area block 5 refused",
       [](ReaderSimConfig& c) { c.refuseSysareaBlock = 5; },
       {{writeBlock(4), fbReply(CMD_SIM_WRITE_SYSAREA, 0)},
        {writeBlock(5), fbReply(CMD_SIM_WRITE_SYSAREA, SIM_STATUS_REFUSED)},
        {readBlock(4), fbReply(CMD_SIM_READ_SYSAREA, 0, Bytes(16, 4))},
        {readBlock(5), fbReply(CMD_SIM_READ_SYSAREA, 0, Bytes(16, 0xFF))}}},
      {"second and third flash write refused, and every one at 0x3000",
       [](ReaderSimConfig& c) {
         // Writes are numbered from 1. Numbers 2 and 3 are refused by count, number 4 passes, and
         // number 5 is refused for its address. Number 6 is one byte below osRegion and gets the
         // parameter error instead.
         c.refuseFlashWriteFirst = 2;
         c.refuseFlashWriteCount = 2;
         c.refuseFlashAddress = 0x3000;
       },
       {{writeFlash(0x2000), okWrite},
        {writeFlash(0x2000), refusedWrite},
        {writeFlash(0x2000), refusedWrite},
        {writeFlash(0x2000), okWrite},
        {writeFlash(0x3000), refusedWrite},
        {writeFlash(0x1FFF), fbReply(CMD_SIM_WRITE_FLASH, SIM_STATUS_BAD_PARAMETER)}}},
      {"chosen status for every command, unknown command status",
       [](ReaderSimConfig& c) {
         // The faulted status also replaces the one for an unknown command, so 0x55 is answered
         // with 0x80 and not 0x7E.
         c.statusFault = {SIM_ANY_COMMAND, 0};
         c.faultStatus = 0x80;
         c.unknownCommandStatus = 0x7E;
       },
       {{HOLD, fbReply(CMD_SIM_ENTER_BOOT, 0x80)},
        {withChecksum({0x31, 0x0B, 0x01, 0x55}), fbReply(0x55, 0x80)}}},
      {"bad checksum on the second hold only",
       [](ReaderSimConfig& c) {
         // after 1 and times 1: the first hold passes, the second is hit and the third passes
         // again.
         c.badChecksum = {CMD_SIM_ENTER_BOOT, 1, 1};
       },
       {{HOLD, holdReply}, {HOLD, badHoldReply}, {HOLD, holdReply}}},
      {"system area read without its data, once",
       [](ReaderSimConfig& c) {
         // The first reply ends after its status; the second carries the 16 bytes, which are 0xFF
         // in a fresh system area at this block.
         c.shortReply = {CMD_SIM_READ_SYSAREA, 1};
       },
       {{readBlock(2), fbReply(CMD_SIM_READ_SYSAREA, 0)},
        {readBlock(2), fbReply(CMD_SIM_READ_SYSAREA, 0, Bytes(16, 0xFF))}}},
      {"unknown command",
       [](ReaderSimConfig& c) { c.unknownCommandStatus = 0x7E; },
       {{withChecksum({0x31, 0x0B, 0x01, 0x55}), fbReply(0x55, 0x7E)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderSimConfig config;
    c.setup(config);
    ReaderSim sim(config);
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    ASSERT_TRUE(line.ok());
    line.send(BOOT_REQUEST);
    // The bootloader request has been counted already.
    uint32_t sent = 1;
    for (const Exchange& e : c.exchanges) {
      line.send(e.request);
      // Waits until the request has been handled, so that silence measured afterwards is the
      // reader's answer and not a late start of its thread.
      ASSERT_TRUE(sim.waitForRequests(++sent, 2000));
      if (!e.reply.empty()) {
        EXPECT_EQ(line.receive(e.reply.size(), 500), e.reply);
      }
      // An expected silence is watched for 60 ms; after a complete reply 20 ms are enough to catch
      // surplus bytes.
      EXPECT_TRUE(line.receive(1, e.reply.empty() ? 60 : 20).empty()) << "extra bytes";
    }
  }
}

TEST(ReaderSimPty, TimedFaultsVanishAndNoise) {
  {
    ReaderSimConfig config;
    config.lateReply = {CMD_SIM_ENTER_BOOT, 1};
    config.lateReplyMs = 150;
    ReaderSim sim(config);
    // Starts the bootloader directly, so the hold is answered without a bootloader request before
    // it.
    sim.powerCycle();
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    // Taken before the send, so the measured time cannot come out shorter than the reader's delay.
    const int64_t sentNs = monotonicNs();
    line.send(HOLD);
    EXPECT_TRUE(line.receive(1, 100).empty());
    EXPECT_EQ(line.receive(6, 500), fbReply(CMD_SIM_ENTER_BOOT, 0));
    EXPECT_GE(monotonicNs() - sentNs, 150 * NS_PER_MS);
  }
  {
    ReaderSimConfig config;
    config.silentAfterBootMs = 200;
    ReaderSim sim(config);
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    line.send(BOOT_REQUEST);
    line.send(PROBE);
    EXPECT_TRUE(line.receive(1, 100).empty());
    // The first receive() has used up about 100 ms; with these 150 ms the second probe falls about
    // 250 ms after the bootloader request, past the 200 ms of silence.
    usleep(150 * 1000);
    line.send(PROBE);
    EXPECT_EQ(line.receive(3, 500), (Bytes{0xFE, 0x0C, 0x0D}));
  }
  {
    ReaderSimConfig config;
    config.vanishAfterRequest = 2;
    ReaderSim sim(config);
    sim.powerCycle();
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    line.send(PROBE);
    EXPECT_EQ(line.receive(3, 500).size(), 3u);
    line.send(HOLD);
    // The count rises and the pty closes under one hold of the mutex, so vanished() is already
    // true when this returns.
    ASSERT_TRUE(sim.waitUntil([](const ReaderSimStats& s) { return s.requests >= 2; }, 2000));
    EXPECT_TRUE(sim.vanished());
    EXPECT_TRUE(line.receive(1, 200).empty());  // hang-up: nothing more, ever
    EXPECT_TRUE(sim.frames().back().reply.empty());
  }
  {
    ReaderSimConfig config;
    config.noiseAfterRequest = 1;
    ReaderSim sim(config);
    sim.powerCycle();
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    line.send(PROBE);
    // More than one 512-byte block of noise, so the check also covers the point where the pattern
    // repeats.
    const Bytes noise = line.receive(3000, 500);
    EXPECT_EQ(noise.size(), 3000u);
    for (uint8_t b : noise) ASSERT_NE(b, SIM_REPLY_HEAD);
  }
}

TEST(ReaderSimPty, PacedLineTakesItsByteTimes) {
  ReaderSimConfig config;
  config.paced = true;
  ReaderSim sim(config);
  ASSERT_TRUE(sim.ok()) << sim.error();
  sim.powerCycle();
  ASSERT_TRUE(sim.start());
  Line line(sim.slavePath());
  ASSERT_TRUE(line.ok());

  // 24-byte request, 6-byte reply: at least 30 byte times in all.
  Bytes request{0x31, 0x0B, 0x14, 0x88, 0x10, 0x00, 0x20};
  // 23 bytes and the checksum make the 24 of the request.
  request.resize(23, 0xA5);
  request = withChecksum(request);
  const int64_t sentNs = monotonicNs();
  line.send(request);
  const Bytes reply = line.receive(6, 2000);
  const int64_t elapsedNs = monotonicNs() - sentNs;
  EXPECT_EQ(reply, fbReply(CMD_SIM_WRITE_SYSAREA, 0));
  // 30 byte times are 31.25 ms. The lower limit is strict because a paced line cannot be faster;
  // the upper one leaves 50 ms for a busy machine.
  EXPECT_GE(elapsedNs, lineTimeNs(24 + 6));
  EXPECT_LT(elapsedNs, lineTimeNs(24 + 6) + 50 * NS_PER_MS);
  sim.stop();

  const auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 1u);
  // One write lands at once; its last byte counts 24 byte times after it.
  const int64_t lineUs = frames[0].lastByteUs - frames[0].firstByteUs;
  // 24 byte times are 25000 us. One is taken off because both times were cut to whole microseconds
  // separately.
  EXPECT_GE(lineUs, lineTimeNs(24) / NS_PER_US - 1);
  EXPECT_LT(lineUs, lineTimeNs(24) / NS_PER_US + 1000);
  // The reply's six bytes take 6250 us after the request's last byte has arrived.
  EXPECT_GE(frames[0].replyDoneUs - frames[0].lastByteUs, lineTimeNs(6) / NS_PER_US - 1);
  EXPECT_EQ(sim.stats().bytesSent, 6u);
  EXPECT_EQ(sim.stats().bytesReceived, 24u);
}

// The bootloader's behaviour on its own: requests in, answers out, on a clock
// the test gives.
TEST(SimBootloader, AnswersFaultsAndSilenceOnTheGivenClock) {
  ReaderSimConfig config;
  // The request at 10 ms starts the silence, which lasts until 110 ms: the probe at 60 is ignored
  // and the one at 111 is answered.
  config.silentAfterBootMs = 100;
  config.lateReply = {CMD_SIM_ENTER_BOOT};
  config.lateReplyMs = 30;
  config.statusFault = {CMD_SIM_ERASE, 1, 1};  // only the second erase
  config.faultStatus = 0x80;
  // times is 1, so only the first system area read is preceded by the default stray bytes.
  config.strayBytes = {CMD_SIM_READ_SYSAREA, 1};
  SimBootloader reader(config);
  const Bytes erase = withChecksum({0x31, 0x0B, 0x02, 0x86, 0x01});
  const Bytes restart = withChecksum({0x31, 0x0B, 0x01, 0x01});
  const Bytes write = withChecksum({0x31, 0x0B, 0x05, 0x89, 0x01, 0x80, 0x00, 0x5A});
  // The expected answer to that read: the stray bytes, then the normal reply with the first 16
  // bytes as they were before any request.
  Bytes record = {0x00, 0x31};
  const Bytes firstBlock =
      fbReply(CMD_SIM_READ_SYSAREA, 0,
              Bytes(reader.systemArea().begin(), reader.systemArea().begin() + 16));
  record.insert(record.end(), firstBlock.begin(), firstBlock.end());
  constexpr int64_t MS = NS_PER_MS;

  // One request and all that must follow from it. The steps share one bootloader, so their order
  // matters: the erase counts and the mode carry over from one to the next.
  struct Step {
    const char* what;
    Bytes request;
    int64_t atMs;
    FrameStatus status;
    Bytes reply;  // empty: no answer
    int64_t delayMs;
    bool restart;
    SimMode modeAfter;
  };
  // clang-format off
  const Step steps[] = {
      // what                    request       at ms  status                 reply
      //   delay ms  restart  mode after
      {"probe in the application", PROBE,        0,   FrameStatus::Ignored, {},
       0,        false,   SimMode::Application},
      {"bootloader request",       BOOT_REQUEST, 10,  FrameStatus::Handled, {},
       0,        false,   SimMode::Bootloader},
      {"probe while deaf",         PROBE,        60,  FrameStatus::Ignored, {},
       0,        false,   SimMode::Bootloader},
      {"probe after the silence",  PROBE,        111, FrameStatus::Handled, {0xFE, 0x0C, 0x0D},
       0,        false,   SimMode::Bootloader},
      {"hold, answered late",      HOLD,         120, FrameStatus::Handled, fbReply(CMD_SIM_ENTER_BOOT, 0),
       30,       false,   SimMode::Held},
      {"probe while held",         PROBE,        130, FrameStatus::Ignored, {},
       0,        false,   SimMode::Held},
      {"first erase",              erase,        140, FrameStatus::Handled, fbReply(CMD_SIM_ERASE, 0),
       0,        false,   SimMode::Held},
      {"second erase, faulted",    erase,        150, FrameStatus::Handled, fbReply(CMD_SIM_ERASE, 0x80),
       0,        false,   SimMode::Held},
      {"third erase",              erase,        160, FrameStatus::Handled, fbReply(CMD_SIM_ERASE, 0),
       0,        false,   SimMode::Held},
      {"read after stray bytes",   readBlock(0), 170, FrameStatus::Handled, record,
       0,        false,   SimMode::Held},
      {"write flash",              write,        180, FrameStatus::Handled, fbReply(CMD_SIM_WRITE_FLASH, 0),
       0,        false,   SimMode::Held},
      {"restart",                  restart,      190, FrameStatus::Handled, fbReply(CMD_SIM_RESTART, 0),
       0,        true,    SimMode::Application},
  };
  // clang-format on
  for (const Step& step : steps) {
    // The bootloader does not wait by itself. It takes the request's time as an argument and
    // returns a delay, which is why 190 ms of behaviour can be tested without sleeping.
    const SimOutcome outcome = reader.handle(step.request, step.atMs * MS);
    EXPECT_EQ(outcome.status, step.status) << step.what;
    EXPECT_EQ(outcome.answered, !step.reply.empty()) << step.what;
    EXPECT_EQ(outcome.reply.bytes, step.reply) << step.what;
    EXPECT_EQ(outcome.reply.delayNs, step.delayMs * MS) << step.what;
    EXPECT_EQ(outcome.reply.restart, step.restart) << step.what;
    EXPECT_EQ(reader.mode(), step.modeAfter) << step.what;
  }
  // The erases with selector 0x01 cover appRegion, which begins at 0x8000, so the byte is stored
  // as sent.
  EXPECT_EQ(reader.flash()[0x8000], 0x5A);
  EXPECT_EQ(reader.flash()[0x8001], 0xFF);
  const SimCounters& counters = reader.counters();
  EXPECT_EQ(counters.bootloaderStarts, 1u);
  EXPECT_EQ(counters.erases, 3u);  // the faulted one too: carried out, status changed
  EXPECT_EQ(counters.flashWrites, 1u);
  EXPECT_EQ(counters.writesOverUnerased, 0u);

  // A power cycle starts the bootloader without the silence.
  reader.powerCycle();
  EXPECT_EQ(reader.handle(PROBE, 200 * MS).status, FrameStatus::Handled);
  // The counter runs on across a power cycle: one start came from the bootloader request, one from
  // powerCycle().
  EXPECT_EQ(reader.counters().bootloaderStarts, 2u);
}

}  // namespace

namespace {

// For address 0x31 this gives the same bytes as PROBE.
Bytes probeFor(uint8_t address) {
  return withChecksum({address, 0x02, 0x0C});
}

Bytes bootRequestFor(uint8_t address) {
  return {address, 0x0A, 0xE5};
}

// The flash address goes out high byte first: 0x2000 is sent as 0x20 0x00.
Bytes writeFlashFor(uint8_t address, uint16_t at, uint8_t value) {
  return withChecksum({address, 0x0B, 0x05, 0x89, 0x01, static_cast<uint8_t>(at >> 8),
                       static_cast<uint8_t>(at), value});
}

}  // namespace

// Three readers on one line: each answers only its own address and keeps its own
// memories and faults; an address that no reader has stays silent.
TEST(ReaderSimBus, EachReaderAnswersOnlyItsOwnAddress) {
  ReaderSimConfig first;  // 0x31
  ReaderSim sim(first);
  ASSERT_TRUE(sim.ok()) << sim.error();
  ReaderSimConfig second;
  second.address = 0x32;
  ReaderSimConfig third;
  third.address = 0x40;
  // times stays 0, so every flash write to this reader is answered with 0x80.
  third.statusFault = {CMD_SIM_WRITE_FLASH};
  third.faultStatus = 0x80;
  // Number 0 belongs to the reader made by the constructor, so added readers count from 1.
  EXPECT_EQ(sim.addReader(second), 1u);
  EXPECT_EQ(sim.addReader(third), 2u);
  EXPECT_EQ(sim.readerCount(), 3u);
  ASSERT_TRUE(sim.start());
  Line line(sim.slavePath());
  ASSERT_TRUE(line.ok());

  // No reader has 0x33; its two requests must stay unanswered.
  for (uint8_t address : {0x31, 0x32, 0x40, 0x33}) {
    line.send(bootRequestFor(address));
    line.send(probeFor(address));
    // receive() returns as soon as three bytes are there, so the long limit costs nothing when a
    // reader answers; for 0x33 the full 300 ms pass.
    const Bytes reply = line.receive(3, address == 0x33 ? 300 : 2000);
    if (address == 0x33)
      EXPECT_TRUE(reply.empty()) << "no reader at 33, yet an answer";
    else
      EXPECT_EQ(reply, (Bytes{0xFE, 0x0C, 0x0D})) << std::hex << int(address);
  }
  line.send(writeFlashFor(0x32, 0x2000, 0x5A));
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_WRITE_FLASH, 0));
  line.send(writeFlashFor(0x40, 0x2000, 0x5A));
  EXPECT_EQ(line.receive(6, 2000), fbReply(CMD_SIM_WRITE_FLASH, 0x80));
  line.send(writeFlashFor(0x33, 0x2000, 0x5A));
  EXPECT_TRUE(line.receive(1, 300).empty());
  sim.stop();

  // The other readers were written at this same address, so 0xFF here shows that the memories are
  // separate.
  EXPECT_EQ(sim.flash(0)[0x2000], 0xFF);
  EXPECT_EQ(sim.flash(1)[0x2000], 0x5A);
  EXPECT_EQ(sim.flash(2)[0x2000], 0x5A);  // carried out, answered with the faulted status
  EXPECT_EQ(sim.mode(0), SimMode::Bootloader);
  EXPECT_EQ(sim.mode(1), SimMode::Bootloader);
  EXPECT_EQ(sim.systemArea(1)[5], 0x32);  // each system area names its own reader
  EXPECT_EQ(sim.stats().requests, 8u);    // the two requests to 33 are for no reader

  const std::vector<SimFrame> frames = sim.frames();
  ASSERT_EQ(frames.size(), 11u);
  // The loop gives two frames for each of the four addresses, followed by the writes to 0x32, 0x40
  // and 0x33; -1 marks frames that belong to no reader.
  const std::vector<int> readers = {0, 0, 1, 1, 2, 2, -1, -1, 1, 2, -1};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].reader, readers[i]) << "frame " << i;
    if (readers[i] < 0) {
      EXPECT_EQ(frames[i].status, FrameStatus::OtherAddress);
      EXPECT_TRUE(frames[i].reply.empty());
    }
  }
}

// The reply hold delays every answer by its time, as a latency timer does.
TEST(ReaderSimBus, ReplyHoldDelaysEachAnswer) {
  // The run without a hold shows that the delay measured in the other one comes from the hold.
  for (uint32_t holdMs : {0u, 16u}) {
    ReaderSimConfig config;
    config.replyHoldMs = holdMs;
    ReaderSim sim(config);
    ASSERT_TRUE(sim.ok()) << sim.error();
    ASSERT_TRUE(sim.start());
    Line line(sim.slavePath());
    line.send(BOOT_REQUEST);
    for (int i = 0; i < 5; ++i) {
      line.send(PROBE);
      // Each reply is awaited before the next probe goes out, so no answer is delayed by an
      // earlier one in the queue.
      EXPECT_EQ(line.receive(3, 2000).size(), 3u);
    }
    sim.stop();
    int answered = 0;
    for (const SimFrame& frame : sim.frames()) {
      // Leaves out the bootloader request, which gets no reply.
      if (frame.replyDoneUs == 0) continue;
      ++answered;
      const int64_t waitedUs = frame.replyDoneUs - frame.lastByteUs;
      EXPECT_GE(waitedUs, int64_t(holdMs) * 1000) << "hold " << holdMs;
      // 8 ms of slack for scheduling: with a hold of 16 ms the wait must lie from 16000 to 23999
      // us.
      EXPECT_LT(waitedUs, int64_t(holdMs) * 1000 + 8000) << "hold " << holdMs;
    }
    // Guards against a loop that skipped every frame and so checked nothing.
    EXPECT_EQ(answered, 5);
  }
}
