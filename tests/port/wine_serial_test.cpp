// The Windows serial port, built with mingw-w64 and run under Wine against a
// pseudo-terminal linked as COM<n>; this process plays the peer on the master.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/pty.h"
#include "support/wine.h"

namespace {

constexpr const char* kInvalidArg = "2147942487";  // 0x80070057

using Results = std::map<std::string, std::string>;

Results parse(const std::string& out) {
  Results results;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos) results[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return results;
}

int number(const Results& results, const std::string& key) {
  auto found = results.find(key);
  return found == results.end() ? -1 : std::stoi(found->second);
}

class WinePort : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    selftest = wine::exe("serial_selftest");
    if (wine::loader().empty()) {
      missing = "Wine is not installed";
    } else if (selftest.empty()) {
      missing = "serial_selftest.exe not found under " + wine::windowsBuildDir();
    }
    if (!missing.empty()) {
      if (wine::required()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(wine::ensurePrefix());
    ASSERT_TRUE(pty.ok());
    com = wine::allocateComNumber();
    ASSERT_TRUE(wine::linkComPort(com, pty.slavePath));
  }

  void TearDown() override {
    stopPeer();
    if (com != 0) wine::unlinkComPort(com);
  }

  // Answers requests on the master while the scenario runs: "R" -> "old",
  // "S" -> "new", "D" -> "ab", "ping" -> "pong". Everything received is kept.
  void startPeer() {
    peer = std::thread([this] {
      std::string pending;
      while (!stop) {
        std::string got = pty.receive(1, 20);
        if (got.empty()) continue;
        received += got;
        pending += got;
        if (got == "R") pty.send("old");
        if (got == "S") pty.send("new");
        if (got == "D") pty.send("ab");
        if (pending.find("ping") != std::string::npos) {
          pty.send("pong");
          pending.clear();
        }
      }
    });
  }

  void stopPeer() {
    stop = true;
    if (peer.joinable()) peer.join();
  }

  Results runScenario(const std::string& scenario) {
    startPeer();
    ProcessOptions options;
    options.timeoutMs = 60000;
    ProcessResult result = wine::run(selftest, {scenario, std::to_string(com)}, options);
    stopPeer();
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return parse(result.out);
  }

  std::string selftest;
  Pty pty;
  int com = 0;
  std::thread peer;
  std::atomic<bool> stop{false};
  std::string received;
};

TEST_F(WinePort, OpenOnOpenPortGives1247AndThePortKeepsWorking) {
  Results r = runScenario("open-twice");
  EXPECT_EQ(r["open"], "0");
  EXPECT_EQ(r["eventMask"], "193");
  EXPECT_EQ(r["second"], "1247");
  EXPECT_EQ(r["lastError"], "1247");
  EXPECT_EQ(r["write"], "0");
  EXPECT_EQ(r["written"], "4");
  EXPECT_EQ(received, "ping");
  EXPECT_EQ(r["read"], "0");
  EXPECT_EQ(r["data"], "pong");
  EXPECT_EQ(r["close"], "0");
  EXPECT_EQ(r["closeAgain"], "0");
}

TEST_F(WinePort, ClosedPortGives6AndClearsCounters) {
  Results r = runScenario("closed");
  for (const char* key : {"setup", "setEventChar", "setEventMask", "waitEvent", "setHandshaking",
                          "setReadTimeouts", "writeString", "write", "read", "purge", "sendBreak",
                          "getterError", "takeCommErrorsError"}) {
    EXPECT_EQ(r[key], "6") << key;
  }
  // The self-test prints getter results plus one, so -1 shows as 0.
  for (const char* key : {"writeCount", "readCount", "getBaudRate", "getParity", "getHandshaking",
                          "takeCommErrors", "close"}) {
    EXPECT_EQ(r[key], "0") << key;
  }
}

TEST_F(WinePort, ReadTimeLimitPurgeAndReadModes) {
  Results r = runScenario("timeout");
  EXPECT_EQ(r["open"], "0");
  EXPECT_EQ(r["mode1"], "0");
  EXPECT_EQ(r["read"], "1460");
  EXPECT_GE(number(r, "readMs"), 240);
  EXPECT_LT(number(r, "readMs"), 600);
  EXPECT_EQ(r["readCount"], "0");

  // "old" arrived before the purge and is gone; the read gets the fresh "new".
  EXPECT_EQ(received.substr(0, 2), "RS");
  EXPECT_EQ(r["purge"], "0");
  EXPECT_EQ(r["fresh"], "0");
  EXPECT_EQ(r["freshData"], "new");

  // Mode 0 hands over what has arrived at once, fewer bytes than asked for.
  EXPECT_EQ(r["waiting0"], "0");
  EXPECT_EQ(r["waiting0Data"], "ab");
  EXPECT_LT(number(r, "waiting0Ms"), 100);
  // On an empty line Windows completes the mode-0 read at once with 0 bytes;
  // Wine 8 leaves such an overlapped read pending until the limit cancels it.
  // Either way nothing is reported as read.
  EXPECT_EQ(r["read0Count"], "0");
  if (r["read0"] == "0") {
    EXPECT_LT(number(r, "read0Ms"), 100);
  } else {
    EXPECT_EQ(r["read0"], "1460");
  }

  EXPECT_EQ(r["limit0"], "1460");
  EXPECT_LT(number(r, "limit0Ms"), 50);
  EXPECT_EQ(r["limit0Count"], "0");
}

TEST_F(WinePort, InvalidModesGiveInvalidArgAndLeaveSettingsAlone) {
  Results r = runScenario("modes");
  EXPECT_EQ(r["open"], "0");
  EXPECT_EQ(r["handshaking2"], "0");
  EXPECT_EQ(r["handshakingBefore"], "2");
  EXPECT_EQ(r["invalidHandshaking"], kInvalidArg);
  EXPECT_EQ(r["handshakingAfter"], "2");
  EXPECT_EQ(r["invalidTimeouts"], kInvalidArg);
  // Still mode 0: two bytes waiting satisfy a 3-byte read at once.
  EXPECT_EQ(r["readAfter"], "0");
  EXPECT_EQ(r["readAfterData"], "ab");
  EXPECT_LT(number(r, "readAfterMs"), 100);

  // Ptys take no parity, and Wine cannot tell DTR handshaking from termios, so
  // only that the settings are accepted is checked for parity 2 and mode 1.
  EXPECT_EQ(r["parity2"], "0");
  EXPECT_EQ(r["parity0"], "0");
  EXPECT_EQ(r["getParity0"], "0");
  EXPECT_EQ(r["baud"], "9600");
  EXPECT_EQ(r["handshake1"], "0");
  EXPECT_EQ(r["handshake2"], "0");
  EXPECT_EQ(r["gethandshake2"], "2");
  EXPECT_EQ(r["handshake0"], "0");
  EXPECT_EQ(r["gethandshake0"], "0");
}

TEST_F(WinePort, SecondProcessOpeningTheSamePort) {
  Results r = runScenario("second");
  EXPECT_EQ(r["holder"], "0");
  ASSERT_EQ(r["childExit"], "0");
  ASSERT_EQ(r.count("open"), 1u) << "the second process reported nothing";
  EXPECT_EQ(r["open"], "5");
  EXPECT_EQ(r["check"], "3");  // checkPort 2, printed plus one
}

}  // namespace
