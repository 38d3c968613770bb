/*
 * Runs flash erasing and firmware programming against a simulated reader. The code under test
 * sends frames through the global link port; a ScriptedPort records each one and passes it to a
 * Bootloader, which answers from its system area and its failure settings. The tests then compare
 * the recorded frames, the resulting system area and the console text. Table tests build a new
 * port and Bootloader for each case, so they must point the link back at the fixture's port after
 * the loop, when those locals are gone.
 */
#include "flash/flash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "options/run_options.h"
#include "support/fake_platform.h"
#include "support/scripted_port.h"
#include "sysarea/system_area.h"

namespace {

// A bootloader behind the scripted port: a 256-byte system area, flash writes
// recorded, and failures to order.
struct Bootloader {
  // Just the first 32 bytes form the record that record() and setRecord() exchange; the code under
  // test moves them as two blocks of 16, at offsets 0x00 and 0x10.
  std::array<uint8_t, 256> systemArea{};
  std::vector<std::vector<uint8_t>> flashWrites;
  // Status 0 leads to a counted erase, 128 passes as done without counting, and the other values
  // tried here are reported as errors.
  uint8_t eraseStatus = 0;
  int flashFailures = 0;          // the next n flash writes get status 0x01
  // Offsets come from a single frame byte, 0 to 255, so -1 matches none of them and disables the
  // failure. The same holds for the write setting.
  int readFailureAtOffset = -1;   // a system area read of this offset is not answered
  int writeFailureAtOffset = -1;  // a system area write of this offset gets status 0x01

  // Byte 3 of a frame is the command. For system area commands byte 6 is the offset, and a write
  // carries its 16 data bytes in bytes 7 to 22. Unknown commands are met with silence.
  ScriptedAnswer operator()(const std::vector<uint8_t>& frame) {
    uint8_t command = frame[3];
    if (command == CMD_ERASE) return answer(bootReply({0x00, eraseStatus}));
    if (command == CMD_READ_SYSAREA) {
      if (frame[6] == readFailureAtOffset) return silence();
      std::vector<uint8_t> payload = {0x00, 0x00};
      // The offset plus 16 must stay within the 256 bytes; the offsets used here are 0x00 and
      // 0x10.
      payload.insert(payload.end(), systemArea.begin() + frame[6],
                     systemArea.begin() + frame[6] + 16);
      return answer(bootReply(payload));
    }
    if (command == CMD_WRITE_SYSAREA) {
      // Refused before the copy, so a failed write leaves the system area as it was.
      if (frame[6] == writeFailureAtOffset) return answer(bootReply({0x00, 0x01}));
      std::copy(frame.begin() + 7, frame.begin() + 23, systemArea.begin() + frame[6]);
      return answer(bootReply({0x00, 0x00}));
    }
    if (command == CMD_WRITE_FLASH) {
      // Refused writes count down and are not added to flashWrites, though the port's own frame
      // list still has them.
      if (flashFailures > 0) {
        --flashFailures;
        return answer(bootReply({0x00, 0x01}));
      }
      flashWrites.push_back(frame);
      return answer(bootReply({0x00, 0x00}));
    }
    return silence();
  }

  SystemArea record() const {
    SystemArea r;
    std::copy(systemArea.begin(), systemArea.begin() + 32, r.bytes.begin());
    return r;
  }
  void setRecord(const SystemArea& r) {
    std::copy(r.bytes.begin(), r.bytes.end(), systemArea.begin());
  }
};

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // runOptions is global, so it is saved here and put back in TearDown to keep this address from
    // reaching other tests.
    savedOptions = runOptions;
    runOptions.currentAddress = 0x00;
    port.responder = [this](const std::vector<uint8_t>& frame) { return reader(frame); };
    setLinkPort(&port);
  }
  void TearDown() override {
    // The port is a member of the fixture and is destroyed after TearDown, so the link must let go
    // of it first.
    setLinkPort(nullptr);
    runOptions = savedOptions;
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = ::testing::TempDir() + "flash_test_" + name;
    // Binary mode keeps "\r\n" as two bytes on every platform, which the expected percentages rely
    // on. The temporary stream closes at the end of the statement, so the content is on disk
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::vector<uint8_t> commands() const {
    std::vector<uint8_t> out;
    // at(): a frame too short for a command fails the test instead of reading past it.
    for (const auto& f : port.frames) out.push_back(f.bytes.at(3));
    return out;
  }

  ScriptedPort port;
  Bootloader reader;
  RunOptions savedOptions;
};

