// The Windows port list under Wine: port_list_print.exe must show exactly the ports
// of the serial device map as `reg query` reports it, and, for ports this test adds
// to the registry like a USB-serial driver does, the friendly name, the latency
// timer and the note on lowering it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/wine.h"

namespace {

constexpr const char* kSerialMap = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr const char* kPortsClass = "{4D36E978-E325-11CE-BFC1-08002BE10318}";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) result.push_back(line);
  return result;
}

class WinePortList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing;
    printer = wine::exe("port_list_print");
    if (wine::loader().empty()) {
      missing = "Wine is not installed";
    } else if (printer.empty()) {
      missing = "port_list_print.exe not found under " + wine::windowsBuildDir();
    }
    if (!missing.empty()) {
      if (wine::required()) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(wine::ensurePrefix());
  }

  void TearDown() override {
    for (const std::string& value : mapValues) reg({"delete", kSerialMap, "/v", value, "/f"});
    if (!deviceKey.empty()) reg({"delete", deviceKey, "/f"});
  }

  ProcessResult reg(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.timeoutMs = 60000;
    return wine::run("reg", args, options);
  }

  void add(const std::string& key, const std::string& name, const std::string& type,
           const std::string& data) {
    // Wine's reg.exe now and then fails without a word while other Wine programs of
    // the suite start in the same prefix; a second or third try then succeeds.
    ProcessResult added;
    for (int attempt = 0; attempt < 3; ++attempt) {
      added = reg({"add", key, "/v", name, "/t", type, "/d", data, "/f"});
      if (added.exitCode == 0) break;
    }
    ASSERT_EQ(added.exitCode, 0) << key << " " << name << ": " << added.out << added.err;
  }

  // The port names `reg query` lists in the serial device map.
  std::vector<std::string> mappedPorts() {
    std::vector<std::string> ports;
    ProcessResult query = reg({"query", kSerialMap});
    EXPECT_EQ(query.exitCode, 0) << query.err;
    for (const std::string& line : lines(query.out)) {
      size_t type = line.find("REG_SZ");
      if (type == std::string::npos) continue;
      std::string port = line.substr(type + 6);
      port.erase(0, port.find_first_not_of(' '));
      ports.push_back(port);
    }
    return ports;
  }

  std::string list() {
    ProcessOptions options;
    options.timeoutMs = 60000;
    ProcessResult result = wine::run(printer, {}, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
  }

  std::string printer;
  std::vector<std::string> mapValues;
  std::string deviceKey;
};

TEST_F(WinePortList, ShowsTheSerialDeviceMapWithFriendlyNamesAndLatencyTimers) {
  // The prefix as it is: one line per mapped port, in the map's order by number.
  std::vector<std::string> mapped = mappedPorts();
  std::string before = list();
  if (mapped.empty()) {
    EXPECT_EQ(before, "No serial ports found.\n");
  } else {
    std::vector<std::string> shown = lines(before);
    ASSERT_EQ(shown.size(), mapped.size()) << before;
    std::set<std::string> names;
    for (const std::string& line : shown) names.insert(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, std::set<std::string>(mapped.begin(), mapped.end())) << before;
  }

  // Three ports like a USB-serial driver registers them: one with a friendly name
  // and a 16 ms timer, one with only a description and a 1 ms timer, one in the
  // map alone.
  int slow = wine::allocateComNumber();
  int fast = wine::allocateComNumber();
  int bare = wine::allocateComNumber();
  std::string tag = std::to_string(getpid());
  deviceKey = "HKLM\\System\\CurrentControlSet\\Enum\\BENCHTEST" + tag;
  struct Device {
    int com;
    const char* nameValue;
    const char* name;
    const char* latency;
  };
  for (const Device& device : {Device{slow, "FriendlyName", "Bench Serial Port", "16"},
                               Device{fast, "DeviceDesc", "Bench Serial Port", "1"}}) {
    std::string key = deviceKey + "\\PORT\\" + std::to_string(device.com);
    std::string port = "COM" + std::to_string(device.com);
    add(key, "ClassGUID", "REG_SZ", kPortsClass);
    add(key, "Class", "REG_SZ", "Ports");
    add(key, device.nameValue, "REG_SZ", std::string(device.name) + " (" + port + ")");
    add(key + "\\Device Parameters", "PortName", "REG_SZ", port);
    add(key + "\\Device Parameters", "LatencyTimer", "REG_DWORD", device.latency);
  }
  for (int com : {bare, fast, slow}) {
    std::string value = "\\Device\\BenchTest" + tag + "_" + std::to_string(com);
    mapValues.push_back(value);
    add(kSerialMap, value, "REG_SZ", "COM" + std::to_string(com));
  }
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> shown = lines(list());
  size_t width = 0;
  for (const std::string& port : mappedPorts()) width = std::max(width, port.size());
  auto line = [&](int com, const std::string& facts) {
    std::string name = "COM" + std::to_string(com);
    return name + std::string(width - name.size() + 2, ' ') + facts;
  };
  auto has = [&](const std::string& wanted) {
    return std::find(shown.begin(), shown.end(), wanted) != shown.end();
  };
  std::string slowName = "Bench Serial Port (COM" + std::to_string(slow) + ")";
  EXPECT_TRUE(has(line(slow, slowName + ", latency timer 16 ms")));
  EXPECT_TRUE(
      has(line(fast, "Bench Serial Port (COM" + std::to_string(fast) + "), latency timer 1 ms")));
  EXPECT_TRUE(has(line(bare, "\\Device\\BenchTest" + tag + "_" + std::to_string(bare))));
  ASSERT_GE(shown.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(shown.end() - 5, shown.end()),
            (std::vector<std::string>{
                "",
                "A latency timer above 2 ms holds each short reply up to that long, which makes "
                "flashing up to half again as slow.",
                "To set it to 1 ms, open each of these in Device Manager under Ports (COM & LPT):",
                "  " + slowName,
                "and under Properties, Port Settings, Advanced, set Latency Timer (msec) to 1."}));
  // Ports by number: the added ones in ascending order.
  std::vector<int> order;
  for (const std::string& shownLine : shown)
    for (int com : {slow, fast, bare})
      if (shownLine.rfind("COM" + std::to_string(com) + " ", 0) == 0) order.push_back(com);
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(order, sorted);
}

}  // namespace
