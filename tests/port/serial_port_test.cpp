// The POSIX serial port against real pseudo-terminals.
#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/pty.h"

namespace {

using Clock = std::chrono::steady_clock;

int msSince(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void pause(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Gives each test a new pseudo-terminal: the port under test holds the slave side and the test
// plays the device through pty. A failed assertion in SetUp() keeps the test body from running.
class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_EQ(port.open(pty.slavePath.c_str(), 32, 32), 0u);
  }

  // Reads length bytes in mode 1 within limitMs; the code and the bytes.
  std::string readExactly(uint32_t length, uint32_t limitMs, uint32_t& code) {
    std::string data(length, '\0');
    uint32_t count = 99;
    code = port.read(&data[0], length, &count, nullptr, limitMs);
    // A failed read gives an empty string. A count the port never wrote would stay at 99 and
    // stretch the string, so the caller's comparison would fail.
    data.resize(code == 0 ? count : 0);
    return data;
  }

  // Declared before port, so the port is destroyed while the terminal still exists.
  Pty pty;
  SerialPort port;
};

// The refused second open must leave the first one working, which a transfer in each direction on
// the old handle then shows.
TEST_F(PtyPort, OpenOnOpenPortGives1247AndKeepsTheFirstHandle) {
  EXPECT_EQ(port.getEventMask(), 0xC1u);
  int handle = port.portHandle;
  EXPECT_EQ(port.open(pty.slavePath.c_str(), 32, 32), SERIAL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(port.lastError, SERIAL_ERROR_ALREADY_INITIALIZED);
  EXPECT_EQ(port.portHandle, handle);

  uint32_t count = 0;
  EXPECT_EQ(port.write("ping", 4, &count, nullptr, 1000), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(pty.receive(4, 1000), "ping");
  // Mode 1 makes the read wait for all four bytes; in mode 0 it could return before they have
  // arrived.
  ASSERT_EQ(port.setReadTimeouts(1), 0u);
  ASSERT_TRUE(pty.send("pong"));
  uint32_t code;
  EXPECT_EQ(readExactly(4, 1000, code), "pong");
  EXPECT_EQ(code, 0u);
}

TEST_F(PtyPort, CloseIsAlwaysZeroAndReleasesTheDevice) {
  // A failure before the close is not left in lastError, open or closed.
  EXPECT_EQ(port.setReadTimeouts(7), SERIAL_E_INVALIDARG);
  EXPECT_EQ(port.close(), 0u);
  EXPECT_EQ(port.lastError, 0u);
  EXPECT_EQ(port.portHandle, kNoHandle);
  EXPECT_EQ(port.ioEvent, kNoHandle);
  // Besides showing that the port is closed, this leaves an error in lastError for the second
  // close to clear.
  EXPECT_EQ(port.purge(), SERIAL_ERROR_INVALID_HANDLE);
  EXPECT_EQ(port.close(), 0u);
  EXPECT_EQ(port.lastError, 0u);
  EXPECT_EQ(port.open(pty.slavePath.c_str(), 0, 0), 0u);
}

// Runs each call on a port that was never opened. The lambdas bring different signatures to one
// form, so that two loops can check them all for the same error.
TEST(ClosedPort, OperationsGive6AndClearTheCounter) {
  SerialPort port;
  char buffer[4];
  uint32_t count;
  const std::vector<std::pair<const char*, std::function<uint32_t()>>> operations = {
      {"setup", [&] { return port.setup(9600, 8, 0, 0); }},
      {"setEventChar", [&] { return port.setEventChar('x', true); }},
      {"setEventMask", [&] { return port.setEventMask(1); }},
      {"waitEvent", [&] { return port.waitEvent(nullptr, 10); }},
      {"setHandshaking", [&] { return port.setHandshaking(0); }},
      {"setReadTimeouts", [&] { return port.setReadTimeouts(1); }},
      {"writeString", [&] { return port.writeString("ab", nullptr, nullptr, 10); }},
      {"purge", [&] { return port.purge(); }},
      {"sendBreak", [&] { return port.sendBreak(); }},
      {"write",
       [&] {
         count = 99;
         uint32_t code = port.write("ab", 2, &count, nullptr, 10);
         // Folds the counter into the result: a count left at 99 gives 1099, which cannot match
         // the expected code.
         return count == 0 ? code : 1000 + count;
       }},
      {"read",
       [&] {
         count = 99;
         uint32_t code = port.read(buffer, 2, &count, nullptr, 10);
         return count == 0 ? code : 1000 + count;
       }},
  };
  for (const auto& operation : operations) {
    // A value no call sets, so an error left by the previous operation cannot pass for this one's.
    port.lastError = 12345;
    EXPECT_EQ(operation.second(), SERIAL_ERROR_INVALID_HANDLE) << operation.first;
    EXPECT_EQ(port.lastError, SERIAL_ERROR_INVALID_HANDLE) << operation.first;
  }

  // These calls signal failure in different ways: -1 for the line settings, 0 for masks,
  // characters and error flags, false for the modem lines. The lambdas turn each of them into -1.
  const std::vector<std::pair<const char*, std::function<int64_t()>>> getters = {
      {"getBaudRate", [&] { return port.getBaudRate(); }},
      {"getDataBits", [&] { return port.getDataBits(); }},
      {"getParity", [&] { return port.getParity(); }},
      {"getStopBits", [&] { return port.getStopBits(); }},
      {"getHandshaking", [&] { return port.getHandshaking(); }},
      {"getEventMask", [&] { return port.getEventMask() == 0 ? -1 : 0; }},
      {"getEventChar", [&] { return port.getEventChar() == 0 ? -1 : 0; }},
      {"takeCommErrors", [&] { return port.takeCommErrors() == 0 ? -1 : 0; }},
      {"isCtsOn", [&] { return port.isCtsOn() ? 0 : -1; }},
      {"isRlsdOn", [&] { return port.isRlsdOn() ? 0 : -1; }},
  };
  for (const auto& getter : getters) {
    port.lastError = 12345;
    EXPECT_EQ(getter.second(), -1) << getter.first;
    EXPECT_EQ(port.lastError, SERIAL_ERROR_INVALID_HANDLE) << getter.first;
  }
  EXPECT_EQ(port.close(), 0u);
  EXPECT_EQ(port.lastError, 0u);
  EXPECT_FALSE(port.cancelIo());
}

TEST_F(PtyPort, Mode1ReadTimesOutThenPurgeDropsOldBytes) {
  ASSERT_EQ(port.setReadTimeouts(1), 0u);
  char buffer[3];
  uint32_t count = 99;
  auto start = Clock::now();
  EXPECT_EQ(port.read(buffer, 3, &count, nullptr, 250), SERIAL_ERROR_TIMEOUT);
  int elapsed = msSince(start);
  EXPECT_EQ(port.lastError, SERIAL_ERROR_TIMEOUT);
  EXPECT_EQ(count, 0u);
  // The lower bound sits 5 ms under the 250 ms limit to allow for rounding; the upper one leaves
  // room for a late wake-up.
  EXPECT_GE(elapsed, 245);
  EXPECT_LT(elapsed, 450);

  ASSERT_TRUE(pty.send("old"));
  // Lets the old bytes reach the port first. If they came in after the purge, the next read would
  // return them instead of the new ones.
  pause(50);
  EXPECT_EQ(port.purge(), 0u);
  ASSERT_TRUE(pty.send("new"));
  uint32_t code;
  EXPECT_EQ(readExactly(3, 1000, code), "new");
  EXPECT_EQ(code, 0u);
}

// No mode is set here, so this also fixes how a newly opened port reads: an empty line is a
// success with count 0, and the 250 ms limit is not waited out.
TEST_F(PtyPort, Mode0ReadReturnsWhatIsThereAtOnce) {
  char buffer[3];
  uint32_t count = 99;
  auto start = Clock::now();
  EXPECT_EQ(port.read(buffer, 3, &count, nullptr, 250), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_LT(msSince(start), 50);

  ASSERT_TRUE(pty.send("ab"));
  pause(50);
  // Two bytes for the three asked is a success too; only count tells the caller that the read was
  // short.
  EXPECT_EQ(port.read(buffer, 3, &count, nullptr, 250), 0u);
  EXPECT_EQ(std::string(buffer, count), "ab");
}

TEST_F(PtyPort, Mode1ReadWaitsForEveryByteAgainstOneDeadline) {
  ASSERT_EQ(port.setReadTimeouts(1), 0u);
  // The pieces arrive 60 ms apart, so a read that returned with the first available input would
  // give only "a".
  std::thread pieces([&] {
    pty.send("a");
    pause(60);
    pty.send("bc");
  });
  uint32_t code;
  EXPECT_EQ(readExactly(3, 1000, code), "abc");
  EXPECT_EQ(code, 0u);
  pieces.join();

  // A trickle of bytes does not push the deadline on.
  std::thread trickle([&] {
    // Eight bytes go out from 0 to about 420 ms. If each one restarted the 250 ms limit, the read
    // would last about 670 ms, well over the 400 ms allowed below.
    for (int i = 0; i < 8; ++i) {
      pty.send("x");
      pause(60);
    }
  });
  auto start = Clock::now();
  readExactly(20, 250, code);
  int elapsed = msSince(start);
  trickle.join();
  EXPECT_EQ(code, SERIAL_ERROR_TIMEOUT);
  EXPECT_LT(elapsed, 400);

  char byte;
  uint32_t count = 99;
  // Drops what the trickle sent after the read gave up; otherwise the next read would find a byte
  // instead of timing out. The join above makes sure that no more are coming.
  EXPECT_EQ(port.purge(), 0u);
  start = Clock::now();
  // A limit of 0 means no waiting at all, not waiting without end.
  EXPECT_EQ(port.read(&byte, 1, &count, nullptr, 0), SERIAL_ERROR_TIMEOUT);
  EXPECT_LT(msSince(start), 50);
  EXPECT_EQ(count, 0u);
}

TEST_F(PtyPort, InfiniteWriteOfALargeBufferDeliversEveryByte) {
  std::string data(100000, '\0');
  // The step of 7 runs through all 256 byte values, control characters included, so a line that
  // translated or acted on one of them would spoil the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string received;
  // The buffer is larger than a pseudo-terminal holds, so the peer must be draining it while
  // write() runs; with no reader the infinite write would not return.
  std::thread peer([&] { received = pty.receive(data.size(), 10000); });
  uint32_t count = 0;
  EXPECT_EQ(
      port.write(data.data(), static_cast<uint32_t>(data.size()), &count, nullptr, SERIAL_INFINITE),
      0u);
  peer.join();
  EXPECT_EQ(count, data.size());
  // Compared as a bool, so that a mismatch does not print both 100000-byte strings.
  EXPECT_TRUE(received == data);
}

TEST_F(PtyPort, InvalidModesGiveInvalidArgAndLeaveSettingsAlone) {
  // Sets a mode other than 0 first, so that a refused call which reset the setting would be
  // noticed.
  ASSERT_EQ(port.setHandshaking(1), 0u);
  EXPECT_EQ(port.setHandshaking(3), SERIAL_E_INVALIDARG);
  EXPECT_EQ(port.lastError, SERIAL_E_INVALIDARG);
  EXPECT_EQ(port.getHandshaking(), 1);
  EXPECT_EQ(port.setHandshaking(-1), SERIAL_E_INVALIDARG);

  ASSERT_EQ(port.setReadTimeouts(1), 0u);
  EXPECT_EQ(port.setReadTimeouts(2), SERIAL_E_INVALIDARG);
  EXPECT_EQ(port.lastError, SERIAL_E_INVALIDARG);
  char byte;
  uint32_t count;
  // Still mode 1: an empty line makes the read wait out its limit.
  EXPECT_EQ(port.read(&byte, 1, &count, nullptr, 50), SERIAL_ERROR_TIMEOUT);
}

// Linux ptys force 8 data bits without parity whatever is asked, so parity and
// data bits are checked on the termios builder instead (termios_line_test.cpp).
TEST_F(PtyPort, LineSettingsReadBackFromTheDriver) {
  ASSERT_EQ(port.setup(9600, 8, 2, 0), 0u);
  EXPECT_EQ(port.getBaudRate(), 9600);
  EXPECT_EQ(port.getStopBits(), 0);
  ASSERT_EQ(port.setup(19200, 8, 0, 2), 0u);
  EXPECT_EQ(port.getParity(), 0);
  EXPECT_EQ(port.getBaudRate(), 19200);
  EXPECT_EQ(port.getDataBits(), 8);
  EXPECT_EQ(port.getStopBits(), 2);
  // An unsupported rate is refused as a whole: the 19200 set before must still read back
  // afterwards.
  EXPECT_EQ(port.setup(12345, 8, 0, 0), 87u);
  EXPECT_EQ(port.lastError, 87u);
  EXPECT_EQ(port.getBaudRate(), 19200);

  // Mode 0 comes last so that flow control is also seen to switch off again after having been on.
  for (int mode : {1, 2, 0}) {
    EXPECT_EQ(port.setHandshaking(mode), 0u);
    EXPECT_EQ(port.getHandshaking(), mode);
  }
}

TEST_F(PtyPort, EventsReportArrivedBytesOnce) {
  EXPECT_EQ(port.waitEvent(nullptr, 50), SERIAL_ERROR_TIMEOUT);
  ASSERT_TRUE(pty.send("z"));
  EXPECT_EQ(port.waitEvent(nullptr, 1000), 0u);
  EXPECT_EQ(port.takeEvents(), 0x0001u);
  // takeEvents() clears what it returns, so one arrival is not reported twice even though the byte
  // itself is still unread.
  EXPECT_EQ(port.takeEvents(), 0u);
}

// Only events in the mask are reported: with EV_RXCHAR left out, arrived input
// is waited for but not reported, and nothing of it is kept for later.
TEST_F(PtyPort, EventsOutsideTheMaskAreNotReported) {
  // 0xC0 is the initial mask 0xC1 without bit 0x0001, the one that reports arrived input.
  ASSERT_EQ(port.setEventMask(0xC0), 0u);
  ASSERT_TRUE(pty.send("z"));
  EXPECT_EQ(port.waitEvent(nullptr, 1000), 0u);
  EXPECT_EQ(port.takeEvents(), 0u);
  ASSERT_EQ(port.setEventMask(0xC1), 0u);
  EXPECT_EQ(port.takeEvents(), 0u);
  // The byte was never read, so a new wait finds it still there and, with the bit back in the
  // mask, reports it.
  EXPECT_EQ(port.waitEvent(nullptr, 1000), 0u);
  EXPECT_EQ(port.takeEvents(), 0x0001u);
}

TEST_F(PtyPort, SecondHolderIsRefusedInThisAndAnotherProcess) {
  SerialPort second;
  EXPECT_EQ(second.open(pty.slavePath.c_str(), 32, 32), SERIAL_ERROR_ACCESS_DENIED);
  EXPECT_EQ(second.portHandle, kNoHandle);

  int results[2];
  ASSERT_EQ(pipe(results), 0);
  // Holding the device must also keep out other processes. The child sends its two codes through
  // the pipe, because a failed expectation there would not reach this process, and leaves by
  // _exit() so that it runs none of the parent's cleanup.
  pid_t child = fork();
  if (child == 0) {
    SerialPort other;
    int codes[2] = {static_cast<int>(other.open(pty.slavePath.c_str(), 32, 32)),
                    SerialPort::checkPort(pty.slavePath.c_str())};
    ssize_t written = ::write(results[1], codes, sizeof codes);
    _exit(written == sizeof codes ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  // With this copy of the write end closed, a child that dies early gives the read below an end of
  // file instead of blocking it.
  close(results[1]);
  int codes[2] = {-1, -1};
  EXPECT_EQ(::read(results[0], codes, sizeof codes), static_cast<ssize_t>(sizeof codes));
  close(results[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(codes[0], 5);
  // checkPort() answers 2 for a device held elsewhere and 0 for a free one. It must not keep the
  // device itself, since the open after it has to succeed.
  EXPECT_EQ(codes[1], 2);

  port.close();
  EXPECT_EQ(SerialPort::checkPort(pty.slavePath.c_str()), 0);
  EXPECT_EQ(second.open(pty.slavePath.c_str(), 32, 32), 0u);
}

TEST(OpenRefusal, MissingDeviceAndNonTerminals) {
  struct Case {
    const char* path;
    uint32_t code;
    int check;
  };
  char regularFile[] = "/tmp/serial-port-test-XXXXXX";
  int fd = mkstemp(regularFile);
  ASSERT_GE(fd, 0);
  close(fd);
  // A missing path and one that exists but is no terminal are told apart: checkPort() gives 1 for
  // the first and -1 for the others, and a refused open leaves no handle behind.
  const Case cases[] = {
      {"/dev/no-such-serial-device", SERIAL_ERROR_FILE_NOT_FOUND, 1},
      {"/dev/null", 1, -1},
      {regularFile, 1, -1},
  };
  for (const Case& c : cases) {
    SerialPort port;
    EXPECT_EQ(port.open(c.path, 32, 32), c.code) << c.path;
    EXPECT_EQ(port.lastError, c.code) << c.path;
    EXPECT_EQ(port.portHandle, kNoHandle) << c.path;
    EXPECT_EQ(port.ioEvent, kNoHandle) << c.path;
    EXPECT_EQ(SerialPort::checkPort(c.path), c.check) << c.path;
  }
  unlink(regularFile);
}

TEST_F(PtyPort, PeerHangingUpFailsReadsAndWritesPromptly) {
  ASSERT_EQ(port.setReadTimeouts(1), 0u);
  std::thread vanish([&] {
    // The delay lets the read start waiting first, so the hang-up has to wake it. Its 2000 ms
    // limit lies beyond the 1000 ms checked below, so a plain timeout cannot pass.
    pause(100);
    pty.closeMaster();
  });
  char buffer[3];
  uint32_t count = 99;
  auto start = Clock::now();
  uint32_t code = port.read(buffer, 3, &count, nullptr, 2000);
  int elapsed = msSince(start);
  vanish.join();
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, SERIAL_ERROR_TIMEOUT);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(count, 0u);

  // After the hang-up even calls without a time limit must fail at once; one that waited for the
  // peer would hang the test.
  start = Clock::now();
  EXPECT_NE(port.read(buffer, 3, &count, nullptr, SERIAL_INFINITE), 0u);
  EXPECT_NE(port.write("ab", 2, &count, nullptr, SERIAL_INFINITE), 0u);
  EXPECT_NE(port.lastError, SERIAL_ERROR_TIMEOUT);
  EXPECT_LT(msSince(start), 1000);
}

}  // namespace
