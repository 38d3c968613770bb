/*
 * Checks the 32-byte system area record on its own, then its transfer to and from a reader over a
 * scripted port. Reading takes two 16-byte blocks; writing sends the record in two blocks and
 * fills the remaining 14 with 0xFF. The transfer tests go through global state, namely the link
 * port, the run options and the program variant, which the fixture saves and restores. Reports are
 * compared as the exact text captured by the fake console, so a change of wording or spacing fails
 * here.
 */
#include "sysarea/system_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "options/run_options.h"
#include "support/fake_platform.h"
#include "support/scripted_port.h"

namespace {

// The checksum byte is chosen so that all 32 bytes add up to 0 modulo 256. The 0u start value
// makes the addition run in unsigned int, and the mask keeps the low byte.
unsigned byteSum(const SystemArea& record) {
  return std::accumulate(record.bytes.begin(), record.bytes.end(), 0u) & 0xFF;
}

// The reply to a block read: status 0 and the 16 bytes at reply bytes 5..20.
std::vector<uint8_t> blockReply(const uint8_t* block, uint8_t status = 0) {
  // 18 bytes are one leading zero, the status and 16 data bytes. Three head bytes precede the
  // payload, which puts index 2 at reply byte 5.
  std::vector<uint8_t> payload(18, 0x00);
  payload[1] = status;
  std::copy(block, block + 16, payload.begin() + 2);
  return bootReply(payload);
}

class SystemAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    savedOptions = runOptions;
    savedVariant = programVariant;
    runOptions.currentAddress = 0x31;
    setLinkPort(&port);
  }
  void TearDown() override {
    // The port is a member and dies with the fixture, so the global pointer has to let go of it
    // first.
    setLinkPort(nullptr);
    runOptions = savedOptions;
    programVariant = savedVariant;
  }
  // Answers are used up in the order queued, so the first half of the record must come first.
  void answerRecord(const SystemArea& record) {
    port.answerNext(blockReply(record.bytes.data()));
    port.answerNext(blockReply(record.bytes.data() + 16));
  }
  std::string verifyReport(const SystemArea& record) {
    answerRecord(record);
    VerifyResult result = verifySystemArea();
    // Anything printed during the transfer is dropped here, leaving only the report to compare.
    fake::console.clear();
    printVerifyResult(result);
    return fake::console;
  }

  ScriptedPort port;
  RunOptions savedOptions;
  const ProgramVariant* savedVariant = nullptr;
};