// One record with the bytes 01 02 03 04 for address 0x2000, then the end-of-file record. The
// checksum makes the record's bytes add up to 0 modulo 256: 04+20+00+00+01+02+03+04 is 0x2E, and
// 0x100 - 0x2E is 0xD2. The first line with its line end is 21 characters, which the faulty-file
// cases cut out with substr(0, 21).
const std::string WORKED_EXAMPLE = ":0420000001020304D2\r\n:00000001FF\r\n";

TEST_F(FlashTest, CountedEraseOfEachRegion) {
  // The counters stop at 65535 instead of wrapping to 0: 65534 becomes 65535, and 65535 stays. The
  // counter of the region that is not erased must not move. The last byte of each frame is the
  // inverted XOR of those before it: 00^0B^02^86^00 is 0x8F, inverted 0x70.
  struct {
    FlashRegion region;
    uint16_t osBefore, appBefore, osAfter, appAfter;
    std::vector<uint8_t> eraseFrame;
    const char* label;
  } cases[] = {
      // clang-format off
      // region                        os before  app before  os after  app after
      //  erase frame                          label
      {FlashRegion::OperatingSystem,   65534,     7,          65535,    7,
       {0x00, 0x0B, 0x02, 0x86, 0x00, 0x70},   "Operating System"},
      {FlashRegion::OperatingSystem,   65535,     7,          65535,    7,
       {0x00, 0x0B, 0x02, 0x86, 0x00, 0x70},   "Operating System"},
      {FlashRegion::Application,       3,         0x00FF,     3,        0x0100,
       {0x00, 0x0B, 0x02, 0x86, 0x01, 0x71},   "Application     "},
      {FlashRegion::Application,       3,         65535,      3,        65535,
       {0x00, 0x0B, 0x02, 0x86, 0x01, 0x71},   "Application     "},
      // clang-format on
  };
  for (const auto& c : cases) {
    ScriptedPort fresh;
    Bootloader bench;
    fresh.responder = [&bench](const std::vector<uint8_t>& frame) { return bench(frame); };
    setLinkPort(&fresh);
    SystemArea before = buildSystemAreaRecord(4242, 0x31);
    before.setOsEraseCounter(c.osBefore);
    before.setAppEraseCounter(c.appBefore);
    before.bytes[SystemArea::CHECKSUM] ^= 0x5A;  // a stored checksum that was wrong is put right
    bench.setRecord(before);
    fake::console.clear();

    ASSERT_TRUE(eraseFlashRegion(c.region)) << c.label;
    SystemArea after = bench.record();
    EXPECT_EQ(after.osEraseCounter(), c.osAfter) << c.label;
    EXPECT_EQ(after.appEraseCounter(), c.appAfter) << c.label;
    EXPECT_EQ(systemAreaChecksum(after), after.checksum()) << c.label;
    // Apart from the counters, the bytes before the checksum must come back unchanged. The skipped
    // range relies on the two-byte OS counter lying before the application counter with nothing
    // else between them.
    for (size_t i = 0; i < SystemArea::CHECKSUM; ++i) {
      // the two counters
      if (i >= SystemArea::OS_ERASE_COUNTER && i < SystemArea::APP_ERASE_COUNTER + 2) continue;
      EXPECT_EQ(after.bytes[i], before.bytes[i]) << c.label << " byte " << i;
    }
    // One erase, two block reads, two block writes. Frames 3 and 4 are the writes, block 0 before
    // block 1.
    ASSERT_EQ(fresh.frames.size(), 5u) << c.label;
    EXPECT_EQ(fresh.frames[0].bytes, c.eraseFrame) << c.label;
    EXPECT_EQ(fresh.frames[3].bytes[6], 0x00) << c.label;
    EXPECT_EQ(fresh.frames[4].bytes[6], 0x10) << c.label;
    // The carriage return overwrites the same console line, and the blanks after "Ready!" cover
    // what is left of the longer "Please wait...".
    EXPECT_EQ(fake::console, std::string("Erasing the ") + c.label +
                                 ": Please wait...\rErasing the " + c.label +
                                 ": Ready!            \n");
  }
  setLinkPort(&port);
  // 0x00FF -> 0x0100 spans the blocks: byte 15 (block 0) and byte 16 (block 1).
  SystemArea before;
  before.setAppEraseCounter(0x00FF);
  reader.setRecord(before);
  ASSERT_TRUE(eraseFlashRegion(FlashRegion::Application));
  // Counters are stored low byte first, so 0x0100 is 00 in block 0 followed by 01 in block 1.
  // Writing back only one block would lose half of the new value.
  EXPECT_EQ(reader.systemArea[SystemArea::APP_ERASE_COUNTER], 0x00);
  EXPECT_EQ(reader.systemArea[SystemArea::APP_ERASE_COUNTER + 1], 0x01);
}

