// The Linux lister on a fixture tree shaped like /dev, /sys and /proc: which ports
// it lists, what it says of each, which devices it probes, and the latency notes.
// The real probe runs against a pseudo-terminal and a missing device.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <utility>
#include <vector>

#include "station/os/port_listing_linux.h"
#include "station/ports/port_list.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

// A fresh directory tree; removed at the end.
class Fixture {
 public:
  Fixture() {
    std::string pattern = testWorkDir() + "/portlist.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) root = buffer.data();
  }
  ~Fixture() {
    if (!root.empty()) runProcess({"rm", "-rf", root});
  }

  void directory(const std::string& path) {
    std::string full = root;
    size_t start = 1;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      full = root + path.substr(0, end);
      mkdir(full.c_str(), 0755);
      start = end + 1;
    }
  }
  void file(const std::string& path, const std::string& content = "") {
    directory(path.substr(0, path.rfind('/')));
    std::ofstream(root + path) << content;
  }
  void link(const std::string& path, const std::string& target) {
    directory(path.substr(0, path.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), (root + path).c_str()), 0) << path;
  }

  std::string root;
};

constexpr const char* kUsb = "/sys/devices/pci0000:00/0000:00:14.0/usb1";

// A USB-serial port: the USB device (with maker, model, serial number), its
// interface, the tty's device with its driver link, and the class link.
void usbPort(Fixture& f, const std::string& name, const std::string& usbDevice,
             const std::string& driver, const std::string& serial, const char* latency) {
  std::string device = std::string(kUsb) + "/" + usbDevice;
  f.file(device + "/idVendor", "1d6b\n");
  f.file(device + "/manufacturer", "Bench\n");
  f.file(device + "/product", "Adapter\n");
  f.file(device + "/serial", serial + "\n");
  bool acm = driver == "cdc_acm";
  std::string ttyDevice = device + "/" + usbDevice + ":1.0" + (acm ? "" : "/" + name);
  f.link(ttyDevice + "/tty/" + name + "/device",
         acm ? "../../../" + usbDevice + ":1.0" : "../../../" + name);
  f.link(ttyDevice + "/driver", std::string(acm ? "../../../../../../bus/usb/drivers/"
                                                : "../../../../../../../bus/usb-serial/drivers/") +
                                    driver);
  if (latency) f.file(ttyDevice + "/latency_timer", latency);
  f.link("/sys/class/tty/" + name, "../../.." + ttyDevice + "/tty/" + name);
  f.file("/dev/" + name);
}

// A ttyS with its serial_core attributes; type nullptr leaves the type out.
void uartPort(Fixture& f, int n, const char* type, const char* flags, bool console = false) {
  std::string name = "ttyS" + std::to_string(n);
  std::string dir = "/sys/devices/platform/serial8250/tty/" + name;
  f.directory(dir);
  if (type) f.file(dir + "/type", type);
  f.file(dir + "/flags", flags);
  f.file(dir + "/console", console ? "Y\n" : "N\n");
  f.link(dir + "/device", "../../../serial8250");
  f.link("/sys/class/tty/" + name, "../../devices/platform/serial8250/tty/" + name);
  f.file("/dev/" + name);
}

struct FakeProbe {
  std::vector<std::pair<std::string, SerialInfo>> answers;  // by device name
  std::vector<std::string> calls;                           // "ttyS3 type", "ttyUSB0 mode"
  std::string root;

  SerialInfo operator()(const std::string& path, bool checkLowLatency) {
    std::string name = path.substr(path.rfind('/') + 1);
    calls.push_back(name + (checkLowLatency ? " mode" : " type"));
    EXPECT_EQ(path, root + "/dev/" + name);
    for (const auto& answer : answers)
      if (answer.first == name) return answer.second;
    return {};
  }
};

