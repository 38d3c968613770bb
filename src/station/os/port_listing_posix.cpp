/*
 * Builds the port list from directory entries, sysfs files and links, and asks the driver through
 * ioctl where those leave a question open. listLinuxPorts sorts the candidates, reads the by-id
 * links and the open descriptors once, then runs describeHardware and describeUse on each
 * candidate. describeHardware goes first because it may reject a ttyS without a UART, which then
 * gets no further work. Both add to one ListingNotes, which addNotes turns into text after the
 * loop. The file helpers report an unreadable path as an empty or false result, so a missing file
 * raises no error.
 */
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "station/os/port_listing_linux.h"

namespace {

constexpr unsigned kLowLatencyFlag = ASYNC_LOW_LATENCY;

// Port kinds in the order listed.
const char* const kPrefixes[] = {"ttyS", "ttyUSB", "ttyACM"};

struct Candidate {
  int kind;
  long number;
  std::string name;
  // Numbers are compared as values, so ttyS2 comes before ttyS10, and both before ttyUSB0.
  bool operator<(const Candidate& other) const {
    return kind != other.kind ? kind < other.kind : number < other.number;
  }
};

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be read (another user's /proc/<pid>/fd) lists nothing.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // The iterator gives entries in no particular order; byIdNames relies on this sort to keep the
  // first link by name.
  std::sort(names.begin(), names.end());
  return names;
}

// The first line of a (sysfs) file, without its line end; "" when unreadable.
std::string readLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// Takes the whole line as one number: empty text, trailing characters or an overflow give false.
// value may have been written even then, so it counts only after true.
bool readSysfsNumber(const std::string& path, long& value, int base = 10) {
  std::string text = readLine(path);
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol reports an overflow through errno and does not clear it on success, so an older error
  // would be taken for its own.
  errno = 0;
  value = std::strtol(text.c_str(), &end, base);
  return errno == 0 && end && *end == '\0';
}

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. The
  // result is the link's own text, which may be relative.
  ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length < 0) return "";
  return std::string(target, static_cast<size_t>(length));
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

bool pathExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// ttyS3 -> kind 0, number 3; false for every other name.
bool parseName(const std::string& name, Candidate& candidate) {
  for (int kind = 0; kind < 3; ++kind) {
    std::string prefix = kPrefixes[kind];
    // A bare prefix such as "ttyS" is no port, and stol would throw on its empty number.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
    std::string digits = name.substr(prefix.size());
    // At most six digits keep stol within the range of long. Returning at once loses nothing,
    // since none of the prefixes begins with another: "ttyS1a" cannot match a later kind.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6)
      return false;
    candidate = {kind, std::stol(digits), name};
    return true;
  }
  return false;
}

// The serial_core port types of PC UARTs (linux/serial_core.h).
std::string uartName(long type) {
  static const char* const names[] = {"",       "8250",  "16450",   "16550", "16550A",
                                      "Cirrus", "16650", "16650V2", "16750", "Startech",
                                      "16C950", "16654", "16850",   "RSA",   "NS16550A"};
  // Types 1 to 14 have a name here, so 4 gives "UART 16550A"; a type past the table is shown by
  // its number.
  if (type > 0 && type < static_cast<long>(sizeof names / sizeof names[0]))
    return std::string("UART ") + names[type];
  return "UART type " + std::to_string(type);
}

// port name -> its by-id link name (the first by name when there are several).
std::map<std::string, std::string> byIdNames(const std::string& root) {
  std::map<std::string, std::string> names;
  std::string dir = root + "/dev/serial/by-id";
  for (const std::string& link : directoryEntries(dir)) {
    std::string target = baseName(linkTarget(dir + "/" + link));
    // emplace keeps an entry already there, so the first link wins. A link to ../../ttyUSB0 is
    // filed under "ttyUSB0".
    if (!target.empty()) names.emplace(target, link);
  }
  return names;
}

