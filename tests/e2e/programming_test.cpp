// Flash erase and Intel HEX programming against the simulated reader: the
// console text exactly, the exit codes, the frames that reached the reader, and
// its flash and erase counters afterwards, for files written by hand and by
// srec_cat and objcopy.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/hexfiles.h"
#include "sysarea/system_area.h"

namespace {

// Labels are padded to 16 characters. Erase and flashing lines spell the operating system in
// different case, hence two constants.
const std::string OS_ERASE = "Operating System";
const std::string APP_ERASE = "Application     ";
const std::string OS_FILE = "Operating system";
const std::string APP_FILE = "Application     ";
const std::string FULL_FILE = "Full image      ";

// The simulated reader's two regions together.
constexpr uint32_t OS_BEGIN = 0x2000;
// Exclusive: the last byte inside the regions is 0xEFFF.
constexpr uint32_t FLASH_END = 0xF000;

// Counters are stored low byte first: 02 00 reads as 2.
uint16_t counter(const Bytes& area, size_t at) {
  return static_cast<uint16_t>(area[at] | (area[at + 1] << 8));
}
uint16_t osCounter(const Bytes& area) {
  return counter(area, SystemArea::OS_ERASE_COUNTER);
}
uint16_t appCounter(const Bytes& area) {
  return counter(area, SystemArea::APP_ERASE_COUNTER);
}

// The sum wraps at 256; the tests expect 0 over the 32 bytes of the system area record, its
// checksum included.
uint8_t byteSum(const Bytes& area, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + area[i]);
  return sum;
}

// Only the erase requests, in order.
std::vector<std::string> eraseRequests(const ReaderSim& sim) {
  std::vector<std::string> erases;
  // Character 3 is just past the address, so an erase matches for any reader: in "31 0B 02 86 00
  // 41" the eight characters from there are "0B 02 86".
  for (const std::string& r : stageRequests(sim))
    if (r.compare(3, 8, "0B 02 86") == 0) erases.push_back(r);
  return erases;
}

// The flash after erasing [begin, end) of a flash filled with base, then the pieces.
Bytes erasedThenWritten(uint8_t base, uint32_t begin, uint32_t end,
                        const std::vector<Piece>& pieces) {
  Bytes image(SIM_FLASH_SIZE, base);
  // end is exclusive. The pieces go on after the fill so that it does not wipe them, and they must
  // fit in the flash, as std::copy does not check.
  std::fill(image.begin() + begin, image.begin() + end, 0xFF);
  for (const Piece& piece : pieces)
    std::copy(piece.data.begin(), piece.data.end(), image.begin() + piece.address);
  return image;
}

// Gives each test its own directory and two views of a file in it: local() is the path the test
// and its tools use, file() the path handed to the program under test. hex() writes through the
// first and returns the second, so its result can go straight behind a switch.
class ProgrammingE2e : public BothBuilds {
 protected:
  std::string file(const std::string& name) const {
    return programPath(build(), dir_ + "/" + name);
  }
  // Writes content to name in the test's directory; the path the program gets.
  std::string hex(const std::string& name, const std::string& content) {
    EXPECT_TRUE(writeFile(dir_ + "/" + name, content));
    return file(name);
  }
  std::string local(const std::string& name) const { return dir_ + "/" + name; }

  void SetUp() override {
    BothBuilds::SetUp();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name());
    // A parameterised test's name holds a slash before its parameter, which would split the
    // directory name in two.
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = testDirectory(name);
  }

  std::string dir_;
};

