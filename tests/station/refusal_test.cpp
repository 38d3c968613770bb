// What readerflash refuses before a run starts, as pure logic: switch sets that go
// wrong on every reader, mistyped options before the ports, and firmware files the
// tool would refuse (read once, hashed whole, copied read-only for the job).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "station/cli/options.h"
#include "station/job/firmware_copies.h"
#include "station/os/file_hash.h"
#include "station/tool/switch_check.h"
#include "station/tool/tool_switches.h"

namespace {

using Args = std::vector<std::string>;

// Each row goes to switchRefusal with a port count, and the whole text is compared, so a change of
// wording in the checker has to be made here too. No port is opened and no named file has to
// exist: "app.hex" is only a string in these rows.
TEST(SwitchRefusal, WhatTheToolWouldNotActOn) {
  struct Case {
    Args switches;
    // Decides the outcome only for a complete /s: switch: "/s:1000:49" is accepted with 1 port,
    // refused with 2 or 8, and accepted again with 3 when /v or /R stands beside it.
    size_t ports;
    std::string refusal;  // "" when accepted
  };
  // Some rows hold two faults and so fix which one is reported. {"/?", "/b"} has no address and no
  // work, yet the usage switch is named; {"/kob", "app.hex"} names the empty /kob, not the stray
  // file name after it; "/s:500" on 3 ports is refused for its missing number even though /v is
  // there.
  const Case cases[] = {
      {{"/a:31", "/v"}, 3, ""},
      {{"/A:31", "/V", "/KOB:app.hex", "/B"}, 3, ""},
      {{"/a:0x31", "/zel:\"app v2.hex\""}, 1, ""},
      {{"/a:31", "/s:1000:49"}, 1, ""},
      {{"/a:31", "/s: 1000:49x"}, 1, ""},  // what "%d:%d" reads
      {{"/a:31", "/s:1000:49", "/v"}, 3, ""},
      {{"/a:31", "/R", "/s:1000:49"}, 3, ""},
      {{"/a:31", "/v", "/?"},
       1,
       "'/?' makes the tool show its usage and flash nothing: leave it out"},
      {{"/?", "/b"}, 1, "'/?' makes the tool show its usage and flash nothing: leave it out"},
      {{"/a:31"},
       1,
       "the switches ask the tool for no work: add /v, /r, /s:SERIAL:ADDRESS or a file "
       "(/os:FILE, /kob:FILE, /frm:FILE)"},
      {{"/a:31", "/b"},
       1,
       "the switches ask the tool for no work: add /v, /r, /s:SERIAL:ADDRESS or a file "
       "(/os:FILE, /kob:FILE, /frm:FILE)"},
      {{"/a:31", "/kob", "app.hex"}, 1, "'/kob' has no file: write /kob:FILE"},
      {{"/a:31", "/FRM"}, 1, "'/FRM' has no file: write /frm:FILE"},
      {{"/a:31", "/kob:"}, 1, "'/kob:' has no file: write /kob:FILE"},
      {{"/a:31", "/Os:\""}, 1, "'/Os:\"' has no file: write /Os:FILE"},
      {{"/a:31", "/zelapp.hex"}, 1, "'/zelapp.hex' would be ignored by the tool: write /zel:FILE"},
      {{"/a:31", "/v", "--log", "after.csv"},
       1,
       "'--log' after '--' would go to the tool, which ignores it: readerflash's options come "
       "before the ports"},
      {{"/a:31", "/v", "-v"},
       1,
       "'-v' after '--' would go to the tool, which ignores it: readerflash's options come "
       "before the ports"},
      {{"/a:31", "/v", "/x"}, 1, "'/x' would be ignored by the tool: leave it out"},
      {{"/a:31", "/v", "/v:"}, 1, "'/v:' would be ignored by the tool: leave it out"},
      {{"/a:31", "/v", "app.hex"}, 1, "'app.hex' would be ignored by the tool: leave it out"},
      {{"/a:31", "/v", ""}, 1, "'' would be ignored by the tool: leave it out"},
      {{"/a:", "/v"}, 1, "'/a:' has no address: write /a:ADDRESS in hexadecimal (/a:31)"},
      {{"/a:x1", "/v"}, 1, "'/a:x1' has no hexadecimal address: write /a:ADDRESS (/a:31)"},
      {{"/a:31", "/s:1000"}, 1, "'/s:1000' needs both numbers: /s:SERIAL:ADDRESS"},
      {{"/a:31", "/s:1000:"}, 1, "'/s:1000:' needs both numbers: /s:SERIAL:ADDRESS"},
      {{"/a:31", "/s::49"}, 1, "'/s::49' needs both numbers: /s:SERIAL:ADDRESS"},
      {{"/a:31", "/s:"}, 1, "'/s:' needs both numbers: /s:SERIAL:ADDRESS"},
      {{"/a:31", "/s:500", "/v"}, 3, "'/s:500' needs both numbers: /s:SERIAL:ADDRESS"},
      {{"/a:31", "/s:1000:49"},
       2,
       "'/s:1000:49' writes one serial number to every reader: give one port, or leave /s: out"},
      {{"/a:31", "/S:1000:49", "/kob:app.hex", "/b"},
       8,
       "'/S:1000:49' writes one serial number to every reader: give one port, or leave /s: out"},
  };
  for (const Case& c : cases) {
    // The switches joined by spaces, so that a failure shows which row it came from.
    std::string text;
    for (const std::string& s : c.switches) text += s + " ";
    EXPECT_EQ(switchRefusal(c.switches, c.ports), c.refusal) << text;
  }
}

// The switch counts only as a whole word: "/bb" and "/b:" start like it and must not set the flag.
// The second and third sets have no address and no work, so readToolSwitches has to read a set
// that switchRefusal would turn down.
TEST(SwitchRefusal, KeepInBootloaderInEitherCase) {
  EXPECT_TRUE(readToolSwitches({"/a:31", "/B", "/kob:app.hex"}).keepInBootloader);
  EXPECT_TRUE(readToolSwitches({"/b"}).keepInBootloader);
  EXPECT_FALSE(readToolSwitches({"/bb", "/b:"}).keepInBootloader);
}

// A mistyped option is named as such, also when "--" is missing.
TEST(SwitchRefusal, OptionTyposBeforeThePorts) {
  struct Case {
    Args args;
    std::string refusal;
  };
  // The order of the checks shows here: "-v" and "--lgo" are named although '--' is missing too.
  // "-x.csv" after "--log" is taken as its value in spite of the dash, which leaves the missing
  // '--' as the fault. The last row is well formed, and its refusal is the one switchRefusal
  // gives, here for the two ports counted on the command line.
  const Case cases[] = {
      {{"--hepl"}, "unknown option '--hepl'"},
      {{"--lst"}, "unknown option '--lst'"},
      {{"-v", "COM3", "/v"}, "unknown option '-v'"},
      {{"COM3", "--lgo", "x.csv", "/v"}, "unknown option '--lgo'"},
      {{"--log"}, "--log needs a value"},
      {{"COM3", "--transcripts"}, "--transcripts needs a value"},
      {{"--tool", "dostrle", "COM3"}, "--tool takes dostrel or tarnwick, not 'dostrle'"},
      {{"--log", "-x.csv", "COM3", "/v"}, "no '--' before the tool's switches"},
      {{"COM3", "/a:31", "/v"}, "no '--' before the tool's switches"},
      {{"COM3", "COM4", "--", "/a:31", "/s:1000:49"},
       "'/s:1000:49' writes one serial number to every reader: give one port, or leave /s: out"},
  };
  for (const Case& c : cases) {
    // New for each row, so a refusal left from the row before cannot pass for this one.
    StationOptions o;
    std::string refusal;
    EXPECT_FALSE(parseStationCommandLine(c.args, o, refusal)) << c.refusal;
    EXPECT_EQ(refusal, c.refusal);
  }
}

// The standard's long test vector: a million 'a', far beyond any one read.
TEST(FirmwareHash, WholeContentHashed) {
  const std::string million(1000000, 'a');
  const std::string expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  std::string hex, error;
  ASSERT_TRUE(
      bytesSha256(reinterpret_cast<const uint8_t*>(million.data()), million.size(), hex, error))
      << error;
  EXPECT_EQ(hex, expected);

  // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
  // X's.
  char path[] = "/tmp/readerflash-hash-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, million.data(), million.size()), static_cast<ssize_t>(million.size()));
  close(fd);
  // The same content by way of a file must give the same digest as from memory, however many reads
  // it takes.
  EXPECT_TRUE(fileSha256(path, hex, error)) << error;
  EXPECT_EQ(hex, expected);
  unlink(path);

  // Two contents the same for the first 64 KiB.
  std::string one(70000, 'x'), other = one;
  // The last byte, beyond offset 65536: a hash that stopped after one 64 KiB block would give both
  // strings the same digest.
  other[69999] = 'y';
  std::string a, b;
  ASSERT_TRUE(bytesSha256(reinterpret_cast<const uint8_t*>(one.data()), one.size(), a, error));
  ASSERT_TRUE(bytesSha256(reinterpret_cast<const uint8_t*>(other.data()), other.size(), b, error));
  EXPECT_NE(a, b);
}

// Gives each test a folder of its own and points TMPDIR at "temp" inside it. The source files lie
// beside "temp", not in it, so whatever tempEmpty finds there was put there by the code under
// test.
class FirmwareCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/readerflash-unit-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    dir_ = base;
    temp_ = dir_ + "/temp";
    ASSERT_EQ(mkdir(temp_.c_str(), 0700), 0);
    // Copied into a string before setenv runs, since the pointer from getenv may not outlive a
    // change of the variable.
    const char* old = getenv("TMPDIR");
    oldTemp_ = old ? old : "";
    hadTemp_ = old != nullptr;
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  // Puts the environment back first, so later tests in this process do not inherit a folder that
  // is about to go. The chmod lets rm empty folders that were left without write permission.
  void TearDown() override {
    if (hadTemp_)
      setenv("TMPDIR", oldTemp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::string command = "chmod -R u+w '" + dir_ + "' && rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  // Creates the file or replaces its content, and returns its full path. The check is EXPECT
  // because ASSERT can only be used in a function that returns void. Inside the fixture this name
  // hides the system's write().
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return path;
  }
  // Uses ls -A so that hidden entries count as well; the shell's exit code 0 means nothing was
  // listed.
  bool tempEmpty() const {
    std::string command = "test -z \"$(ls -A '" + temp_ + "')\"";
    return std::system(command.c_str()) == 0;
  }

  std::string dir_, temp_, oldTemp_;
  // Tells a TMPDIR that was unset from one set to an empty string; oldTemp_ is empty in both
  // cases.
  bool hadTemp_ = false;
};

// One record of 16 bytes (10 hex) at 8000 hex, then the end record. The bytes before the checksum
// add up to 108 hex, and F8 brings the low byte 08 to zero. That makes 58 characters; sizeof
// counts the closing NUL too, hence the "- 1" where it is used.
const char APP_HEX[] = ":10800000000102030405060708090A0B0C0D0E0FF8\r\n:00000001FF\r\n";

TEST_F(FirmwareCopiesTest, CopyOfTheBytesReadRunSwitchesNameIt) {
  std::string app = write("app v2.hex", APP_HEX);
  std::string os = write("os.hex", ":00000001FF\r\n");
  // Two application switches on purpose: the later one wins. The test never writes old.hex, so
  // make() succeeds only if it leaves the overridden file alone. The quotes around the other path
  // must come off before it is opened.
  const Args switches = {"/a:31", "/kob:old.hex", "/ZEL:\"" + app + "\"", "/OS:" + os, "/v"};
  std::string copied;
  {
    // The inner block ends the life of this object, and with it the copies; tempEmpty is asked
    // only after that.
    FirmwareCopies copies;
    std::string refusal;
    ASSERT_TRUE(copies.make(readToolSwitches(switches), refusal)) << refusal;
    // Replaced after make(): the hash and the copy checked below must still be those of APP_HEX.
    write("app v2.hex", "replaced");
    EXPECT_EQ(copies.hashes()[APPLICATION_FILE].path, app);
    std::string expected, error;
    ASSERT_TRUE(bytesSha256(reinterpret_cast<const uint8_t*>(APP_HEX), sizeof APP_HEX - 1, expected,
                            error));
    EXPECT_EQ(copies.hashes()[APPLICATION_FILE].sha256, expected);
    // A kind that no switch names keeps both fields empty; joining them checks the two at once.
    EXPECT_EQ(copies.hashes()[FULL_IMAGE_FILE].path + copies.hashes()[FULL_IMAGE_FILE].sha256, "");

    Args run = copies.runSwitches(switches);
    ASSERT_EQ(run.size(), switches.size());
    EXPECT_EQ(run[0], "/a:31");
    EXPECT_EQ(run[4], "/v");
    // Every application switch names the copy of the one the tool uses.
    EXPECT_EQ(run[1].compare(0, 5, "/kob:"), 0) << run[1];
    EXPECT_EQ(run[2].compare(0, 5, "/ZEL:"), 0) << run[2];
    // Both prefixes are 5 characters long, so the rest is the path alone.
    EXPECT_EQ(run[1].substr(5), run[2].substr(5));
    copied = run[2].substr(5);
    // 13 is the length of "/readerflash-"; what follows it differs from job to job and is not
    // checked.
    EXPECT_EQ(copied.compare(0, temp_.size() + 13, temp_ + "/readerflash-"), 0) << copied;
    EXPECT_EQ(copied.substr(copied.size() - 23), "/application/app v2.hex") << copied;
    EXPECT_EQ(run[3].substr(run[3].size() - 10), "/os/os.hex") << run[3];

    std::FILE* f = std::fopen(copied.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Larger than the 58 bytes expected, so surplus bytes in the copy would show up too.
    char buffer[256];
    size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, got), APP_HEX);
    struct stat info {};
    ASSERT_EQ(stat(copied.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0400u);
  }
  EXPECT_TRUE(tempEmpty()) << "the copies outlived the job";
}

TEST_F(FirmwareCopiesTest, FilesTheToolWouldRefuse) {
  std::string good = write("good.hex", APP_HEX);
  std::string pipe = dir_ + "/pipe.hex";
  // Opening a pipe for reading normally waits for a writer, and there is none here: the file's
  // type has to be found out without such a wait, or the test hangs.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::string huge = write("huge.hex", "");
  // 67108865 bytes, one over the limit; truncate extends the file without writing the data.
  // limit.hex below is exactly 67108864 bytes and must be accepted.
  ASSERT_EQ(truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);
  std::string limit = write("limit.hex", APP_HEX);
  ASSERT_EQ(truncate(limit.c_str(), off_t{64} << 20), 0);  // zeros after the end record
  std::string locked = write("locked.hex", APP_HEX);
  chmod(locked.c_str(), 0);
  // Permission bits do not stop root from reading, so the row for this file expects success in
  // that case.
  bool readable = access(locked.c_str(), R_OK) == 0;  // as root, it still is
  struct Case {
    std::string path;
    std::string refusal;
  };
  // A path that runs through a regular file ("good.hex/x.hex") gets the same words as a missing
  // file. Where a row expects a record fault, the message has the tool's words for it.
  const Case cases[] = {
      {dir_ + "/ap.hex", "'" + dir_ + "/ap.hex' cannot be flashed: no such file"},
      {good + "/x.hex", "'" + good + "/x.hex' cannot be flashed: no such file"},
      {dir_, "'" + dir_ + "' cannot be flashed: not a regular file"},
      {pipe, "'" + pipe + "' cannot be flashed: not a regular file"},
      {"/dev/null", "'/dev/null' cannot be flashed: not a regular file"},
      {huge, "'" + huge +
                 "' cannot be flashed: larger than 64 MiB, more than a HEX file for this reader "
                 "can be"},
      {limit, ""},
      {locked, readable ? "" : "'" + locked + "' cannot be flashed: no permission to read it"},
      {write("sum.hex", ":10800000000102030405060708090A0B0C0D0E0F00\r\n:00000001FF\r\n"),
       "'" + dir_ + "/sum.hex' cannot be flashed: Record checksum not valid"},
      {write("type.hex", ":00000005FB\r\n"),
       "'" + dir_ + "/type.hex' cannot be flashed: Unsupported recordtype"},
      {write("big.hex", ":11800000000102030405060708090A0B0C0D0E0F10E6\r\n:00000001FF\r\n"),
       "'" + dir_ + "/big.hex' cannot be flashed: Record too large"},
      {write("empty.hex", ""),
       "'" + dir_ + "/empty.hex' cannot be flashed: Unexpected end of file"},
  };
  for (const Case& c : cases) {
    FirmwareCopies copies;
    std::string refusal;
    // The good file comes along in every row, so a refusal of the second file must also leave no
    // copy of the first.
    EXPECT_EQ(copies.make(readToolSwitches({"/kob:" + good, "/frm:" + c.path}), refusal),
              c.refusal.empty())
        << c.path;
    EXPECT_EQ(refusal, c.refusal);
    if (!c.refusal.empty()) {
      // Asked while the object still exists: a refused make() has to clean up by itself and not
      // leave it to the destructor.
      EXPECT_TRUE(tempEmpty()) << "a refused job left copies: " << c.path;
    }
  }
  EXPECT_TRUE(tempEmpty());
}

// The job file's pins checked on the bytes read for the copies: the refusal names
// the pin, and a file that matches is copied as it was hashed.
TEST_F(FirmwareCopiesTest, PinsCheckedOnTheBytesCopied) {
  const std::string app = write("app.hex", APP_HEX);
  std::string appSha, error;
  ASSERT_TRUE(
      bytesSha256(reinterpret_cast<const uint8_t*>(APP_HEX), sizeof APP_HEX - 1, appSha, error));
  const std::string other(64, '0');
  const std::string missing = dir_ + "/gone.hex";
  struct Case {
    const char* name;
    // The pin's switch need not be spelled like the one given: "/KOB:" and "/zel:" pins below are
    // both applied to a file named by "/kob:".
    PinnedFile pin;
    std::string path;  // what the switch names
    std::string refusal;
  };
  // Hash and size are compared separately: the third row has the right hash but 7 bytes instead of
  // 58 and is refused. A pinned file that cannot be read gets a text of its own with the pinned
  // hash, not the "cannot be flashed" one.
  const Case cases[] = {
      {"matches", {"/kob:", "app.hex", appSha, sizeof APP_HEX - 1, app}, app, ""},
      {"other hash",
       {"/KOB:", "app.hex", other, sizeof APP_HEX - 1, app},
       app,
       "the firmware file '" + app + "' is not the one the job pins: expected SHA-256 " + other +
           " (" + std::to_string(sizeof APP_HEX - 1) + " bytes), found " + appSha + " (" +
           std::to_string(sizeof APP_HEX - 1) + " bytes)"},
      {"other size",
       {"/kob:", "app.hex", appSha, 7, app},
       app,
       "the firmware file '" + app + "' is not the one the job pins: expected SHA-256 " + appSha +
           " (7 bytes), found " + appSha + " (" + std::to_string(sizeof APP_HEX - 1) + " bytes)"},
      {"unreadable",
       {"/zel:", "gone.hex", appSha, 1, missing},
       missing,
       "the firmware file '" + missing + "' cannot be read (no such file); the job pins SHA-256 " +
           appSha},
  };
  for (const Case& c : cases) {
    FirmwareCopies copies;
    std::string refusal;
    EXPECT_EQ(copies.make(readToolSwitches({"/kob:" + c.path}), refusal, {c.pin}),
              c.refusal.empty())
        << c.name;
    EXPECT_EQ(refusal, c.refusal) << c.name;
    if (!c.refusal.empty()) {
      EXPECT_TRUE(tempEmpty()) << "a refused job left copies: " << c.name;
      continue;
    }
    EXPECT_EQ(copies.hashes()[APPLICATION_FILE].sha256, appSha);
    // The copy's path can be had only through the rewritten switch; substr(5) takes off "/kob:".
    const std::string copy = copies.runSwitches({"/kob:" + c.path})[0].substr(5);
    std::FILE* f = std::fopen(copy.c_str(), "rb");
    ASSERT_NE(f, nullptr) << copy;
    char buffer[256];
    const size_t got = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer, got), APP_HEX);
  }
  // The accepted row's copies went when its object was destroyed at the end of its turn in the
  // loop.
  EXPECT_TRUE(tempEmpty());
}

}  // namespace