// The /dev/tty* paths that some process holds open, from the fd links in /proc.
// Processes whose descriptors cannot be read (another user's, as non-root) are
// missed; the probe's open then meets their exclusive hold instead.
std::set<std::string> devicesInUse(const std::string& root) {
  std::set<std::string> inUse;
  std::string proc = root + "/proc";
  for (const std::string& pid : directoryEntries(proc)) {
    // Only the all-digit entries of /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string fdDir = proc + "/" + pid + "/fd";
    for (const std::string& fd : directoryEntries(fdDir)) {
      // Targets are kept as the links give them, without root, which is why listLinuxPorts looks a
      // port up as "/dev/" plus its name.
      std::string target = linkTarget(fdDir + "/" + fd);
      if (target.compare(0, 8, "/dev/tty") == 0) inUse.insert(target);
    }
  }
  return inUse;
}

// Maker, model and serial number of the USB device above a tty's device in sysfs.
std::string usbIdentity(const std::string& root, const std::string& sysDir) {
  // Both paths are resolved because sysfs reaches devices through links, and the climb below
  // compares them as text.
  std::string devices = realPath(root + "/sys/devices");
  std::string dir = realPath(sysDir + "/device");
  if (devices.empty() || dir.empty()) return "";
  // Climbs one directory at a time to the nearest one with idVendor, which marks the USB device
  // itself. The length and prefix checks end the climb at sys/devices, so a port that is not on
  // USB gives "".
  while (dir.size() > devices.size() && dir.compare(0, devices.size(), devices) == 0) {
    if (pathExists(dir + "/idVendor")) {
      std::string identity = readLine(dir + "/manufacturer");
      std::string product = readLine(dir + "/product");
      std::string serial = readLine(dir + "/serial");
      if (!product.empty()) identity += (identity.empty() ? "" : " ") + product;
      if (!serial.empty()) identity += (identity.empty() ? "" : " ") + ("serial " + serial);
      return identity;
    }
    dir = dir.substr(0, dir.rfind('/'));
  }
  return "";
}

}  // namespace

SerialInfo probeSerialDevice(const std::string& devicePath, bool checkLowLatency) {
  SerialInfo info;
  int fd;
  do {
    // O_NOCTTY keeps the port from becoming this process's controlling terminal, O_NONBLOCK keeps
    // the open from waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // answered stays false and type stays -1, which describeHardware takes as no UART found.
    info.lowLatency = errno == EBUSY ? "unknown (port in use)" : "unknown";
    return info;
  }
  serial_struct current{};
  if (ioctl(fd, TIOCGSERIAL, &current) != 0) {
    info.lowLatency = "not supported";
    ::close(fd);
    return info;
  }
  info.answered = true;
  info.type = current.type;
  if (checkLowLatency) {
    // With the flag already set the answer is known, and nothing is written to the driver.
    if (current.flags & kLowLatencyFlag) {
      info.lowLatency = "honoured";
    } else {
      serial_struct wanted = current;
      wanted.flags |= kLowLatencyFlag;
      if (ioctl(fd, TIOCSSERIAL, &wanted) != 0) {
        // EPERM: a change this user may not make, which says nothing of the driver.
        info.lowLatency = errno == EPERM ? "unknown" : "not supported";
      } else {
        serial_struct readBack{};
        // A driver may accept the call and still drop the flag, so the value read back decides,
        // not the success of the set.
        bool kept = ioctl(fd, TIOCGSERIAL, &readBack) == 0 && (readBack.flags & kLowLatencyFlag);
        info.lowLatency = kept ? "honoured" : "not supported";
        // Puts the old flags back; the tools set the mode themselves when they open.
        ioctl(fd, TIOCSSERIAL, &current);
      }
    }
  }
  ::close(fd);
  return info;
}