TEST_P(ProgrammingE2e, WorkedExampleApplicationFile) {
  ReaderSim sim(readerConfig(0x00));
  Bytes before = sim.systemArea();
  const std::string content = ":0420000001020304D2\r\n:00000001FF\r\n";
  // The percentage below rests on this size: the record's checksum ends at character 19, and 19 of
  // 34 is 55%.
  ASSERT_EQ(content.size(), 34u);
  ReaderRun run =
      runAgainstReader(build(), sim, "dostrel", 0x00, {"/kob:" + hex("a.hex", content)});

  EXPECT_EQ(run.process.out, run.head + "Erasing the Application     : Please wait..." +
                                 "\rErasing the Application     : Ready!            \n" +
                                 "\rFlashing Application        : 55% done.        " +
                                 "\rFlashing Application        : Ready!            \n");
  EXPECT_EQ(run.process.exitCode, 0);

  // What the program should write back: the counter goes up by one and the checksum down by one,
  // so the 32 bytes still add up to 0. Only the counter's low byte is changed here, which holds as
  // long as it is not FF.
  Bytes counted = before;
  const size_t app = SystemArea::APP_ERASE_COUNTER;
  counted[app] = static_cast<uint8_t>(counted[app] + 1);
  counted[SystemArea::CHECKSUM] = static_cast<uint8_t>(counted[SystemArea::CHECKSUM] - 1);
  // A system area write carries the count 16, a two-byte address and 16 bytes, so n = 1 sends
  // bytes 16 to 31 to address 0x0010.
  auto block = [&](uint8_t n) {
    Bytes params = joined({0x10, 0x00, uint8_t(n * 16)},
                          Bytes(counted.begin() + n * 16, counted.begin() + n * 16 + 16));
    return hexText(bootFrame(0x00, CMD_SIM_WRITE_SYSAREA, params));
  };
  // The order matters as much as the bytes: erase, read both halves of the record, write both back
  // with the new counter, write the flash, restart. The flash write's length 08 is the command,
  // the count 04, two address bytes and the four data bytes.
  EXPECT_EQ(stageRequests(sim),
            (std::vector<std::string>{"00 0B 02 86 01 71", "00 0B 04 84 10 00 00 64",
                                      "00 0B 04 84 10 00 10 74", block(0), block(1),
                                      "00 0B 08 89 04 20 00 01 02 03 04 55", "00 0B 01 01 F4"}));
  Bytes area = sim.systemArea();
  EXPECT_EQ(appCounter(area), appCounter(before) + 1);
  EXPECT_EQ(osCounter(area), osCounter(before));
  EXPECT_EQ(byteSum(area, 32), 0);
  EXPECT_EQ(firstDifference(sim.flash(), flashImage({{0x2000, {1, 2, 3, 4}}})), "");
}

// An erase answered with status 128 gets no "Ready!" and no counter update, but programming goes
// on and the run still succeeds.
TEST_P(ProgrammingE2e, EraseAnsweredWith128IsNotCounted) {
  ReaderSimConfig config = readerConfig(0x00);
  config.statusFault = {CMD_SIM_ERASE, 0};
  config.faultStatus = 0x80;
  ReaderSim sim(config);
  Bytes before = sim.systemArea();
  std::vector<Piece> pieces{{0x2000, {0xA1, 0xA2}}, {0x9000, {0xB1}}};
  const std::string content = hexFile(pieces);
  ReaderRun run =
      runAgainstReader(build(), sim, "dostrel", 0x00, {"/frm:" + hex("f.hex", content)});

  // The open "Please wait..." lines run on; the progress line overwrites them.
  EXPECT_EQ(run.process.out, run.head + eraseWaitText(OS_ERASE) + eraseWaitText(APP_ERASE) +
                                 flashingText(FULL_FILE, content));
  EXPECT_EQ(run.process.exitCode, 0);
  std::vector<std::string> requests = stageRequests(sim);
  // Two erases, two writes and the restart; the two system area reads and two writes that follow a
  // counted erase are absent.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], "00 0B 02 86 00 70");
  EXPECT_EQ(requests[1], "00 0B 02 86 01 71");
  EXPECT_EQ(requests[2],
            hexText(bootFrame(0x00, CMD_SIM_WRITE_FLASH, {2, 0x20, 0x00, 0xA1, 0xA2})));
  EXPECT_EQ(requests[3], hexText(bootFrame(0x00, CMD_SIM_WRITE_FLASH, {1, 0x90, 0x00, 0xB1})));
  EXPECT_EQ(requests[4], "00 0B 01 01 F4");
  EXPECT_EQ(sim.systemArea(), before);
  EXPECT_EQ(firstDifference(sim.flash(), flashImage(pieces)), "");
}