TEST(SystemAreaRecord, WriteRecordLayout) {
  // 300 is 0x012C and is stored low byte first as 2C 01 00 00; the address 49 appears as 0x31 at
  // byte 5. Bytes 21 to 24, between the two compared ranges, are checked through deviceCode(), and
  // the last byte through the sum.
  SystemArea record = buildSystemAreaRecord(300, 49);
  const std::vector<uint8_t> head = {0x2C, 0x01, 0x00, 0x00, 0x01, 0x31, 0xFE,
                                     0xE2, 0x04, 0x3A, 0x0C, 0x00, 0x00, 0x01,
                                     0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(record.bytes.begin(), record.bytes.begin() + 21), head);
  EXPECT_EQ(record.deviceCode(), deriveDeviceCode(300));
  const std::vector<uint8_t> tail = {0x00, 0x0B, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(record.bytes.begin() + 25, record.bytes.begin() + 31), tail);
  EXPECT_EQ(byteSum(record), 0u);
  EXPECT_EQ(record.checksum(), systemAreaChecksum(record));

  SystemArea negative = buildSystemAreaRecord(-1, 0);
  EXPECT_EQ(std::vector<uint8_t>(negative.bytes.begin(), negative.bytes.begin() + 4),
            std::vector<uint8_t>({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(negative.serialNumber(), -1);
  EXPECT_EQ(byteSum(negative), 0u);
}

TEST(SystemAreaRecord, DeviceCodeVectors) {
  // The MurmurHash3 finalizer, pinned so that readers provisioned later get the
  // same codes as those provisioned now.
  EXPECT_EQ(deriveDeviceCode(0), 0x00000000u);
  EXPECT_EQ(deriveDeviceCode(1), 0x514E28B7u);
  EXPECT_EQ(deriveDeviceCode(300), 0x2FC105D0u);
  EXPECT_EQ(deriveDeviceCode(-1), 0x81F16F39u);
  // The code 0x514E28B7 goes into the record low byte first, as B7 28 4E 51.
  SystemArea record = buildSystemAreaRecord(1, 0);
  EXPECT_EQ(std::vector<uint8_t>(record.bytes.begin() + SystemArea::DEVICE_CODE,
                                 record.bytes.begin() + SystemArea::DEVICE_CODE + 4),
            std::vector<uint8_t>({0xB7, 0x28, 0x4E, 0x51}));
}

TEST(SystemAreaRecord, FieldsAndChecksum) {
  SystemArea record;
  EXPECT_EQ(systemAreaChecksum(record), 0x00);
  record.bytes.fill(0xFF);
  // The checksum covers the 31 bytes other than itself: 31 * 0xFF = 0x1EE1, and negating the low
  // byte 0xE1 gives 0x1F.
  EXPECT_EQ(systemAreaChecksum(record), 0x1F);
  EXPECT_EQ(record.osEraseCounter(), 0xFFFF);

  SystemArea fields;
  fields.setSerialNumber(static_cast<int32_t>(0x80000000u));
  // The two halves of each counter differ, so swapped bytes would show; 0x80000000 does the same
  // for the sign bit, which belongs in byte 3.
  fields.setAppEraseCounter(0x0100);
  fields.setOsEraseCounter(0x1234);
  EXPECT_EQ(fields.bytes[3], 0x80);
  EXPECT_EQ(fields.serialNumber(), INT32_MIN);
  EXPECT_EQ(fields.bytes[SystemArea::OS_ERASE_COUNTER], 0x34);
  EXPECT_EQ(fields.bytes[SystemArea::OS_ERASE_COUNTER + 1], 0x12);
  EXPECT_EQ(fields.bytes[SystemArea::APP_ERASE_COUNTER], 0x00);
  EXPECT_EQ(fields.bytes[SystemArea::APP_ERASE_COUNTER + 1], 0x01);
}

TEST_F(SystemAreaTest, ReadsBothBlocksWithTheirRequests) {
  SystemArea stored = buildSystemAreaRecord(123456, 0x31);
  answerRecord(stored);
  SystemArea read;
  ASSERT_TRUE(readSystemArea(read));
  EXPECT_EQ(read.bytes, stored.bytes);
  // The two requests differ in the last parameter, the byte offset of the block: 0x00, then 0x10.
  ASSERT_EQ(port.frames.size(), 2u);
  EXPECT_EQ(port.frames[0].bytes, withChecksum({0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, 0x00}));
  EXPECT_EQ(port.frames[1].bytes, withChecksum({0x31, 0x0B, 0x04, 0x84, 0x10, 0x00, 0x10}));
}

TEST_F(SystemAreaTest, ReadStopsAtTheFirstFailure) {
  uint8_t block[16] = {};
  // framesSent proves that block 1 is not requested once block 0 has failed. The bad-checksum
  // answer ends in 0x00 where 0xFB would be correct.
  struct {
    const char* name;
    std::vector<ScriptedAnswer> answers;
    size_t framesSent;
  } cases[] = {
      {"block 0 unanswered", {silence()}, 1},
      {"block 0 reader status", {answer(blockReply(block, 0x05))}, 1},
      {"block 0 bad checksum", {answer({0xFE, 0xFB, 0x01, 0x00, 0x00})}, 1},
      {"block 1 unanswered", {answer(blockReply(block)), silence()}, 2},
      // Status 0 without the 16 data bytes, and one data byte too many.
      {"block 0 without data", {answer(bootReply({0x84, 0x00}))}, 1},
      {"block 1 length 19",
       {answer(blockReply(block)), answer(bootReply(std::vector<uint8_t>(19, 0x00)))},
       2},
  };
  for (auto& c : cases) {
    // A new port for each case keeps unused answers and recorded frames from leaking into the next
    // one.
    ScriptedPort fresh;
    setLinkPort(&fresh);
    for (auto& a : c.answers) fresh.answerNext(a);
    SystemArea read;
    EXPECT_FALSE(readSystemArea(read)) << c.name;
    EXPECT_EQ(fresh.frames.size(), c.framesSent) << c.name;
    // The first read has consumed the case's answers, so the verification that follows meets a
    // silent reader and must report the failure.
    fresh.answerNext(silence());
    fake::console.clear();
    printVerifyResult(verifySystemArea());
    EXPECT_EQ(fake::console, "Error! The System Area cannot be read!") << c.name;
  }
  setLinkPort(&port);
}

TEST_F(SystemAreaTest, VerifyReportOfAZeroRecord) {
  // The variant supplies the name in the last counter line, which is why this report says ZEL and
  // the next one KOB. An all-zero record counts as correct because its bytes already sum to 0.
  programVariant = &TARNWICK_VARIANT;
  EXPECT_EQ(verifyReport(SystemArea{}),
            "System Area is correct!\n"
            "  Serial number             : 0\n"
            "  Reader Address (hex)      : 00\n"
            "  Host Address (hex)        : 00\n"
            "  OS flash erase counter    : 0\n"
            "  ZEL flash erase counter   : 0\n\n");
}

TEST_F(SystemAreaTest, VerifyReportOfAFullRecord) {
  programVariant = &DOSTREL_VARIANT;
  SystemArea record = buildSystemAreaRecord(static_cast<int32_t>(0x80000000u), 0xA5);
  record.setOsEraseCounter(65535);
  record.setAppEraseCounter(258);
  // The counters were set after the record was built, so the checksum has to be brought up to date
  // before the port serves it.
  record.updateChecksum();
  EXPECT_EQ(verifyReport(record),
            "System Area is correct!\n"
            "  Serial number             : -2147483648\n"
            "  Reader Address (hex)      : A5\n"
            "  Host Address (hex)        : FE\n"
            "  OS flash erase counter    : 65535\n"
            "  KOB flash erase counter   : 258\n\n");
}

TEST_F(SystemAreaTest, VerifyChecksumMismatch) {
  SystemArea erased;
  erased.bytes.fill(0xFF);
  // The first number in the message is the checksum computed from the data, the second the one
  // stored in the record.
  EXPECT_EQ(verifyReport(erased),
            "Error! The System Area checksum is not correct! Checksum = 1f and should be ff");

  SystemArea zeroSum;
  // 0x80 + 0x80 = 0x100, whose low byte is 0: the computed checksum must wrap and still print as
  // two digits.
  zeroSum.bytes[0] = 0x80;
  zeroSum.bytes[1] = 0x80;
  zeroSum.bytes[SystemArea::CHECKSUM] = 0x07;
  EXPECT_EQ(verifyReport(zeroSum),
            "Error! The System Area checksum is not correct! Checksum = 00 and should be 07");
}

TEST_F(SystemAreaTest, WriteSendsRecordThenFourteenBlankBlocks) {
  port.responder = [](const std::vector<uint8_t>&) { return answer(bootReply({0x00, 0x00})); };
  ASSERT_TRUE(writeSystemArea(1000, 49));
  ASSERT_EQ(port.frames.size(), 16u);
  SystemArea record = buildSystemAreaRecord(1000, 49);
  for (size_t block = 0; block < 16; ++block) {
    // The length byte 0x14 is 20: the command code, three address bytes and 16 data bytes. The
    // last address byte climbs by 16 per block to 0xF0, so the 16 frames cover all 256 bytes.
    std::vector<uint8_t> expected = {
        0x31, 0x0B, 0x14, 0x88, 0x10, 0x00, static_cast<uint8_t>(block * 16)};
    for (size_t i = 0; i < 16; ++i)
      expected.push_back(block < 2 ? record.bytes[block * 16 + i] : 0xFF);
    EXPECT_EQ(port.frames[block].bytes, withChecksum(expected)) << "block " << block;
  }
  // Seven bytes precede the data in a frame, so this is byte 5 of the record, the reader address.
  EXPECT_EQ(port.frames[0].bytes[7 + 5], 0x31);
  fake::console.clear();
  printWriteResult(true);
  EXPECT_EQ(fake::console, "System Area is flashed correctly!\n");
}

TEST_F(SystemAreaTest, WriteStopsAtTheFailingBlock) {
  port.responder = [](const std::vector<uint8_t>& frame) {
    // Byte 6 of the frame is the block's offset, and 0x50 is block 5. Blocks 0 to 5 are therefore
    // sent, six frames, and nothing after the refusal.
    return answer(bootReply({0x00, static_cast<uint8_t>(frame[6] == 0x50 ? 0x01 : 0x00)}));
  };
  EXPECT_FALSE(writeSystemArea(1000, 49));
  EXPECT_EQ(port.frames.size(), 6u);
  fake::console.clear();
  printWriteResult(false);
  EXPECT_EQ(fake::console, "Error! The System Area cannot be written!");
}

}  // namespace
