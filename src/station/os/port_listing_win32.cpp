/*
 * Joins two sources by port name: the registry's serial device map decides which ports are listed,
 * and SetupAPI adds friendly names and latency timers. listPorts runs collectDeviceFacts for the
 * Ports class and then for the COM-port interface, where an entry already made is kept. It then
 * sorts the mapped ports, looks each up in upper case and gathers the slow ones for the closing
 * notes. A port unknown to SetupAPI is still listed, with its kernel device as identity.
 */
#include <windows.h>
// SetupAPI after windows.h.
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "station/os/port_listing.h"
#include "station/text/wide_text.h"

namespace {

// The Ports device class and the COM-port device interface.
const GUID kPortsClass = {
    0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// What SetupAPI knows of a port, by its port name ("COM3").
struct DeviceFacts {
  std::string friendlyName;
  int latencyTimerMs = -1;
};

// "COM12" -> 12; 0 for names of another form.
int comNumber(const std::string& name) {
  if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return 0;
  if (name.find_first_not_of("0123456789", 3) != std::string::npos) return 0;
  return std::atoi(name.c_str() + 3);
}

// Gives the form in which port names serve as keys of the facts map, so "com3" in one source meets
// "COM3" in the other.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A REG_SZ value; "" when missing or of another type.
std::string stringValue(HKEY key, const char* name) {
  char data[512];
  // One byte is held back for the zero added below, since a registry string need not be stored
  // with one.
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return "";
  data[size] = '\0';
  return data;
}

// The (port name, kernel device) pairs of the serial device map.
std::vector<std::pair<std::string, std::string>> serialDeviceMap() {
  std::vector<std::pair<std::string, std::string>> ports;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD index = 0;; ++index) {
    char device[256];
    // Holds the buffer's size before the call and the name's length without its zero after it, so
    // it is set afresh for each entry.
    DWORD deviceLength = sizeof device;
    char port[256];
    DWORD portSize = sizeof port - 1;
    DWORD type = 0;
    LONG result = RegEnumValueA(key, index, device, &deviceLength, nullptr, &type,
                                reinterpret_cast<BYTE*>(port), &portSize);
    if (result == ERROR_NO_MORE_ITEMS) break;
    // An overlong entry (ERROR_MORE_DATA) is no port name: skip it.
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    port[portSize] = '\0';
    std::string name = port;
    if (!name.empty()) ports.emplace_back(name, std::string(device, deviceLength));
  }
  RegCloseKey(key);
  return ports;
}

// Friendly names and latency timers of the present devices of one device set.
void collectDeviceFacts(const GUID& guid, DWORD flags, std::map<std::string, DeviceFacts>& facts) {
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, flags);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  // SetupAPI checks cbSize and fails the enumeration when it is not set.
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    // The device's hardware key holds both PortName and LatencyTimer; a device whose key cannot be
    // opened is passed over.
    HKEY parameters = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (parameters == INVALID_HANDLE_VALUE) continue;
    std::string portName = upper(stringValue(parameters, "PortName"));
    DWORD latency = 0;
    DWORD size = sizeof latency;
    DWORD type = 0;
    // A value of another type or size does not count, and the timer then stays at -1, not known.
    bool haveLatency =
        RegQueryValueExA(parameters, "LatencyTimer", nullptr, &type,
                         reinterpret_cast<BYTE*>(&latency), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof latency;
    RegCloseKey(parameters);
    // A device found in both sets keeps the facts of the first.
    if (portName.empty() || facts.count(portName)) continue;
    DeviceFacts& entry = facts[portName];
    // In UTF-16, as UTF-8 like every text of readerflash: a device manager in another
    // language names the port beyond ASCII.
    wchar_t name[512];
    // The friendly name is tried first and the device description stands in for it; the first one
    // that reads as a string ends the loop.
    for (DWORD property :
         {static_cast<DWORD>(SPDRP_FRIENDLYNAME), static_cast<DWORD>(SPDRP_DEVICEDESC)}) {
      DWORD dataType = 0;
      if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &dataType,
                                            reinterpret_cast<BYTE*>(name),
                                            sizeof name - sizeof name[0], nullptr) &&
          dataType == REG_SZ) {
        // The call was given room for one character less than the buffer, so this last element is
        // free for the ending zero.
        name[sizeof name / sizeof name[0] - 1] = L'\0';
        entry.friendlyName = utf8Text(name);
        break;
      }
    }
    if (haveLatency) entry.latencyTimerMs = static_cast<int>(latency);
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

PortList listPorts() {
  std::map<std::string, DeviceFacts> facts;
  collectDeviceFacts(kPortsClass, DIGCF_PRESENT, facts);
  collectDeviceFacts(kComPortInterface, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, facts);

  std::vector<std::pair<std::string, std::string>> mapped = serialDeviceMap();
  std::stable_sort(mapped.begin(), mapped.end(), [](const auto& a, const auto& b) {
    // Numbers put COM3 before COM10, which text order would not. Names of another form count as 0
    // and so come first, ordered by name.
    int left = comNumber(a.first);
    int right = comNumber(b.first);
    return left != right ? left < right : a.first < b.first;
  });
  PortList list;
  std::vector<std::string> slowPorts;
  for (const auto& entry : mapped) {
    PortDescription port;
    port.name = entry.first;
    port.identity = entry.second;
    auto known = facts.find(upper(entry.first));
    if (known != facts.end()) {
      if (!known->second.friendlyName.empty()) port.identity = known->second.friendlyName;
      port.latencyTimerMs = known->second.latencyTimerMs;
    }
    // known is a valid entry here: a port without facts keeps the latency of -1 and does not pass
    // this test.
    if (port.latencyTimerMs > SLOW_LATENCY_TIMER_MS)
      slowPorts.push_back(known->second.friendlyName.empty() ? port.name
                                                             : known->second.friendlyName);
    list.ports.push_back(port);
  }
  if (!slowPorts.empty()) {
    list.notes.push_back(
        "To set it to 1 ms, open each of these in Device Manager under Ports (COM & LPT):");
    for (const std::string& name : slowPorts) list.notes.push_back("  " + name);
    list.notes.push_back(
        "and under Properties, Port Settings, Advanced, set Latency Timer (msec) to 1.");
  }
  return list;
}