// The switches are given as full image, application, operating system and must run in the reverse
// order.
TEST_P(ProgrammingE2e, FilesRunAsOperatingSystemApplicationFullImageWhateverTheOrder) {
  ReaderSim sim(readerConfig(0x31));
  Bytes before = sim.systemArea();
  // The three files write to different addresses, so data left over from the first two would show
  // up in the final comparison with the full image alone.
  const std::string os = hexFile({{0x3000, {0x11, 0x12, 0x13, 0x14, 0x15}}});
  const std::string app = hexFile({{0x9000, {0x21, 0x22}}});
  std::vector<Piece> full{{0x2000, {0x31, 0x32, 0x33}}, {0xA000, {0x41}}};
  const std::string image = hexFile(full);
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", 0x31,
                                   {"/frm:" + hex("full.hex", image), "/kob:" + hex("app.hex", app),
                                    "/os:" + hex("os.hex", os)});

  EXPECT_EQ(run.process.out, run.head + erasedText(OS_ERASE) + flashingText(OS_FILE, os) +
                                 erasedText(APP_ERASE) + flashingText(APP_FILE, app) +
                                 erasedText(OS_ERASE) + erasedText(APP_ERASE) +
                                 flashingText(FULL_FILE, image));
  EXPECT_EQ(run.process.exitCode, 0);
  // Erase parameter 00 is the operating system and 01 the application; the full image needs both.
  EXPECT_EQ(eraseRequests(sim),
            (std::vector<std::string>{"31 0B 02 86 00 41", "31 0B 02 86 01 40", "31 0B 02 86 00 41",
                                      "31 0B 02 86 01 40"}));
  // Each file counts its own erase; the full image erased what the others wrote.
  Bytes area = sim.systemArea();
  EXPECT_EQ(osCounter(area), osCounter(before) + 2);
  EXPECT_EQ(appCounter(area), appCounter(before) + 2);
  EXPECT_EQ(firstDifference(sim.flash(), flashImage(full)), "");
  EXPECT_EQ(sim.stats().writesOverUnerased, 0u);
}

TEST_P(ProgrammingE2e, FiveFailedWritesEndTheRunWithoutRestart) {
  ReaderSimConfig config = readerConfig(0x31);
  // Only the second record is refused, so the first still reaches the flash and its percentage is
  // printed.
  config.refuseFlashAddress = 0x8010;
  ReaderSim sim(config);
  std::vector<Piece> pieces{{0x8000, randomBytes(16, 1)}, {0x8010, randomBytes(16, 2)}};
  const std::string app = hexFile(pieces);
  // Two records of 43 characters plus line ends, and 13 for the last line. The first record ends
  // at 43, and 43 of 103 is 41%.
  ASSERT_EQ(app.size(), 103u);
  ReaderRun run = runAgainstReader(
      build(), sim, "dostrel", 0x31,
      {"/kob:" + hex("app.hex", app), "/frm:" + hex("full.hex", hexFile({{0x2000, {1}}}))});

  EXPECT_EQ(run.process.out, run.head + erasedText(APP_ERASE) +
                                 "\rFlashing Application        : 41% done.        " +
                                 "\nError! Unexpected error while writing the Flash!\n\n");
  EXPECT_EQ(run.process.exitCode, 6);
  // Each of the five attempts is expected to cost at least 1.1 s. Only a lower bound is checked,
  // so a slow machine cannot fail it.
  EXPECT_GE(run.process.seconds, 5 * 1.1);

  std::vector<std::string> requests = stageRequests(sim);
  Bytes refused = joined({16, 0x80, 0x10}, pieces[1].data);
  // Erase, system area read and write, the first record, then five attempts at
  // the second; no full image and no restart afterwards.
  ASSERT_EQ(requests.size(), 11u);
  EXPECT_EQ(requests[0], "31 0B 02 86 01 40");
  EXPECT_EQ(requests[5], hexText(bootFrame(0x31, CMD_SIM_WRITE_FLASH,
                                           joined({16, 0x80, 0x00}, pieces[0].data))));
  for (size_t i = 6; i < 11; ++i)
    EXPECT_EQ(requests[i], hexText(bootFrame(0x31, CMD_SIM_WRITE_FLASH, refused))) << i;
  EXPECT_EQ(firstDifference(sim.flash(), flashImage({pieces[0]})), "");
}

