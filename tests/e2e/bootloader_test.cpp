// Bootloader entry, the power-cycle prompt and the final restart, end to end
// against the simulated reader at address 0x31.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

const std::string BOOT_REQUEST = "31 0A E5\n";
const std::string PROBE = "31 02 0C C0\n";
const std::string HOLD = "31 0B 01 82 46\n";
const std::string RESTART = "31 0B 01 01 C5\n";

const std::string PROMPT =
    "Cannot enter bootloader mode! You can try to enter bootloader\n"
    "mode manually by switching the power off and on.\n\n"
    "Press any key immediately after the power is switched on again\n"
    "or press 'q' to quit now: \n\n";

std::string repeated(const std::string& frame, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += frame;
  return text;
}

size_t countOf(const SimulatedRun& run, const std::string& frame) {
  return static_cast<size_t>(std::count_if(
      run.requests.begin(), run.requests.end(),
      [&](const std::vector<uint8_t>& request) { return hexBytes(request) + "\n" == frame; }));
}

// The variant's way of asking for the bootloader.
std::string firstRequest(const std::string& program) {
  return program == "tarnwick" ? BOOT_REQUEST : RESTART;
}

// A reader whose application answers the restart before it starts its
// bootloader, so the second variant's first request costs no reply time-out.
ReaderSimConfig answeringReader() {
  ReaderSimConfig config;
  config.appRepliesToRestart = true;
  return config;
}

std::string connectedOutput(const std::string& program, unsigned address, const SimulatedRun& run) {
  return bannerText(program) + connectedLine(address, run.portName);
}

class Bootloader : public BothBuilds {};

TEST_P(Bootloader, EntryFramesAndFinalRestart) {
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    bool appRepliesToRestart;
    std::string frames;
    SimMode finalMode;
  };
  const std::vector<Case> cases = {
      {"first variant",
       "tarnwick",
       {"/a:31", "/os:"},
       true,
       BOOT_REQUEST + PROBE + HOLD + RESTART,
       SimMode::Application},
      {"second variant",
       "dostrel",
       {"/a:31", "/os:"},
       true,
       RESTART + PROBE + HOLD + RESTART,
       SimMode::Application},
      {"second variant, application silent to the restart",
       "dostrel",
       {"/a:31", "/os:"},
       false,
       RESTART + PROBE + HOLD + RESTART,
       SimMode::Application},
      {"first variant, /b",
       "tarnwick",
       {"/a:31", "/b", "/os:"},
       true,
       BOOT_REQUEST + PROBE + HOLD,
       SimMode::Held},
      {"second variant, /b",
       "dostrel",
       {"/os:", "/b", "/a:31"},
       true,
       RESTART + PROBE + HOLD,
       SimMode::Held},
      {"/a:131 keeps the low byte",
       "tarnwick",
       {"/a:131", "/os:"},
       true,
       BOOT_REQUEST + PROBE + HOLD + RESTART,
       SimMode::Application},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReaderSimConfig config;
    config.appRepliesToRestart = c.appRepliesToRestart;
    SimulatedRun run = runWithReader(build(), config, c.program, c.args);
    EXPECT_EQ(run.result.out, connectedOutput(c.program, 0x31, run));
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(hexFrames(run.requests), c.frames);
    EXPECT_EQ(run.stats.bootloaderStarts, 1u);
    EXPECT_EQ(run.finalMode, c.finalMode);
    EXPECT_EQ(run.stats.restarts, c.finalMode == SimMode::Application ? 1u : 0u);
  }
}

TEST_P(Bootloader, ProbeAnswersThatDoNotCount) {
  // An answer in the 0xFB form with length 13 counts like FE 0C 0D.
  ReaderSimConfig fb = answeringReader();
  fb.probeFb = true;
  fb.probeFbLength = 13;
  SimulatedRun run = runWithReader(build(), fb, "dostrel", {"/a:31", "/os:"});
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(hexFrames(run.requests), RESTART + PROBE + HOLD + RESTART);

  // Two answers with a wrong checksum: the third probe is the first that counts.
  ReaderSimConfig corrupt;
  corrupt.badChecksum = {CMD_SIM_PROBE, 2};
  run = runWithReader(build(), corrupt, "tarnwick", {"/a:31", "/os:"});
  EXPECT_EQ(run.result.out, connectedOutput("tarnwick", 0x31, run));
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(hexFrames(run.requests), BOOT_REQUEST + repeated(PROBE, 3) + HOLD + RESTART);

  // Well-formed 0xFB answers with status 0 but length 12 until three probes have
  // been answered that way; then FE 0C 0D.
  ReaderSimConfig shortFb;
  shortFb.probeFb = true;
  shortFb.probeFbLength = 12;
  auto answerProperlyLater = [](ReaderSim& sim) {
    if (sim.waitForRequests(4, 10000)) sim.setConfig(ReaderSimConfig());
  };
  run = runWithReader(build(), shortFb, "tarnwick", {"/a:31", "/os:"}, {}, answerProperlyLater);
  EXPECT_EQ(run.result.out, connectedOutput("tarnwick", 0x31, run));
  EXPECT_EQ(run.result.exitCode, 0);
  size_t probes = countOf(run, PROBE);
  EXPECT_GE(probes, 4u);
  EXPECT_EQ(hexFrames(run.requests), BOOT_REQUEST + repeated(PROBE, probes) + HOLD + RESTART);
}