TEST_F(FlashTest, EraseOutcomes) {
  // Each row fixes how far the sequence gets: it stops at the first failing step, so a refused
  // write of block 0 means block 1 is not written. Failed reads and writes of the system area
  // return false without adding a message here, unlike a bad erase status. Status 128 succeeds but
  // skips the counter update, so no system area command follows.
  struct {
    const char* name;
    uint8_t eraseStatus;
    int readFailureAt, writeFailureAt;
    bool result;
    std::vector<uint8_t> commandsSent;
    const char* afterPrompt;
  } cases[] = {
      {"status 128: done, uncounted", 128, -1, -1, true, {CMD_ERASE}, ""},
      {"other status",
       0x05,
       -1,
       -1,
       false,
       {CMD_ERASE},
       "\nError! Unexpected error while erasing the Flash!\n\n"},
      {"block 1 read fails",
       0,
       0x10,
       -1,
       false,
       {CMD_ERASE, CMD_READ_SYSAREA, CMD_READ_SYSAREA},
       ""},
      {"block 0 write fails",
       0,
       -1,
       0x00,
       false,
       {CMD_ERASE, CMD_READ_SYSAREA, CMD_READ_SYSAREA, CMD_WRITE_SYSAREA},
       ""},
      {"block 1 write fails",
       0,
       -1,
       0x10,
       false,
       {CMD_ERASE, CMD_READ_SYSAREA, CMD_READ_SYSAREA, CMD_WRITE_SYSAREA, CMD_WRITE_SYSAREA},
       ""},
  };
  for (const auto& c : cases) {
    ScriptedPort fresh;
    Bootloader bench;
    bench.eraseStatus = c.eraseStatus;
    bench.readFailureAtOffset = c.readFailureAt;
    bench.writeFailureAtOffset = c.writeFailureAt;
    fresh.responder = [&bench](const std::vector<uint8_t>& frame) { return bench(frame); };
    setLinkPort(&fresh);
    fake::console.clear();
    EXPECT_EQ(eraseFlashRegion(FlashRegion::OperatingSystem), c.result) << c.name;
    std::vector<uint8_t> sent;
    for (const auto& f : fresh.frames) sent.push_back(f.bytes[3]);
    EXPECT_EQ(sent, c.commandsSent) << c.name;
    EXPECT_EQ(fake::console,
              std::string("Erasing the Operating System: Please wait...") + c.afterPrompt)
        << c.name;
  }
  setLinkPort(&port);
}

TEST_F(FlashTest, WorkedExample) {
  std::string path = writeFile("worked.hex", WORKED_EXAMPLE);
  ASSERT_TRUE(programFirmwareFile(FirmwareKind::Application, path));
  // The counter is read and written back before the first flash write, so the erase is already
  // recorded when programming starts.
  ASSERT_EQ(commands(),
            std::vector<uint8_t>({CMD_ERASE, CMD_READ_SYSAREA, CMD_READ_SYSAREA, CMD_WRITE_SYSAREA,
                                  CMD_WRITE_SYSAREA, CMD_WRITE_FLASH}));
  EXPECT_EQ(port.frames[0].bytes.at(4), 0x01);
  // The third byte is the length 8: command, count, two address bytes and four data bytes. The
  // address 0x2000 goes out high byte first. The final 0x55 is the inverted XOR of the other
  // bytes, 0xAA.
  EXPECT_EQ(port.frames.back().bytes, std::vector<uint8_t>({0x00, 0x0B, 0x08, 0x89, 0x04, 0x20,
                                                            0x00, 0x01, 0x02, 0x03, 0x04, 0x55}));
  // Progress follows the position in the file, not the bytes written: the record ends at 19 of 34
  // characters, 55.9 percent, cut to 55.
  EXPECT_EQ(fake::console,
            "Erasing the Application     : Please wait..."
            "\rErasing the Application     : Ready!            \n"
            "\rFlashing Application        : 55% done.        "
            "\rFlashing Application        : Ready!            \n");
}