ListingUser thisUser() {
  ListingUser user;
  user.deniedGroup = [](const std::string& devicePath) -> std::string {
    // Only EACCES counts as denied: a device that is missing or fails otherwise must not lead to
    // advice about joining a group.
    if (access(devicePath.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return "";
    struct stat info {};
    if (stat(devicePath.c_str(), &info) != 0) return "";
    // A group id without an entry in the group database is shown as its number.
    group* owner = getgrgid(info.st_gid);
    return owner ? owner->gr_name : std::to_string(info.st_gid);
  };
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // A stream redirected to a file or pipe is no terminal and is skipped. One terminal may be
    // added up to three times, which does no harm as the list is only searched.
    const char* name = isatty(fd) ? ttyname(fd) : nullptr;
    std::string device = name ? realPath(name) : "";
    if (!device.empty()) user.ownTerminals.push_back(device);
  }
  return user;
}

namespace {

// What the list's notes gather over the ports.
struct ListingNotes {
  // Bare names such as ttyUSB0, as the sysfs paths in addNotes need them; deniedByGroup holds full
  // device paths instead.
  std::vector<std::string> slowPorts;
  std::vector<std::string> slowDrivers;
  std::map<std::string, std::vector<std::string>> deniedByGroup;  // group -> ports
};

// The port's alias and hardware (a ttyS without a UART behind it is none: false),
// its identity and latency timer.
bool describeHardware(const std::string& root, const Candidate& candidate, const SerialProbe& probe,
                      bool busy, const std::map<std::string, std::string>& byId,
                      ListingNotes& notes, PortDescription& port) {
  const std::string devicePath = root + "/dev/" + candidate.name;
  const std::string sysDir = root + "/sys/class/tty/" + candidate.name;
  if (candidate.kind == 0) {
    long type = 0;
    if (!readSysfsNumber(sysDir + "/type", type)) {
      // No type in sysfs: ask the driver, unless someone holds the port (and so
      // it is real).
      type = busy ? -1 : probe(devicePath, false).type;
    }
    // Type 0 drops the port even when it is busy. A negative type, meaning unknown, passes only
    // for a busy port, which is then shown as plain "UART".
    if (type == 0 || (type < 0 && !busy)) return false;
    port.alias = "COM" + std::to_string(candidate.number + 1);
    port.hardware = type > 0 ? uartName(type) : "UART";
  } else {
    std::string driver = baseName(linkTarget(sysDir + "/device/driver"));
    if (!driver.empty()) port.hardware = "driver " + driver;
  }
  auto link = byId.find(candidate.name);
  // The by-id name is preferred; the climb through sysfs is made only for a port without such a
  // link.
  port.identity = link != byId.end() ? link->second : usbIdentity(root, sysDir);
  long latency = 0;
  if (readSysfsNumber(sysDir + "/device/latency_timer", latency)) {
    port.latencyTimerMs = static_cast<int>(latency);
    // A timer of 16 ms gets a note, one of 2 ms does not. Two slow adapters on one driver give two
    // entries in slowPorts but one in slowDrivers, and so a single udev rule.
    if (latency > SLOW_LATENCY_TIMER_MS) {
      notes.slowPorts.push_back(candidate.name);
      std::string driver = baseName(linkTarget(sysDir + "/device/driver"));
      if (!driver.empty() && std::find(notes.slowDrivers.begin(), notes.slowDrivers.end(),
                                       driver) == notes.slowDrivers.end())
        notes.slowDrivers.push_back(driver);
    }
  }
  return true;
}

// What keeps the port from being a reader port, and its low-latency mode.
void describeUse(const std::string& root, const Candidate& candidate, const SerialProbe& probe,
                 const ListingUser& user, bool busy, ListingNotes& notes, PortDescription& port) {
  const std::string devicePath = root + "/dev/" + candidate.name;
  const std::string sysDir = root + "/sys/class/tty/" + candidate.name;
  long flags = 0;
  // The flags are parsed in base 16, where strtol takes the digits with or without a leading 0x.
  bool haveFlags = candidate.kind == 0 && readSysfsNumber(sysDir + "/flags", flags, 16);
  bool console = readLine(sysDir + "/console") == "Y";
  // Compared with port.name and not devicePath, since the terminals' paths carry no root prefix.
  bool ownTerminal = std::find(user.ownTerminals.begin(), user.ownTerminals.end(), port.name) !=
                     user.ownTerminals.end();
  std::string group = user.deniedGroup ? user.deniedGroup(devicePath) : "";
  // The first match wins, so a console this user may not open is called a console. The low-latency
  // chain further down goes from what is already known to what must be asked: sysfs flags, a known
  // holder, denied access, and last the probe, which opens the device.
  if (console)
    port.note = "system console, not a reader port";
  else if (ownTerminal)
    port.note = "the terminal readerflash runs in, not a reader port";
  else if (!group.empty())
    port.note = "no access for this user (group " + group + ")";
  // Access to the console or to readerflash's own terminal would not make it a reader port, so
  // neither gets advice on joining a group.
  if (!group.empty() && !console && !ownTerminal) notes.deniedByGroup[group].push_back(port.name);

  // Neither the console nor readerflash's own terminal is opened.
  if (console || ownTerminal)
    port.lowLatency = "";
  else if (haveFlags && (flags & kLowLatencyFlag))
    port.lowLatency = "honoured";
  else if (busy)
    port.lowLatency = "unknown (port in use)";
  else if (!group.empty())
    port.lowLatency = "unknown";  // the probe could not open it
  else
    port.lowLatency = probe(devicePath, true).lowLatency;
}

// The access notes and the latency timer's notes.
void addNotes(const ListingNotes& notes, PortList& list) {
  for (const auto& denied : notes.deniedByGroup) {
    std::string ports;
    for (const std::string& name : denied.second) ports += (ports.empty() ? "" : ", ") + name;
    list.accessNotes.push_back("This user may not open " + ports + " (group " + denied.first +
                               "). To get access, join the group and log in again:");
    list.accessNotes.push_back("  sudo usermod -aG " + denied.first + " $USER");
  }
  // The access notes come before this return because they are due even when no timer is slow.
  if (notes.slowPorts.empty()) return;
  list.notes.push_back("To set it to 1 ms until the adapter is unplugged, as root:");
  for (const std::string& name : notes.slowPorts)
    list.notes.push_back("  echo 1 > /sys/class/tty/" + name + "/device/latency_timer");
  // A slow port whose driver link could not be read still has its echo line above; only the rule
  // needs a driver name.
  if (notes.slowDrivers.empty()) return;
  list.notes.push_back(
      "To set it whenever the adapter is plugged in, a udev rule, e.g. in "
      "/etc/udev/rules.d/99-serial-latency.rules:");
  for (const std::string& driver : notes.slowDrivers)
    list.notes.push_back("  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"" + driver +
                         "\", ATTR{latency_timer}=\"1\"");
}

}  // namespace

PortList listLinuxPorts(const std::string& root, const SerialProbe& probe,
                        const ListingUser& user) {
  std::vector<Candidate> candidates;
  for (const std::string& name : directoryEntries(root + "/dev")) {
    Candidate candidate;
    if (parseName(name, candidate)) candidates.push_back(candidate);
  }
  std::sort(candidates.begin(), candidates.end());
  const std::map<std::string, std::string> byId = byIdNames(root);
  // Taken once for all ports, as it walks the descriptors of every process it can read.
  const std::set<std::string> inUse = devicesInUse(root);
  PortList list;
  ListingNotes notes;
  for (const Candidate& candidate : candidates) {
    bool busy = inUse.count("/dev/" + candidate.name) != 0;
    PortDescription port;
    port.name = "/dev/" + candidate.name;
    if (!describeHardware(root, candidate, probe, busy, byId, notes, port)) continue;
    describeUse(root, candidate, probe, user, busy, notes, port);
    list.ports.push_back(port);
  }
  addNotes(notes, list);
  return list;
}

PortList listPorts() {
  // The empty root leaves /dev, /sys and /proc as they are, and the user defaults to thisUser().
  return listLinuxPorts("", probeSerialDevice);
}
