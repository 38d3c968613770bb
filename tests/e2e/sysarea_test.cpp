// The system area verify (/v, /r) and write (/s:, /r) against the simulated
// reader: the report and messages exactly, the exit codes, the blocks that
// reached the reader and what its system area holds afterwards.
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/hexfiles.h"

namespace {

// The address the simulated reader is set up with, and the one the program is told to use. Each
// frame built below starts from it. It is separate from the address stored in the system area
// record.
constexpr uint8_t READER = 0x31;

// The verify report as the technician sees it.
std::string report(const std::string& label, const std::string& serial, const char* reader,
                   const char* host, int osCounter, int appCounter) {
  // The blanks and line breaks are part of what is compared, so a changed column in the program's
  // output fails the tests that use this text. Only the label before the second counter differs
  // between the two programs. The report ends with an empty line, and anything printed later
  // follows that.
  return "System Area is correct!\n"
         "  Serial number             : " +
         serial +
         "\n"
         "  Reader Address (hex)      : " +
         reader +
         "\n"
         "  Host Address (hex)        : " +
         host +
         "\n"
         "  OS flash erase counter    : " +
         std::to_string(osCounter) + "\n  " + label +
         " flash erase counter   : " + std::to_string(appCounter) + "\n\n";
}

// Bytes 0..30 as given, byte 31 the record checksum.
Bytes withRecordChecksum(Bytes record) {
  // Callers may give fewer than 31 bytes, since resize fills the rest with zeros. Bytes given at
  // index 31 or later are overwritten or cut off.
  record.resize(32);
  uint8_t sum = 0;
  for (size_t i = 0; i < 31; ++i) sum = static_cast<uint8_t>(sum + record[i]);
  // Makes all 32 bytes add up to 0 modulo 256. A sum of 0xE1 gives 0x1F. A sum of 0 gives 0x100,
  // which the cast turns into 0, so an all-zero record is valid.
  record[31] = static_cast<uint8_t>(0x100 - sum);
  return record;
}

// The record a system area write stores, with the device code pinned by hand.
Bytes provisionedRecord(uint32_t serial, uint8_t address, uint32_t deviceCode) {
  // Picks byte i of v, lowest byte first: 300 is 0x0000012C, so bytes 0 to 3 are 2C 01 00 00.
  auto le = [](uint32_t v, int i) { return static_cast<uint8_t>((v >> (8 * i)) & 0xFF); };
  return withRecordChecksum({le(serial, 0),
                             le(serial, 1),
                             le(serial, 2),
                             le(serial, 3),
                             0x01,
                             address,
                             0xFE,
                             0xE2,
                             0x04,
                             0x3A,
                             0x0C,
                             0x00,
                             0x00,
                             0x01,
                             0x00,
                             0x01,
                             0x00,
                             0x01,
                             0x00,
                             0x00,
                             0x03,
                             le(deviceCode, 0),
                             le(deviceCode, 1),
                             le(deviceCode, 2),
                             le(deviceCode, 3),
                             0x00,
                             0x0B,
                             0x00,
                             0x00,
                             0x00,
                             0x00});
}

// The last parameter is the offset of the block in bytes. Block 1 starts at 16 and block 15 at
// 240, the highest that fits in the byte. Block 16 would wrap round to 0.
std::string readBlockRequest(uint8_t block) {
  return hexText(bootFrame(READER, CMD_SIM_READ_SYSAREA, {0x10, 0x00, uint8_t(block * 16)}));
}

std::string writeBlockRequest(uint8_t block, const Bytes& area) {
  // Takes the 16 bytes that belong to the block, so area must reach at least to the end of it:
  // block 5 covers bytes 80 to 95.
  Bytes params = joined({0x10, 0x00, uint8_t(block * 16)},
                        Bytes(area.begin() + block * 16, area.begin() + block * 16 + 16));
  return hexText(bootFrame(READER, CMD_SIM_WRITE_SYSAREA, params));
}

// Tests that end in success expect this frame as the last request. Tests that stop on an error
// expect it to be absent.
std::string restartRequest() {
  return hexText(bootFrame(READER, CMD_SIM_RESTART, {}));
}

// The record followed by fourteen blocks of 0xFF.
Bytes freshArea(const Bytes& record) {
  // The 32 bytes of the record fill blocks 0 and 1 and stay as they are, because resize only fills
  // what it adds.
  Bytes area = record;
  area.resize(SIM_SYSTEM_AREA_SIZE, 0xFF);
  return area;
}

// BothBuilds makes the build under test the parameter of each test, read through build(), so both
// builds must give the same output and requests.
class SystemAreaE2e : public BothBuilds {};

// Zeros pass the checksum, as their sum and the stored byte are both 0. The record takes two reads
// of 16 bytes, and the reader is restarted after the report.
TEST_P(SystemAreaE2e, VerifyReportsAllZeroRecord) {
  ReaderSim sim(readerConfig(READER));
  sim.setSystemArea(0, Bytes(32, 0x00));
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, {"/v"});
  EXPECT_EQ(run.process.out, run.head + report("KOB", "0", "00", "00", 0, 0));
  EXPECT_EQ(run.process.exitCode, 0);
  EXPECT_EQ(stageRequests(sim),
            (std::vector<std::string>{readBlockRequest(0), readBlockRequest(1), restartRequest()}));
}