TEST_F(FlashTest, KindsEraseTheirRegionsOnce) {
  // Two data records in a file of 55 characters. They end at offsets 19 and 40, which gives the 34
  // and 72 percent expected below.
  const std::string file = ":0420000001020304D2\r\n:04201000AABBCCDDBE\r\n:00000001FF\r\n";
  std::string path = writeFile("kinds.hex", file);
  // A full image erases both regions, operating system first, and then writes the same two records
  // as the other kinds.
  struct {
    FirmwareKind kind;
    std::vector<uint8_t> erasedRegions;
    const char* label;
  } cases[] = {
      {FirmwareKind::OperatingSystem, {0x00}, "Operating system"},
      {FirmwareKind::Application, {0x01}, "Application     "},
      {FirmwareKind::FullImage, {0x00, 0x01}, "Full image      "},
  };
  for (const auto& c : cases) {
    ScriptedPort fresh;
    Bootloader bench;
    fresh.responder = [&bench](const std::vector<uint8_t>& frame) { return bench(frame); };
    setLinkPort(&fresh);
    fake::console.clear();
    ASSERT_TRUE(programFirmwareFile(c.kind, path)) << c.label;
    std::vector<uint8_t> erased;
    for (const auto& f : fresh.frames)
      if (f.bytes.at(3) == CMD_ERASE) erased.push_back(f.bytes.at(4));
    EXPECT_EQ(erased, c.erasedRegions) << c.label;
    ASSERT_EQ(bench.flashWrites.size(), 2u) << c.label;
    ASSERT_FALSE(fresh.frames.empty()) << c.label;
    EXPECT_EQ(fresh.frames.back().bytes.at(3), CMD_WRITE_FLASH) << c.label;
    std::string label = c.label;
    std::string tail = "\rFlashing " + label + "   : 34% done.        " + "\rFlashing " + label +
                       "   : 72% done.        " + "\rFlashing " + label +
                       "   : Ready!            \n";
    // The subtraction on the next line is unsigned and would wrap on a short console, so the size
    // is asserted first.
    ASSERT_GE(fake::console.size(), tail.size());
    EXPECT_EQ(fake::console.substr(fake::console.size() - tail.size()), tail) << c.label;
    // The simulated area starts at zero, so a counter of 1 shows that the operating system region
    // was erased and counted once.
    EXPECT_EQ(bench.record().osEraseCounter(), c.erasedRegions[0] == 0x00 ? 1 : 0) << c.label;
  }
  setLinkPort(&port);
}

TEST_F(FlashTest, FullImageStopsWhenTheFirstEraseFails) {
  // The failing first erase must end the run: no erase of the application region and no flash
  // write may follow.
  reader.eraseStatus = 0x07;
  std::string path = writeFile("full.hex", WORKED_EXAMPLE);
  EXPECT_FALSE(programFirmwareFile(FirmwareKind::FullImage, path));
  EXPECT_EQ(commands(), std::vector<uint8_t>({CMD_ERASE}));
  EXPECT_EQ(fake::console,
            "Erasing the Operating System: Please wait..."
            "\nError! Unexpected error while erasing the Flash!\n\n");
}

