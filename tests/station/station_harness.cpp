/*
 * Puts simulated readers behind ports with fixed names and runs readerflash against them, natively
 * or under Wine. StationTest::SetUp makes the test's directory and the NamedPort objects, which
 * lead nowhere until startReaders gives each one a running simulator and links it to that
 * simulator's pty. A test then passes a port's name to runStation and examines the result with the
 * helper functions for text, hashes and directories. SetUp has to come first, since startReaders
 * indexes ports_.
 */
#include "station_harness.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "support/wine.h"

namespace station_test {

uint32_t serialOf(const ReaderSim& sim, size_t reader) {
  std::vector<uint8_t> area = sim.systemArea(reader);
  // Little-endian, so the bytes 71 11 01 00 (hex) give 70001. The area must hold at least four
  // bytes. The top byte is widened to unsigned before the shift, as a value from 0x80 up would not
  // fit a signed int.
  return area[0] | area[1] << 8 | area[2] << 16 | static_cast<uint32_t>(area[3]) << 24;
}

// A system area whose record carries serial and a valid checksum.
Bytes systemAreaWithSerial(uint32_t serial) {
  Bytes record = {0,    0,    0,    0,    0x01, READER, 0xFE, 0xE2, 0x04, 0x3A, 0x0C,
                  0x00, 0x00, 0x01, 0x00, 0x01, 0x00,   0x01, 0x00, 0x00, 0x03, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x0B, 0x00,   0x00, 0x00, 0x00};
  for (int i = 0; i < 4; ++i) record[i] = static_cast<uint8_t>(serial >> (8 * i));
  uint8_t sum = 0;
  for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  // Makes all 32 bytes add up to 0 modulo 256: with serial 70001 the first 31 sum to 0xF0, so 0x10
  // is appended. A sum of 0 gives 0x100, which the cast turns into 0.
  record.push_back(static_cast<uint8_t>(0x100 - sum));
  return record;
}

// "\r\n" back to "\n", as the Windows C runtime wrote it to a pipe or file.
std::string plainLineEnds(const std::string& text) {
  std::string plain;
  // A '\r' that no '\n' follows is kept, such as the one that starts a redrawn progress line.
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  return plain;
}

std::string regexEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}/", c)) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string sha256sum(const std::string& path) {
  ProcessResult r = runProcess({"sha256sum", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The hash ends at the first space, before the file name. A failed run is recorded as a test
  // failure, yet the function still returns.
  return r.out.substr(0, r.out.find(' '));
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as an empty one.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  return names;
}

NamedPort::NamedPort(Build build, const std::string& linkPath)
    : build_(build), linkPath_(linkPath) {
  if (build_ == Build::Windows) comNumber_ = wine::allocateComNumber();
}

NamedPort::~NamedPort() {
  if (build_ == Build::Windows)
    wine::unlinkComPort(comNumber_);
  else
    unlink(linkPath_.c_str());
}

void NamedPort::connect(const std::string& ptyPath) {
  ptyPath_ = ptyPath;
  if (build_ == Build::Windows) {
    EXPECT_TRUE(wine::linkComPort(comNumber_, ptyPath));
    return;
  }
  // symlink does not replace an existing name, so the link to the previous reader goes first. On
  // the first call there may be none, and the result is ignored.
  unlink(linkPath_.c_str());
  EXPECT_EQ(symlink(ptyPath.c_str(), linkPath_.c_str()), 0) << linkPath_;
}

std::string NamedPort::name() const {
  return build_ == Build::Windows ? "COM" + std::to_string(comNumber_) : linkPath_;
}

std::string NamedPort::toolArgument() const {
  return build_ == Build::Windows ? "/p:" + std::to_string(comNumber_) : "/p:" + linkPath_;
}

std::string NamedPort::transcriptName() const {
  if (build_ == Build::Windows) return name() + ".txt";
  // Expects an absolute path: "/tmp/t/reader1" becomes "tmp_t_reader1.txt".
  std::string stem = linkPath_.substr(1);
  std::replace(stem.begin(), stem.end(), '/', '_');
  return stem + ".txt";
}

ProcessResult runStation(Build build, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  if (build == Build::Windows) {
    ProcessResult result = wine::run(wine::exe("readerflash"), args, options);
    std::string failure = wine::startFailure(result);
    if (!failure.empty()) {
      // Reported here so that a Wine that did not start is not mistaken for an exit code of
      // readerflash; the result is returned all the same.
      ADD_FAILURE() << "Wine could not run readerflash.exe (exit " << result.exitCode << " after "
                    << result.seconds << " s):\n"
                    << failure;
    }
    return result;
  }
  std::vector<std::string> argv{std::string(FLASHTOOL_NATIVE_BUILD_DIR) + "/readerflash"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

void StationTest::SetUp() {
  BothBuilds::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
  // again here.
  if (IsSkipped() || HasFatalFailure()) return;
  if (build() == Build::Windows && wine::exe("readerflash").empty()) {
    if (wine::required()) FAIL() << "readerflash.exe is missing";
    GTEST_SKIP() << "readerflash.exe is missing";
  }
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Names of parameterized tests contain '/', which would otherwise split the directory name.
  std::replace(name.begin(), name.end(), '/', '-');
  dir_ = testDirectory("station-" + name);
  for (int i = 0; i < READERS; ++i)
    ports_.push_back(
        std::make_unique<NamedPort>(build(), dir_ + "/reader" + std::to_string(i + 1)));
}

std::string StationTest::path(const std::string& name) const {
  return programPath(build(), dir_ + "/" + name);
}

std::vector<std::unique_ptr<ReaderSim>> StationTest::startReaders(
    const std::vector<ReaderSimConfig>& configs) {
  std::vector<std::unique_ptr<ReaderSim>> sims;
  for (int i = 0; i < READERS; ++i) {
    // configs needs at least READERS entries; its size is not checked.
    sims.push_back(std::make_unique<ReaderSim>(configs[i]));
    sims.back()->setSystemArea(0, systemAreaWithSerial(70001 + i));
    // start() is called only if the simulator is ok, and after its system area is in place. The
    // caller owns the simulators and must keep them while the ports are in use.
    EXPECT_TRUE(sims.back()->ok() && sims.back()->start()) << sims.back()->error();
    ports_[i]->connect(sims.back()->slavePath());
  }
  return sims;
}

}  // namespace station_test