// The serial is printed as a signed 32-bit number: 0xF0000001 is 4026531841, and less 4294967296
// that is -268435455. The counters are unsigned and stored low byte first, so FF FF at bytes 13
// and 14 shows as 65535, and 00 01 at bytes 15 and 16 as 256.
TEST_P(SystemAreaE2e, VerifyPrintsHighSerialNegativeWithTheFirstVariantsLabel) {
  ReaderSim sim(readerConfig(READER));
  // Serial 0xF0000001, reader 0x05, host 0x0A, OS counter 65535, application counter 0x0100.
  sim.setSystemArea(0, withRecordChecksum({0x01, 0x00, 0x00, 0xF0, 0x01, 0x05, 0x0A, 0xE2, 0x04,
                                           0x3A, 0x0C, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01}));
  ReaderRun run = runAgainstReader(build(), sim, "tarnwick", READER, {"/v"});
  EXPECT_EQ(run.process.out, run.head + report("ZEL", "-268435455", "05", "0A", 65535, 256));
  EXPECT_EQ(run.process.exitCode, 0);
}

TEST_P(SystemAreaE2e, ErasedRecordFailsTheChecksumAndNothingIsWritten) {
  ReaderSim sim(readerConfig(READER));
  sim.setSystemArea(0, Bytes(32, 0xFF));
  Bytes before = sim.systemArea();
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, {"/r"});
  // The first number is the checksum computed from bytes 0 to 30, the second the one stored in
  // byte 31. Thirty-one times 0xFF leaves 0xE1 in one byte, and 0x100 less 0xE1 is 0x1F. The
  // message ends without a line break.
  EXPECT_EQ(
      run.process.out,
      run.head + "Error! The System Area checksum is not correct! Checksum = 1f and should be ff");
  EXPECT_EQ(run.process.exitCode, 4);
  // No write and no restart after the failure.
  EXPECT_EQ(stageRequests(sim),
            (std::vector<std::string>{readBlockRequest(0), readBlockRequest(1)}));
  EXPECT_EQ(sim.systemArea(), before);
}

// Both ways for the first read to fail must give the same message and exit code. The single
// request shows that the read is not repeated, that block 1 is not asked for, and that no restart
// follows.
TEST_P(SystemAreaE2e, FailedReadOfBlockZeroSendsOneRequest) {
  struct Case {
    const char* name;
    bool badChecksum;  // else a nonzero reader status
  };
  for (const Case& c : {Case{"reader status", false}, Case{"reply checksum", true}}) {
    SCOPED_TRACE(c.name);
    ReaderSimConfig config = readerConfig(READER);
    CommandFault fault{CMD_SIM_READ_SYSAREA, 1};
    (c.badChecksum ? config.badChecksum : config.statusFault) = fault;
    ReaderSim sim(config);
    ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, {"/v"});
    EXPECT_EQ(run.process.out, run.head + "Error! The System Area cannot be read!");
    EXPECT_EQ(run.process.exitCode, 4);
    EXPECT_EQ(stageRequests(sim), std::vector<std::string>{readBlockRequest(0)});
  }
}