TEST(LinuxPortList, ListsRealPortsWithWhatSysfsAndByIdSay) {
  Fixture f;
  ASSERT_FALSE(f.root.empty());
  // Real UARTs: one the kernel console, one already in low-latency mode, one whose
  // type only the driver knows. Placeholders of type 0, and one without sysfs that
  // cannot be opened.
  uartPort(f, 0, "4\n", "0x10000040\n", true);
  uartPort(f, 1, "0\n", "0x10000000\n");
  uartPort(f, 2, "0\n", "0x10000000\n");
  uartPort(f, 5, "4\n", "0x10002040\n");
  f.file("/dev/ttyS3");
  f.file("/dev/ttyS4");
  usbPort(f, "ttyUSB0", "1-1", "ftdi_sio", "BA01", "16\n");
  usbPort(f, "ttyUSB1", "1-2", "ftdi_sio", "BA02", "1\n");
  usbPort(f, "ttyUSB2", "1-4", "ftdi_sio", "BA03", "16\n");
  usbPort(f, "ttyUSB10", "1-5", "cp210x", "", nullptr);
  usbPort(f, "ttyACM0", "1-3", "cdc_acm", "P7", nullptr);
  f.link("/dev/serial/by-id/usb-Bench_Adapter_BA01-if00-port0", "../../ttyUSB0");
  f.link("/dev/serial/by-id/usb-Bench_Adapter_BA03-if00-port0", "../../ttyUSB2");
  f.link("/dev/serial/by-id/usb-Bench_Probe_P7-if00", "../../ttyACM0");
  // ttyUSB2 is held open by another process.
  f.link("/proc/4242/fd/0", "/dev/pts/3");
  f.link("/proc/4242/fd/5", "/dev/ttyUSB2");
  f.link("/proc/self", "4242");
  // Names that are no serial ports of ours.
  f.file("/dev/tty");
  f.file("/dev/ttyUSB");
  f.file("/dev/ttyS1x");
  f.file("/dev/ttyprintk");

  FakeProbe probe;
  probe.root = f.root;
  probe.answers = {
      {"ttyS3", {true, 2, "honoured"}},           {"ttyS4", {false, -1, "unknown"}},
      {"ttyUSB0", {true, 0, "honoured"}},         {"ttyUSB1", {true, 0, "honoured"}},
      {"ttyUSB10", {false, -1, "not supported"}}, {"ttyACM0", {true, 0, "not supported"}}};
  std::string text = formatPortList(listLinuxPorts(
      f.root, [&](const std::string& path, bool check) { return probe(path, check); },
      ListingUser{}));

  EXPECT_EQ(text,
            "/dev/ttyS0     COM1, UART 16550A, system console, not a reader port\n"
            "/dev/ttyS3     COM4, UART 16450, low-latency mode honoured\n"
            "/dev/ttyS5     COM6, UART 16550A, low-latency mode honoured\n"
            "/dev/ttyUSB0   usb-Bench_Adapter_BA01-if00-port0, driver ftdi_sio, latency timer 16 "
            "ms, low-latency mode honoured\n"
            "/dev/ttyUSB1   Bench Adapter serial BA02, driver ftdi_sio, latency timer 1 ms, "
            "low-latency mode honoured\n"
            "/dev/ttyUSB2   usb-Bench_Adapter_BA03-if00-port0, driver ftdi_sio, latency timer 16 "
            "ms, low-latency mode unknown (port in use)\n"
            "/dev/ttyUSB10  Bench Adapter, driver cp210x, low-latency mode not supported\n"
            "/dev/ttyACM0   usb-Bench_Probe_P7-if00, driver cdc_acm, low-latency mode not "
            "supported\n"
            "\n"
            "A latency timer above 2 ms holds each short reply up to that long, which makes "
            "flashing up to half again as slow.\n"
            "To set it to 1 ms until the adapter is unplugged, as root:\n"
            "  echo 1 > /sys/class/tty/ttyUSB0/device/latency_timer\n"
            "  echo 1 > /sys/class/tty/ttyUSB2/device/latency_timer\n"
            "To set it whenever the adapter is plugged in, a udev rule, e.g. in "
            "/etc/udev/rules.d/99-serial-latency.rules:\n"
            "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
            "ATTR{latency_timer}=\"1\"\n");
  // The console, the port in use, the placeholders and the port whose flags
  // already say it are never opened.
  EXPECT_EQ(probe.calls,
            (std::vector<std::string>{"ttyS3 type", "ttyS3 mode", "ttyS4 type", "ttyUSB0 mode",
                                      "ttyUSB1 mode", "ttyUSB10 mode", "ttyACM0 mode"}));
}