// Ten seconds and more per build: the window expires once.
TEST_P(Bootloader, PromptThenAnyOtherKeyOpensANewWindow) {
  // Silent for the first five probes: a window holds four or five of them, so
  // the prompt comes once and the new window's probes bring the sixth answer.
  ReaderSimConfig config;
  config.silentProbes = 5;
  // The key is given only once the prompt is on the console: a prompt that is not
  // shown while the program waits for its key ends in the time limit.
  ProcessOptions options;
  options.stdinData = "x";
  options.watchFor = "or press 'q' to quit now: ";
  options.inputAfterWatch = true;
  options.timeoutMs = 40000;
  SimulatedRun run = runWithReader(build(), config, "tarnwick", {"/a:31", "/os:"}, options);
  EXPECT_FALSE(run.result.timedOut) << "the prompt was not shown while the program waited";
  EXPECT_GE(run.result.watchSeenSeconds, 10.0);
  EXPECT_EQ(run.result.out, connectedOutput("tarnwick", 0x31, run) + PROMPT);
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(hexFrames(run.requests), BOOT_REQUEST + repeated(PROBE, 6) + HOLD + RESTART);
  EXPECT_EQ(run.stats.bootloaderStarts, 1u);
  EXPECT_GE(run.result.seconds, 10.0);
}

// A reader that stays silent: one window, the prompt, then the key given (or
// end of input, when nobody is at the keyboard) ends the run.
void expectQuitAtThePrompt(Build build, const std::string& key) {
  ReaderSimConfig config = answeringReader();
  config.silentAfterBootMs = 60000;
  ProcessOptions options;
  options.stdinData = key;
  SimulatedRun run = runWithReader(build, config, "dostrel", {"/a:31", "/os:"}, options);
  EXPECT_EQ(run.result.out, connectedOutput("dostrel", 0x31, run) + PROMPT);
  EXPECT_EQ(run.result.exitCode, 2);
  // One window of four or five probes after the first restart, then nothing.
  size_t probes = countOf(run, PROBE);
  EXPECT_GE(probes, 4u);
  EXPECT_LE(probes, 5u);
  EXPECT_EQ(hexFrames(run.requests), RESTART + repeated(PROBE, probes));
  EXPECT_GE(run.result.seconds, 10.0);
  EXPECT_LT(run.result.seconds, 15.0);
}

TEST_P(Bootloader, QuitAtThePromptGivesExit2WithoutRestart) {
  expectQuitAtThePrompt(build(), "q");
}

TEST_P(Bootloader, EndOfInputAtThePromptQuitsToo) {
  expectQuitAtThePrompt(build(), "");
}

TEST_P(Bootloader, FailedHoldGivesExit2WithoutPrompt) {
  struct Case {
    const char* what;
    const char* program;
    ReaderSimConfig config;
  };
  std::vector<Case> cases = {{"status 0x80", "tarnwick", answeringReader()},
                             {"wrong checksum", "dostrel", answeringReader()},
                             {"no reply", "tarnwick", answeringReader()}};
  cases[0].config.statusFault = {CMD_SIM_ENTER_BOOT, 0};
  cases[1].config.badChecksum = {CMD_SIM_ENTER_BOOT, 0};
  cases[2].config.noReply = {CMD_SIM_ENTER_BOOT, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedRun run = runWithReader(build(), c.config, c.program, {"/a:31", "/os:"});
    EXPECT_EQ(run.result.out, connectedOutput(c.program, 0x31, run));
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_EQ(hexFrames(run.requests), firstRequest(c.program) + PROBE + HOLD);
  }
}

TEST_P(Bootloader, UnansweredFinalRestartStillGivesExit0) {
  // The application answers the first restart; the bootloader loses the final one.
  ReaderSimConfig config = answeringReader();
  config.noReply = {CMD_SIM_RESTART, 0};
  SimulatedRun run = runWithReader(build(), config, "dostrel", {"/a:31", "/os:"});
  EXPECT_EQ(run.result.out, connectedOutput("dostrel", 0x31, run));
  EXPECT_EQ(run.result.exitCode, 0);
  EXPECT_EQ(hexFrames(run.requests), RESTART + PROBE + HOLD + RESTART);
  EXPECT_EQ(run.stats.restarts, 0u);
  EXPECT_EQ(run.finalMode, SimMode::Held);
}

TEST_P(Bootloader, VanishingReaderEndsTheRunInBoundedTime) {
  // The reader closes its line on the hold command (request 3) without answering.
  ReaderSimConfig config;
  config.vanishAfterRequest = 3;
  SimulatedRun run = runWithReader(build(), config, "tarnwick", {"/a:31", "/os:"});
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_LT(run.result.seconds, 5.0);
  EXPECT_EQ(run.result.exitCode, 2);
  EXPECT_EQ(run.result.out, connectedOutput("tarnwick", 0x31, run));
  EXPECT_EQ(hexFrames(run.requests), BOOT_REQUEST + PROBE + HOLD);
}

INSTANTIATE_FOR_BOTH_BUILDS(Bootloader);

}  // namespace