// The whole file has to be checked before the erase. Three of the cases begin with a valid record,
// so a program that checked only as it went would already have erased the flash when it met the
// error.
TEST_P(ProgrammingE2e, BadFileErasesAndWritesNothing) {
  Piece good{0x2000, randomBytes(16, 3)};
  std::string objcopyError;
  // --change-addresses moves the start address along with the data, which makes objcopy write a
  // start address record.
  ASSERT_TRUE(objcopyHex(dir_, {0x2000, randomBytes(40, 4)}, {"--change-addresses", "0x2000"},
                         local("objcopy.hex"), objcopyError))
      << objcopyError;
  const std::string objcopyFile = readFile(local("objcopy.hex"));
  // Four bytes, address 0000, type 03: without this record the case below would not meet an
  // unsupported type.
  ASSERT_NE(objcopyFile.find(":04000003"), std::string::npos) << objcopyFile;

  struct Case {
    const char* name;
    const char* option;
    std::string content;  // empty: no such file
    int exitCode;
    std::string message;
  };
  // The exit code goes with the switch: 5 for /os:, 6 for /kob:, 7 for /frm:. In the first case
  // the second record fails by a checksum one too high, in the next by 17 data bytes, one over the
  // limit.
  const std::vector<Case> cases{
      {"bad-checksum", "/os:",
       hexRecord(0, 0x2000, good.data) + "\r\n" + hexRecord(0, 0x2010, {1, 2}, 1) + "\r\n" +
           ":00000001FF\r\n",
       5, "\n\nError! Record checksum not valid!\n\n"},
      {"too-large", "/os:",
       hexRecord(0, 0x2000, good.data) + "\r\n" + hexRecord(0, 0x2010, Bytes(17, 0x5A)) + "\r\n" +
           ":00000001FF\r\n",
       5, "\n\nError! Record too large!\n\n"},
      {"no-end-of-file", "/kob:", hexRecord(0, 0x8000, good.data) + "\r\n", 6,
       "\n\nError! Unexpected end of file!\n\n"},
      {"start-address", "/frm:", objcopyFile, 7, "\nError! Unsupported recordtype!\n\n"},
      {"missing", "/kob:", "", 6, "Error! Cannot find file '" + file("missing.hex") + "'\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderSim sim(readerConfig(0x31));
    Bytes before = sim.systemArea();
    std::string path =
        c.content.empty() ? file("missing.hex") : hex(std::string(c.name) + ".hex", c.content);
    ReaderRun run = runAgainstReader(build(), sim, "dostrel", 0x31, {c.option + path});
    EXPECT_EQ(run.process.out, run.head + c.message);
    EXPECT_EQ(run.process.exitCode, c.exitCode);
    EXPECT_EQ(stageRequests(sim), std::vector<std::string>{});  // no erase, write or restart
    EXPECT_EQ(sim.systemArea(), before);
    EXPECT_EQ(firstDifference(sim.flash(), flashImage({})), "");
  }
}

// srec_cat and objcopy split and address the data in their own way. The program has to take 16-bit
// addresses, segment records and an unaligned start alike, and the flash must equal the input
// bytes.
TEST_P(ProgrammingE2e, FilesFromOtherToolsProgramByteForByte) {
  enum Tool { SrecCat16Bit, SrecCatSegmented, Objcopy };
  struct Case {
    const char* name;
    Tool tool;
    std::vector<Piece> pieces;
    // Proves that the tool wrote the addressing form the case is about: ":10200000" is 16 data
    // bytes at 0x2000, ":020000020000FC" a type 02 record with segment 0.
    std::string firstRecord;
  };
  // 300 is no multiple of 16 and 0x9001 is odd, so short records and unaligned addresses come up.
  std::vector<Piece> both{{0x2000, randomBytes(300, 5)}, {0x9001, randomBytes(77, 6)}};
  const std::vector<Case> cases{
      {"srec_cat-16-bit", SrecCat16Bit, both, ":10200000"},
      {"srec_cat-segmented", SrecCatSegmented, both, ":020000020000FC"},
      {"objcopy", Objcopy, {{0x8003, randomBytes(200, 7)}}, ":10800300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".hex";
    std::string error;
    // --change-section-address moves only the data section, so here objcopy writes no start
    // address record, which the program would refuse.
    bool made =
        c.tool == Objcopy
            ? objcopyHex(dir_, c.pieces[0], {"--change-section-address", ".data=0x8003"},
                         local(name), error)
            : srecCatHex(dir_, c.pieces,
                         {c.tool == SrecCat16Bit ? "-Address_Length=2" : "-Address_Length=3"},
                         local(name), error);
    ASSERT_TRUE(made) << error;
    const std::string content = readFile(local(name));
    ASSERT_EQ(content.compare(0, c.firstRecord.size(), c.firstRecord), 0) << content;

    ReaderSim sim(readerConfig(0x31));
    // The srec_cat files hold data for both regions and run as a full image; objcopy's holds one
    // piece and runs as an application.
    bool full = c.tool != Objcopy;
    ReaderRun run =
        runAgainstReader(build(), sim, "dostrel", 0x31, {(full ? "/frm:" : "/kob:") + file(name)});
    EXPECT_EQ(run.process.out,
              run.head + (full ? erasedText(OS_ERASE) + erasedText(APP_ERASE) +
                                     flashingText(FULL_FILE, content)
                               : erasedText(APP_ERASE) + flashingText(APP_FILE, content)));
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(firstDifference(sim.flash(), flashImage(c.pieces)), "");
    EXPECT_EQ(sim.stats().writesOverUnerased, 0u);
  }
}

TEST_P(ProgrammingE2e, FullImageFromSrecCatCoversTheWholeRange) {
  Piece image{0x2000, randomBytes(0xEFFF - 0x2000, 8)};  // up to 0xEFFE
  std::string error;
  ASSERT_TRUE(srecCatHex(dir_, {image}, {"-Address_Length=2"}, local("full.hex"), error)) << error;
  const std::string content = readFile(local("full.hex"));
  // 53247 bytes make 3327 full records and one of 15; the extra colon is the end-of-file record.
  ASSERT_EQ(std::count(content.begin(), content.end(), ':'), 3328 + 1);

  ReaderSim sim(readerConfig(0x31));
  sim.setFlash(0, Bytes(SIM_FLASH_SIZE, 0x00));  // old contents that the erase must clear
  ReaderRun run =
      runAgainstReader(build(), sim, "dostrel", 0x31, {"/frm:" + file("full.hex")}, 240000);
  EXPECT_EQ(run.process.out, run.head + erasedText(OS_ERASE) + erasedText(APP_ERASE) +
                                 flashingText(FULL_FILE, content));
  EXPECT_EQ(run.process.exitCode, 0);
  EXPECT_EQ(sim.stats().flashWrites, 3328u);
  EXPECT_EQ(sim.stats().writesOverUnerased, 0u);
  // 0xEFFF is never written and stays erased.
  EXPECT_EQ(firstDifference(sim.flash(), erasedThenWritten(0x00, OS_BEGIN, FLASH_END, {image})),
            "");
}

TEST_P(ProgrammingE2e, FullRunRewritesTheSystemAreaAndProgramsBothFiles) {
  Piece os{0x2000, randomBytes(2000, 9)};
  Piece app{0x8000, randomBytes(3000, 10)};
  std::string error;
  ASSERT_TRUE(srecCatHex(dir_, {os}, {"-Address_Length=2"}, local("os.hex"), error)) << error;
  // Reuses the name piece0.bin in the directory; os.hex is finished by then and no longer needs
  // it. The address length differs, so the run covers both addressing forms.
  ASSERT_TRUE(srecCatHex(dir_, {app}, {"-Address_Length=3"}, local("app.hex"), error)) << error;
  const std::string osContent = readFile(local("os.hex"));
  const std::string appContent = readFile(local("app.hex"));

  ReaderSim sim(readerConfig(0x31));
  sim.setFlash(0, Bytes(SIM_FLASH_SIZE, 0x00));
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", 0x31,
                                   {"/r", "/os:" + file("os.hex"), "/kob:" + file("app.hex")});
  // The reader's own record: serial 12345, address 31, both counters 1.
  EXPECT_EQ(run.process.out,
            run.head + "System Area is correct!\n" + "  Serial number             : 12345\n" +
                "  Reader Address (hex)      : 31\n" + "  Host Address (hex)        : FE\n" +
                "  OS flash erase counter    : 1\n" + "  KOB flash erase counter   : 1\n\n" +
                "System Area is flashed correctly!\n" + erasedText(OS_ERASE) +
                flashingText(OS_FILE, osContent) + erasedText(APP_ERASE) +
                flashingText(APP_FILE, appContent));
  EXPECT_EQ(run.process.exitCode, 0);

  // The fresh record with counters 1, each raised by its file's erase.
  Bytes area = sim.systemArea();
  // Read low byte first, 39 30 is 0x3039, the serial number 12345; the two 02 00 pairs are the
  // counters. The 32nd byte is left out here and covered by the sum below.
  EXPECT_EQ(hexText(Bytes(area.begin(), area.begin() + 31)),
            "39 30 00 00 01 31 FE E2 04 3A 0C 00 00 02 00 02 00 01 00 00 03 DC C9 46 3C 00 0B "
            "00 00 00 00");
  EXPECT_EQ(byteSum(area, 32), 0);
  EXPECT_EQ(Bytes(area.begin() + 32, area.end()), Bytes(SIM_SYSTEM_AREA_SIZE - 32, 0xFF));
  EXPECT_EQ(firstDifference(sim.flash(), erasedThenWritten(0x00, OS_BEGIN, FLASH_END, {os, app})),
            "");
  EXPECT_EQ(sim.stats().writesOverUnerased, 0u);
  const std::vector<std::string> stages = stageRequests(sim);
  // Has to stop the test, because back() on an empty list is undefined.
  ASSERT_FALSE(stages.empty()) << "nothing reached the reader after the bootloader entry";
  EXPECT_EQ(stages.back(), "31 0B 01 01 C5");
}

// Record 2's first attempt gives up after 1500 + 1100 + 6000 ms; its reply comes
// 9100 ms after the request, in the pause before the second attempt. The reader
// refuses record 3's first attempt. Each reply must be taken for its own request
// only: record 3 is sent again and the flash holds the whole file.
TEST_P(ProgrammingE2e, LateReplyIsNeverTakenForALaterRequest) {
  ReaderSimConfig config = readerConfig(0x31);
  config.lateReply = {CMD_SIM_WRITE_FLASH, 1, 1};
  config.lateReplyMs = 9100;
  // Counts the writes as they arrive: record 1, record 2, record 2 again, so the fourth is record
  // 3's first attempt.
  config.refuseFlashWriteFirst = 4;
  config.refuseFlashWriteCount = 1;
  ReaderSim sim(config);
  std::vector<Piece> pieces;
  for (uint32_t i = 0; i < 4; ++i) pieces.push_back({0x2000 + 16 * i, randomBytes(16, 20 + i)});
  const std::string os = hexFile(pieces);
  ReaderRun run = runAgainstReader(build(), sim, "dostrel", 0x31, {"/os:" + hex("os.hex", os)});

  EXPECT_EQ(run.process.out, run.head + erasedText(OS_ERASE) + flashingText(OS_FILE, os));
  EXPECT_EQ(run.process.exitCode, 0);
  // Only the low address byte depends on i, which is enough for four records from 0x2000 to
  // 0x2030.
  auto write = [&](size_t i) {
    return hexText(bootFrame(0x31, CMD_SIM_WRITE_FLASH,
                             joined({16, 0x20, static_cast<uint8_t>(16 * i)}, pieces[i].data)));
  };
  std::vector<std::string> requests = stageRequests(sim);
  // If replies were matched by position, the one to the second attempt at record 2 would pass for
  // record 3's and hide the refusal; record 3 would then be sent once and the count would be 11.
  ASSERT_EQ(requests.size(), 12u) << hexFrames(sim.requests());
  // Erase, system area read and write, then records 1, 2, 2, 3, 3, 4 and the restart.
  EXPECT_EQ(std::vector<std::string>(requests.begin() + 5, requests.end()),
            (std::vector<std::string>{write(0), write(1), write(1), write(2), write(2), write(3),
                                      "31 0B 01 01 C5"}));
  EXPECT_EQ(firstDifference(sim.flash(), flashImage(pieces)), "");
}

// The erase line must be on the console while the reader takes 4 s to erase, not
// only once the program has ended.
TEST_P(ProgrammingE2e, EraseLineIsShownWhileTheEraseRuns) {
  ReaderSimConfig config = readerConfig(0x31);
  config.lateReply = {CMD_SIM_ERASE, 1};
  config.lateReplyMs = 4000;
  const std::string os = hexFile({{0x2000, {1, 2, 3}}});
  ProcessOptions options;
  options.watchFor = "Erasing the Operating System: Please wait...";
  SimulatedRun run =
      runWithReader(build(), config, "dostrel", {"/a:31", "/os:" + hex("os.hex", os)}, options);
  EXPECT_EQ(run.result.out, bannerText("dostrel") + connectedLine(0x31, run.portName) +
                                erasedText(OS_ERASE) + flashingText(OS_FILE, os));
  EXPECT_EQ(run.result.exitCode, 0);
  // A negative time means that the text was not seen, and it would pass the comparison that
  // follows.
  ASSERT_GE(run.result.watchSeenSeconds, 0.0) << "the erase line never came";
  // The erase takes 4 s, so a line shown at once comes at least that long before the end; 3 leaves
  // a second of slack.
  EXPECT_LT(run.result.watchSeenSeconds, run.result.seconds - 3.0)
      << "the erase line came only when the program ended";
}

// An operating-system file that fails ends the run: the application and full
// image files given with it are not attempted, and there is no restart.
TEST_P(ProgrammingE2e, FailingOperatingSystemFileEndsTheRun) {
  ReaderSimConfig config = readerConfig(0x31);
  config.refuseFlashAddress = 0x2000;
  ReaderSim sim(config);
  Bytes before = sim.systemArea();
  Piece record{0x2000, randomBytes(16, 30)};
  const std::string os = hexFile({record});
  ReaderRun run = runAgainstReader(
      build(), sim, "dostrel", 0x31,
      {"/frm:" + hex("full.hex", hexFile({{0x3000, {1}}})),
       "/kob:" + hex("app.hex", hexFile({{0x9000, {2}}})), "/os:" + hex("os.hex", os)});
  EXPECT_EQ(run.process.out, run.head + erasedText(OS_ERASE) +
                                 "\nError! Unexpected error while writing the Flash!\n\n");
  EXPECT_EQ(run.process.exitCode, 5);
  std::vector<std::string> requests = stageRequests(sim);
  // The erase, its system area read and write, five attempts at the record.
  ASSERT_EQ(requests.size(), 10u) << hexFrames(sim.requests());
  EXPECT_EQ(eraseRequests(sim), std::vector<std::string>{"31 0B 02 86 00 41"});
  const std::string attempt =
      hexText(bootFrame(0x31, CMD_SIM_WRITE_FLASH, joined({16, 0x20, 0x00}, record.data)));
  for (size_t i = 5; i < 10; ++i) EXPECT_EQ(requests[i], attempt) << i;
  // The erase did happen, so it stays counted although the file failed.
  EXPECT_EQ(osCounter(sim.systemArea()), osCounter(before) + 1);
  EXPECT_EQ(firstDifference(sim.flash(), flashImage({})), "");
}

// Programming as either program, with its own application switch; /b leaves the
// reader in its bootloader after a file that was programmed, with exit code 0.
TEST_P(ProgrammingE2e, EitherProgramProgramsItsApplicationAndBKeepsTheBootloader) {
  // The last switch is left open at its colon and gets the file path; restarted tells whether the
  // run should end with a restart.
  struct Case {
    const char* program;
    std::vector<std::string> switches;
    bool restarted;
  };
  const std::vector<Case> cases{{"tarnwick", {"/zel:"}, true}, {"dostrel", {"/b", "/kob:"}, false}};
  Piece piece{0x8000, randomBytes(40, 31)};
  // hexFile writes one record per piece, so the 40 bytes are split by hand into 16, 16 and 8.
  const std::string app =
      hexFile({{0x8000, Bytes(piece.data.begin(), piece.data.begin() + 16)},
               {0x8010, Bytes(piece.data.begin() + 16, piece.data.begin() + 32)},
               {0x8020, Bytes(piece.data.begin() + 32, piece.data.end())}});
  const std::string path = hex("app.hex", app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ReaderSim sim(readerConfig(0x31));
    std::vector<std::string> args = c.switches;
    args.back() += path;
    ReaderRun run = runAgainstReader(build(), sim, c.program, 0x31, args);
    EXPECT_EQ(run.process.out, run.head + erasedText(APP_ERASE) + flashingText(APP_FILE, app));
    EXPECT_EQ(run.process.exitCode, 0);
    EXPECT_EQ(firstDifference(sim.flash(), flashImage({piece})), "");
    const std::vector<std::string> stages = stageRequests(sim);
    ASSERT_FALSE(stages.empty());
    // With /b the last request is the final flash write instead, so the comparison must come out
    // false.
    EXPECT_EQ(stages.back() == "31 0B 01 01 C5", c.restarted) << stages.back();
    EXPECT_EQ(sim.stats().restarts, c.restarted ? 1u : 0u);
    EXPECT_EQ(sim.mode(), c.restarted ? SimMode::Application : SimMode::Held);
  }
}

// Supplies the build that build() returns; without it the tests above are defined but not run.
INSTANTIATE_FOR_BOTH_BUILDS(ProgrammingE2e);

}  // namespace