TEST(LinuxPortList, PortsThisUserMayNotOpenAndItsOwnTerminal) {
  Fixture f;
  ASSERT_FALSE(f.root.empty());
  uartPort(f, 0, "4\n", "0x10000040\n");
  uartPort(f, 1, "4\n", "0x10000040\n");
  usbPort(f, "ttyUSB0", "1-1", "ftdi_sio", "BA01", "1\n");
  usbPort(f, "ttyUSB1", "1-2", "ftdi_sio", "BA02", "1\n");
  usbPort(f, "ttyACM0", "1-3", "cdc_acm", "P7", nullptr);
  FakeProbe probe;
  probe.root = f.root;
  ListingUser user;
  // ttyS1 and ttyUSB1 belong to dialout, ttyACM0 to uucp, and this user is in neither;
  // readerflash runs in ttyUSB0 (a serial login).
  user.deniedGroup = [&](const std::string& path) -> std::string {
    EXPECT_EQ(path.compare(0, f.root.size(), f.root), 0) << path;
    std::string name = path.substr(path.rfind('/') + 1);
    if (name == "ttyS1" || name == "ttyUSB1") return "dialout";
    return name == "ttyACM0" ? "uucp" : "";
  };
  user.ownTerminals = {"/dev/ttyUSB0"};
  std::string text = formatPortList(listLinuxPorts(
      f.root, [&](const std::string& path, bool check) { return probe(path, check); }, user));
  EXPECT_EQ(text,
            "/dev/ttyS0    COM1, UART 16550A\n"
            "/dev/ttyS1    COM2, UART 16550A, low-latency mode unknown, no access for this user "
            "(group dialout)\n"
            "/dev/ttyUSB0  Bench Adapter serial BA01, driver ftdi_sio, latency timer 1 ms, the "
            "terminal readerflash runs in, not a reader port\n"
            "/dev/ttyUSB1  Bench Adapter serial BA02, driver ftdi_sio, latency timer 1 ms, "
            "low-latency mode unknown, no access for this user (group dialout)\n"
            "/dev/ttyACM0  Bench Adapter serial P7, driver cdc_acm, low-latency mode unknown, no "
            "access for this user (group uucp)\n"
            "\n"
            "This user may not open /dev/ttyS1, /dev/ttyUSB1 (group dialout). To get access, "
            "join the group and log in again:\n"
            "  sudo usermod -aG dialout $USER\n"
            "This user may not open /dev/ttyACM0 (group uucp). To get access, join the group "
            "and log in again:\n"
            "  sudo usermod -aG uucp $USER\n");
  // Only the port this user may open and that is no terminal of its own is opened.
  EXPECT_EQ(probe.calls, (std::vector<std::string>{"ttyS0 mode"}));
}

// What thisUser() says of path, asked as an ordinary user: as root, from a child
// that has become "nobody" (root may open every device).
std::string deniedGroupAsUser(const std::string& path) {
  if (geteuid() != 0) return thisUser().deniedGroup(path);
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    std::string group = thisUser().deniedGroup(path);
    ssize_t written = write(out[1], group.data(), group.size());
    _exit(written == static_cast<ssize_t>(group.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string group;
  char buffer[256];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    group.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? group : "child failed";
}

TEST(LinuxPortList, TheRealAccessCheckNamesTheDevicesGroup) {
  Fixture f;
  ASSERT_FALSE(f.root.empty());
  f.file("/dev/ttyUSB0");
  f.file("/dev/ttyUSB1");
  std::string closed = f.root + "/dev/ttyUSB0", open = f.root + "/dev/ttyUSB1";
  ASSERT_EQ(chmod(closed.c_str(), 0660), 0);
  ASSERT_EQ(chmod(open.c_str(), 0666), 0);
  // Every directory on the way must let the user through.
  ASSERT_EQ(chmod(f.root.c_str(), 0755), 0);
  for (std::string dir = f.root + "/dev"; dir.size() > 1; dir = dir.substr(0, dir.rfind('/'))) {
    struct stat info {};
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    if ((info.st_mode & S_IXOTH) == 0) GTEST_SKIP() << dir << " is closed to other users";
  }
  struct stat info {};
  ASSERT_EQ(stat(closed.c_str(), &info), 0);
  group* owner = getgrgid(info.st_gid);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(deniedGroupAsUser(closed), owner->gr_name);
  EXPECT_EQ(deniedGroupAsUser(open), "");
  EXPECT_EQ(deniedGroupAsUser(f.root + "/dev/missing"), "");
}

TEST(LinuxPortList, NoPortsSaysSo) {
  Fixture f;
  ASSERT_FALSE(f.root.empty());
  f.file("/dev/tty");
  uartPort(f, 0, "0\n", "0x0\n");
  int probes = 0;
  PortList list = listLinuxPorts(f.root, [&](const std::string&, bool) {
    ++probes;
    return SerialInfo{};
  });
  EXPECT_EQ(formatPortList(list), "No serial ports found.\n");
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(formatPortList(listLinuxPorts(f.root + "/missing", probeSerialDevice)),
            "No serial ports found.\n");
}

TEST(LinuxPortList, RealProbeOnDevicesWithoutSerialInfo) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // A pseudo-terminal opens but has no serial settings.
  SerialInfo onPty = probeSerialDevice(pty.slavePath, true);
  EXPECT_FALSE(onPty.answered);
  EXPECT_EQ(onPty.lowLatency, "not supported");
  SerialInfo missing = probeSerialDevice(testWorkDir() + "/no-such-tty", true);
  EXPECT_FALSE(missing.answered);
  EXPECT_EQ(missing.lowLatency, "unknown");
}

}  // namespace