TEST_F(FlashTest, FaultyFilesChangeNothing) {
  // The whole file is checked before the first frame goes out. A fault in the second record
  // therefore still leaves the reader untouched, with no erase sent. The rows with an address,
  // type or size fault carry a correct checksum, so the expected message comes from the fault
  // named.
  struct {
    const char* name;
    std::string content;
    const char* message;
  } cases[] = {
      {"empty", "", "\n\nError! Unexpected end of file!\n\n"},
      {"no end-of-file record", ":0420000001020304D2\r\n",
       "\n\nError! Unexpected end of file!\n\n"},
      {"bad checksum in a later record",
       WORKED_EXAMPLE.substr(0, 21) + ":04201000AABBCCDDBF\r\n" + ":00000001FF\r\n",
       "\n\nError! Record checksum not valid!\n\n"},
      {"type 04 after data", WORKED_EXAMPLE.substr(0, 21) + ":020000040000FA\r\n:00000001FF",
       "\nError! Unsupported recordtype!\n\n"},
      {"address below 0x2000", ":01100000AA45\r\n:00000001FF",
       "\n\nError! Specified address not valid!\n\n"},
      {"oversized end-of-file record", ":11000001EE", "\n\nError! Record too large!\n\n"},
  };
  for (const auto& c : cases) {
    std::string path = writeFile("faulty.hex", c.content);
    port.frames.clear();
    fake::console.clear();
    EXPECT_FALSE(programFirmwareFile(FirmwareKind::Application, path)) << c.name;
    EXPECT_TRUE(port.frames.empty()) << c.name;
    EXPECT_EQ(fake::console, c.message) << c.name;
  }
}

TEST_F(FlashTest, MissingFileAndEndOfFileOnly) {
  std::string missing = ::testing::TempDir() + "flash_test_no_such_file.hex";
  EXPECT_FALSE(programFirmwareFile(FirmwareKind::OperatingSystem, missing));
  EXPECT_EQ(fake::console, "Error! Cannot find file '" + missing + "'\n\n");

  fake::console.clear();
  // Without data records there is nothing to write, so the call succeeds and sends no erase, yet
  // still prints the final line.
  std::string path = writeFile("eof_only.hex", ":00000001FF\r\n");
  EXPECT_TRUE(programFirmwareFile(FirmwareKind::OperatingSystem, path));
  EXPECT_TRUE(port.frames.empty());
  EXPECT_EQ(fake::console, "\rFlashing Operating system   : Ready!            \n");
}

TEST_F(FlashTest, EmptyDataRecordIsSentAfterTheErase) {
  // A record with count 0 is still a data record, unlike a file holding only the end-of-file
  // record: it triggers the erase and is sent as a frame without data. The length byte is 4 for
  // command, count and two address bytes.
  std::string path = writeFile("empty_record.hex", ":00200000E0\r\n:00000001FF\r\n");
  ASSERT_TRUE(programFirmwareFile(FirmwareKind::OperatingSystem, path));
  ASSERT_FALSE(port.frames.empty());
  EXPECT_EQ(commands().front(), CMD_ERASE);
  EXPECT_EQ(port.frames.back().bytes,
            std::vector<uint8_t>({0x00, 0x0B, 0x04, 0x89, 0x00, 0x20, 0x00, 0x59}));
}

TEST_F(FlashTest, WriteRetries) {
  std::string path = writeFile("retry.hex", WORKED_EXAMPLE);
  // A record is tried up to five times, with 1100 ms of waiting after each refusal, the last one
  // included. Four refusals succeed on the fifth try after 4400 ms; five give up after 5500 ms,
  // without a sixth frame.
  struct {
    int failures;
    bool result;
    size_t flashFrames;
    uint64_t slept;
  } cases[] = {
      {4, true, 5, 4 * 1100},
      {5, false, 5, 5 * 1100},
  };
  for (const auto& c : cases) {
    ScriptedPort fresh;
    Bootloader bench;
    bench.flashFailures = c.failures;
    fresh.responder = [&bench](const std::vector<uint8_t>& frame) { return bench(frame); };
    setLinkPort(&fresh);
    // Brings the slept time back to zero, since the expected value is for one case and not a
    // running total.
    fake::reset();
    EXPECT_EQ(programFirmwareFile(FirmwareKind::Application, path), c.result) << c.failures;
    size_t flashFrames = 0;
    for (const auto& f : fresh.frames) flashFrames += f.bytes[3] == CMD_WRITE_FLASH;
    EXPECT_EQ(flashFrames, c.flashFrames) << c.failures;
    EXPECT_EQ(fake::sleptMs, c.slept) << c.failures;
    const std::string error = "\nError! Unexpected error while writing the Flash!\n\n";
    // Erase and progress text come first, so only the end of the console is compared. The size
    // test keeps the unsigned subtraction from wrapping.
    bool endsWithError =
        fake::console.size() >= error.size() &&
        fake::console.compare(fake::console.size() - error.size(), error.size(), error) == 0;
    EXPECT_EQ(endsWithError, !c.result) << c.failures;
  }
  setLinkPort(&port);
}

}  // namespace
