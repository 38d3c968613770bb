/*
 * Runs enterBootloader and restartReader against a scripted reader on the fake clock and checks
 * the exact frames, times, console text and results. The expected course is a first request chosen
 * by programVariant, then probes until one is properly answered, then a hold frame whose reply
 * decides the result. Answers are used up in the order of the frames, so each queue has to line up
 * with the frames expected, with silence() filling the place of a request that gets no reply. The
 * options, variant, clock, keys and link port are global, so the fixture and the loops set them
 * anew.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/link.h"
#include "options/run_options.h"
#include "support/fake_platform.h"
#include "support/scripted_port.h"

namespace {

// The request frames start with 0x31, the value SetUp gives currentAddress; change the two
// together.
const Bytes BOOT_REQUEST = {0x31, 0x0A, 0xE5};
const Bytes PROBE = {0x31, 0x02, 0x0C, 0xC0};
const Bytes RESTART = {0x31, 0x0B, 0x01, 0x01, 0xC5};
const Bytes HOLD = {0x31, 0x0B, 0x01, 0x82, 0x46};
const Bytes PROBE_ANSWER = {0xFE, 0x0C, 0x0D};

const std::string PROMPT =
    "Cannot enter bootloader mode! You can try to enter bootloader\n"
    "mode manually by switching the power off and on.\n\n"
    "Press any key immediately after the power is switched on again\n"
    "or press 'q' to quit now: \n\n";

// With a silent reader a probe costs 50 + 250 + 1100 + 1000 ms, so a ten-second
// window sends five (the last starting at 9650 ms).
constexpr size_t PROBES_PER_SILENT_WINDOW = 5;

std::vector<Bytes> framesOf(const ScriptedPort& port) {
  std::vector<Bytes> frames;
  for (const ScriptedPort::Frame& frame : port.frames) frames.push_back(frame.bytes);
  return frames;
}

class BootloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    runOptions.currentAddress = 0x31;
    programVariant = &TARNWICK_VARIANT;
  }
  void TearDown() override {
    runOptions = RunOptions();
    programVariant = &DOSTREL_VARIANT;
    // The port is a member of the fixture and dies with it, so the global link must not keep
    // pointing to it.
    setLinkPort(nullptr);
  }

  static std::vector<Bytes> silentWindows(Bytes first, size_t windows) {
    // The first request appears once however many windows follow: three windows give 1 + 3 * 5 =
    // 16 frames.
    std::vector<Bytes> frames = {first};
    frames.insert(frames.end(), windows * PROBES_PER_SILENT_WINDOW, PROBE);
    return frames;
  }

  ScriptedPort port;
};

TEST_F(BootloaderTest, FirstProbeAnsweredInBothVariants) {
  struct Case {
    const ProgramVariant* variant;
    Bytes first;
  };
  for (const Case& c : {Case{&TARNWICK_VARIANT, BOOT_REQUEST}, Case{&DOSTREL_VARIANT, RESTART}}) {
    SCOPED_TRACE(c.variant->programName);
    fake::reset();
    ScriptedPort reader;
    programVariant = c.variant;
    // An answer to the first request still waiting would spoil the probe's reply
    // unless the purge before the probe drops it.
    reader.answerNext(bootReply({0x00, 0x00}));
    reader.answerNext(PROBE_ANSWER, 2);
    reader.answerNext(bootReply({0x00, 0x00}), 2);
    uint32_t start = fake::now;
    EXPECT_TRUE(enterBootloader(reader));
    ASSERT_EQ(reader.frames.size(), 3u);
    EXPECT_EQ(reader.frames[0].bytes, c.first);
    EXPECT_EQ(reader.frames[1].bytes, PROBE);
    EXPECT_EQ(reader.frames[2].bytes, HOLD);
    if (c.variant->sendsBootRequest) {
      EXPECT_EQ(reader.frames[0].timeLimitMs, 50u);
    }
    // The probe follows a 50 ms pause and a purge.
    EXPECT_EQ(reader.frames[1].atMs - start, 50u);
    // The clock stands still between a purge and a write that directly follows it, so a purge made
    // just before the probe carries the probe's own time.
    EXPECT_NE(std::find(reader.purgeAtMs.begin(), reader.purgeAtMs.end(), reader.frames[1].atMs),
              reader.purgeAtMs.end());
    EXPECT_EQ(fake::console, "");
  }
}

TEST_F(BootloaderTest, ProbeRepliesThatAreNotAnAnswerKeepItProbing) {
  struct Case {
    const char* name;
    Bytes reply;
    bool counts;
  };
  Bytes thirteen(13, 0x00);
  Bytes badSum = bootReply(thirteen);
  badSum.back() ^= 0x01;
  Bytes failing = thirteen;
  failing[1] = 0x01;
  // Only the row with 13 payload bytes, a right checksum and status 0 counts as an answer; each
  // other row must lead to one more probe.
  const Case cases[] = {
      {"FB reply with L 2", bootReply({0x00, 0x00}), false},
      {"FB reply with L 13", bootReply(thirteen), true},
      {"FB reply with L 13, bad checksum", badSum, false},
      {"FB reply with L 13, status 1", bootReply(failing), false},
      {"FE 0C 0C", {0xFE, 0x0C, 0x0C}, false},
      {"FE 0B 0D, bad checksum", {0xFE, 0x0B, 0x0D}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ScriptedPort reader;
    reader.answerNext(silence());
    reader.answerNext(c.reply);
    // The real answer is queued for the second probe. If a bad reply were accepted, the hold frame
    // would follow at once and the frame list would come out one probe short.
    if (!c.counts) reader.answerNext(PROBE_ANSWER);
    reader.answerNext(bootReply({0x00, 0x00}));
    EXPECT_TRUE(enterBootloader(reader));
    std::vector<Bytes> expected = {BOOT_REQUEST, PROBE};
    if (!c.counts) expected.push_back(PROBE);
    expected.push_back(HOLD);
    EXPECT_EQ(framesOf(reader), expected);
    EXPECT_EQ(fake::console, "");
  }
}

TEST_F(BootloaderTest, SilentReaderGetsThePromptAfterTheWindow) {
  // An empty string means that no key is there to read, and it must end the attempt just as q
  // does.
  for (const char* keys : {"q", "Q", ""}) {
    SCOPED_TRACE(keys);
    fake::reset();
    fake::keys = keys;
    ScriptedPort reader;
    EXPECT_FALSE(enterBootloader(reader));
    EXPECT_EQ(framesOf(reader), silentWindows(BOOT_REQUEST, 1));
    EXPECT_EQ(fake::console, PROMPT);
    // Five probes of 2400 ms make 12000: the last one starts at 9650, within the ten seconds, and
    // still runs to its end.
    EXPECT_EQ(fake::now, PROBES_PER_SILENT_WINDOW * 2400u);
  }
}

TEST_F(BootloaderTest, AnyOtherKeyOpensANewWindowWithoutRepeatingTheRequest) {
  for (const ProgramVariant* variant : {&TARNWICK_VARIANT, &DOSTREL_VARIANT}) {
    SCOPED_TRACE(variant->programName);
    fake::reset();
    programVariant = variant;
    Bytes first = variant->sendsBootRequest ? BOOT_REQUEST : RESTART;
    fake::keys = "x";
    ScriptedPort reader;
    // This silence belongs to the first request and the five after it to the first window. The
    // seventh frame, the first probe of the second window, gets the answer, and the eighth is the
    // hold.
    reader.answerNext(silence());
    for (size_t i = 0; i < PROBES_PER_SILENT_WINDOW; ++i) reader.answerNext(silence());
    reader.answerNext(PROBE_ANSWER);
    reader.answerNext(bootReply({0x00, 0x00}));
    EXPECT_TRUE(enterBootloader(reader));
    std::vector<Bytes> expected = silentWindows(first, 1);
    expected.push_back(PROBE);
    expected.push_back(HOLD);
    EXPECT_EQ(framesOf(reader), expected);
    EXPECT_EQ(fake::console, PROMPT);
  }
}

TEST_F(BootloaderTest, KeysOtherThanQKeepProbingUntilQ) {
  // The hex escape ends at the x, which is no hex digit, so the keys are 0x1B, x and q. The first
  // two each open another window and q ends the third.
  fake::keys = "\x1bxq";
  EXPECT_FALSE(enterBootloader(port));
  EXPECT_EQ(framesOf(port), silentWindows(BOOT_REQUEST, 3));
  EXPECT_EQ(fake::console, PROMPT + PROMPT + PROMPT);
}

TEST_F(BootloaderTest, FailedHoldGivesFalseWithoutThePrompt) {
  struct Case {
    const char* name;
    ScriptedAnswer hold;
  };
  Bytes badSum = bootReply({0x00, 0x00});
  badSum.back() ^= 0xFF;
  // Once a probe has been answered, a failed hold is final: exactly three frames are expected,
  // with no return to probing and no prompt.
  const Case cases[] = {{"status", answer(bootReply({0x00, 0x05}))},
                        {"checksum", answer(badSum)},
                        {"silent", silence()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ScriptedPort reader;
    reader.answerNext(silence());
    reader.answerNext(PROBE_ANSWER);
    reader.answerNext(c.hold);
    EXPECT_FALSE(enterBootloader(reader));
    ASSERT_EQ(reader.frames.size(), 3u);
    EXPECT_EQ(reader.frames[2].bytes, HOLD);
    EXPECT_EQ(fake::console, "");
  }
}

TEST_F(BootloaderTest, FailedBootRequestWriteGivesFalseAtOnce) {
  for (uint32_t code : {SERIAL_ERROR_TIMEOUT, 1167u, SERIAL_ERROR_INVALID_HANDLE}) {
    SCOPED_TRACE(code);
    fake::reset();
    // A waiting key shows whether the prompt was reached: x would be taken and open a new window,
    // so finding it still there proves that no key was read.
    fake::keys = "x";
    ScriptedPort reader;
    reader.writeResult = code;
    EXPECT_FALSE(enterBootloader(reader));
    // Failed writes are counted here but not stored in frames, so this count is what shows that
    // the request was not retried.
    EXPECT_EQ(reader.writeCalls, 1u);
    EXPECT_TRUE(reader.purgeAtMs.empty());
    EXPECT_TRUE(reader.reads.empty());
    EXPECT_EQ(fake::console, "");
    EXPECT_EQ(fake::keys, "x");
  }
}

TEST_F(BootloaderTest, TickCounterWrapMidWindowDoesNoHarm) {
  // The clock passes zero 3001 ms after the start, during the second probe. The frame count must
  // still match an ordinary window, which needs elapsed time to be computed so that it survives
  // the wrap.
  fake::now = 0xFFFFFFFFu - 3000;
  EXPECT_FALSE(enterBootloader(port));
  EXPECT_EQ(framesOf(port), silentWindows(BOOT_REQUEST, 1));
  EXPECT_EQ(fake::console, PROMPT);
}

TEST_F(BootloaderTest, RestartSendsOneFrameWithATenByteBuffer) {
  // An 11-byte reply fits the 50-byte buffer the other commands use, not this one.
  port.answerNext(bootReply({0x00, 0x00, 1, 2, 3, 4, 5}));
  // The payload of 7 plus three leading bytes and a checksum makes 11, one more than the buffer
  // holds, and this is reported as a bad checksum though the reply itself is well formed.
  EXPECT_EQ(restartReader(port), LINK_BAD_CHECKSUM);
  port.answerNext(bootReply({0x00, 0x07}));
  EXPECT_EQ(restartReader(port), 7);
  ASSERT_EQ(framesOf(port), (std::vector<Bytes>{RESTART, RESTART}));
  EXPECT_EQ(port.purgeAtMs, (std::vector<uint32_t>{0, 0}));  // before each request only
  EXPECT_EQ(fake::sleptMs, 0u);
}

TEST_F(BootloaderTest, ParameterlessOperationsUseTheLinkPort) {
  setLinkPort(&port);
  port.answerNext(silence());
  port.answerNext(PROBE_ANSWER);
  port.answerNext(bootReply({0x00, 0x00}));
  EXPECT_TRUE(enterBootloader());
  // No answer is left for this frame, so the reader stays silent; only the port the frame went to
  // matters here.
  restartReader();
  EXPECT_EQ(framesOf(port), (std::vector<Bytes>{BOOT_REQUEST, PROBE, HOLD, RESTART}));
}

}  // namespace