// A read reply with status 0 but without its 16 data bytes (FE FB 02 84 00 x) is
// a failed read: the verify reports it, the counted erase ends its file, and no
// system area write reaches the reader.
TEST_P(SystemAreaE2e, ReadReplyWithoutItsDataIsAFailedRead) {
  // A small but valid file, so the counted erase case gets past opening it and fails on the short
  // read instead.
  const std::string os = hexFile({{0x2000, {1, 2, 3}}});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t shortRead;  // which read (from 1) comes without data
    std::string tail;
    int exitCode;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases{
      {"verify, block 1",
       {"/r"},
       2,
       "Error! The System Area cannot be read!",
       4,
       {readBlockRequest(0), readBlockRequest(1)}},
      {"counted erase, block 0",
       {"/os:"},
       1,
       "Erasing the Operating System: Please wait...",
       5,
       {"31 0B 02 86 00 41", readBlockRequest(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderSimConfig config = readerConfig(READER);
    // The last field is the number of reads answered in full beforehand, while shortRead counts
    // from 1. For the second read it is 1, so block 0 arrives complete and block 1 comes without
    // data.
    config.shortReply = {CMD_SIM_READ_SYSAREA, 1, c.shortRead - 1};
    ReaderSim sim(config);
    const Bytes before = sim.systemArea();
    std::vector<std::string> args = c.args;
    // The path depends on the build, so it cannot stand in the table. The bare switch marks the
    // case that needs a file, and the directory carries the build's name to keep the two builds
    // apart.
    if (args.back() == "/os:") {
      const std::string path =
          testDirectory("sysarea-short-read-" + buildName(build())) + "/os.hex";
      ASSERT_TRUE(writeFile(path, os));
      args.back() += programPath(build(), path);
    }
    ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, args);
    EXPECT_EQ(run.process.out, run.head + c.tail);
    EXPECT_EQ(run.process.exitCode, c.exitCode);
    EXPECT_EQ(stageRequests(sim), c.requests);
    EXPECT_EQ(sim.systemArea(), before);
    // Together with the unchanged system area this shows that the run stopped at the failed read,
    // before any byte of the file was flashed.
    EXPECT_EQ(sim.stats().flashWrites, 0u);
  }
}

TEST_P(SystemAreaE2e, WriteStoresTheRecordAndFourteenBlankBlocks) {
  ReaderSim sim(readerConfig(READER));
  // The stored address (50 decimal) differs from the one the reader is addressed by.
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, {"/s:300:50"});
  EXPECT_EQ(run.process.out, run.head + "System Area is flashed correctly!\n");
  EXPECT_EQ(run.process.exitCode, 0);

  // The address is given to the program in decimal, so 50 is stored as 0x32. The order of the
  // requests matters too: blocks 0 to 15 rising, then the restart.
  Bytes record = provisionedRecord(300, 0x32, 0x2FC105D0);
  Bytes area = freshArea(record);
  std::vector<std::string> expected;
  for (uint8_t block = 0; block < 16; ++block) expected.push_back(writeBlockRequest(block, area));
  expected.push_back(restartRequest());
  EXPECT_EQ(stageRequests(sim), expected);
  // Checks the expected record itself against bytes written out by hand, because the comparisons
  // around it would not reveal a wrong byte order shared by helper and program.
  EXPECT_EQ(hexText(Bytes(record.begin(), record.begin() + 4)), "2C 01 00 00");
  EXPECT_EQ(sim.systemArea(), area);
}

TEST_P(SystemAreaE2e, RefusedBlockFiveLeavesTheRestAsItWas) {
  ReaderSimConfig config = readerConfig(READER);
  config.refuseSysareaBlock = 5;
  ReaderSim sim(config);
  Bytes old(SIM_SYSTEM_AREA_SIZE);
  // A pattern that differs from a blank area in every block left alone: i * 7 + 3 gives 0xFF only
  // at i = 36, which is in block 2. From byte 80 on, a stray write of 0xFF would therefore be
  // seen.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
  sim.setSystemArea(0, old);
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, {"/s:300:50"});
  EXPECT_EQ(run.process.out, run.head + "Error! The System Area cannot be written!");
  EXPECT_EQ(run.process.exitCode, 3);

  Bytes fresh = freshArea(provisionedRecord(300, 0x32, 0x2FC105D0));
  std::vector<std::string> expected;
  // The refused block counts as sent, so six requests are expected although only five blocks are
  // stored.
  for (uint8_t block = 0; block <= 5; ++block) expected.push_back(writeBlockRequest(block, fresh));
  EXPECT_EQ(stageRequests(sim), expected);  // stops at block 5, no restart
  Bytes area = old;
  // Blocks 0 to 4, the first 80 bytes, hold the new values. Bytes from 80 on keep the old pattern,
  // as the blocks written before the refusal are not rolled back.
  std::copy(fresh.begin(), fresh.begin() + 5 * 16, area.begin());
  EXPECT_EQ(sim.systemArea(), area);
}

// Once the area has been verified, the serial and address read from it win over those given with
// /s:, so 500 and 49 leave no trace. The report is printed before the write message.
TEST_P(SystemAreaE2e, WriteAfterVerifyStoresTheValuesRead) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/r"}, std::vector<std::string>{"/v", "/s:500:49"}}) {
    SCOPED_TRACE(args.size() == 1 ? "/r" : "/v /s:500:49");
    ReaderSim sim(readerConfig(READER));
    // Serial 987654 (0x000F1206), reader 0x45, counters 7 and 9.
    sim.setSystemArea(0, withRecordChecksum({0x06, 0x12, 0x0F, 0x00, 0x01, 0x45, 0xFE, 0xE2, 0x04,
                                             0x3A, 0x0C, 0x00, 0x00, 0x07, 0x00, 0x09, 0x00}));
    ReaderRun run = runAgainstReader(build(), sim, "dostrel", READER, args);
    EXPECT_EQ(run.process.out, run.head + report("KOB", "987654", "45", "FE", 7, 9) +
                                   "System Area is flashed correctly!\n");
    EXPECT_EQ(run.process.exitCode, 0);
    // The serial and address are the ones read, but the counters are not: provisionedRecord has 1
    // in both places where 7 and 9 were read.
    EXPECT_EQ(sim.systemArea(), freshArea(provisionedRecord(987654, 0x45, 0x4BAC0FA2)));
  }
}

INSTANTIATE_FOR_BOTH_BUILDS(SystemAreaE2e);

}  // namespace
