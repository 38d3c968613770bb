#include "station/job/switch_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "station/tool/switch_check.h"
#include "station/tool/tool_switches.h"

namespace {

// Where help explains a bus's addresses.
const char* const BUS_HELP = "; see PORT@ADDR in readerflash --help";

// A bus reader's address ("31", hexadecimal) as the decimal number /s: writes.
long long busAddressValue(const std::string& hex) {
  return std::strtoll(hex.c_str(), nullptr, 16);
}

// The /s: switches against what a reader's address can be and, on a bus, against
// the address each reader has there: the bus reaches a reader only at that address.
bool checkSystemAreaAddresses(const StationOptions& options, const ToolSwitches& switches,
                              std::string& refusal) {
  for (const std::string& s : switches.systemAreaSwitches) {
    long long address = 0;
    if (!systemAreaAddress(s, address) || (address >= 0 && address <= 255)) continue;
    refusal = "'" + s + "': a reader's address is 0 to 255 (decimal in /s:), not " +
              std::to_string(address);
    return false;
  }
  // With /v or /r each reader keeps its own address.
  if (switches.systemAreaSwitches.empty() || switches.verifyOrRewrite) return true;
  const std::string& writeSwitch = switches.systemAreaSwitches.back();
  long long written = 0;
  if (!systemAreaAddress(writeSwitch, written)) return true;
  // A new system area gives the reader the address it names: several readers of one
  // bus would then share one address, and the bus could no longer tell them apart.
  for (const PortSpec& port : options.ports) {
    if (port.addresses.size() < 2) continue;
    refusal = "'" + writeSwitch + "' would give every reader on the bus '" + port.name + "@" +
              port.addresses.front() + ",...' one address: write a bus's system areas one " +
              "reader at a time (" + port.name + "@" + port.addresses.front() + ")" + BUS_HELP;
    return false;
  }
  for (const PortSpec& port : options.ports) {
    if (port.addresses.empty() || busAddressValue(port.addresses.front()) == written) continue;
    const long long own = busAddressValue(port.addresses.front());
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02llX", written);
    refusal =
        "'" + writeSwitch + "' would give the reader at '" + port.name + "@" +
        port.addresses.front() + "' the address " + hex +
        " (hexadecimal), and the bus would no longer reach it there: write its own, /s:" +
        (switches.serialFromRange ? std::string("*") : std::to_string(switches.systemArea.serial)) +
        ":" + std::to_string(own) + " (" + port.addresses.front() +
        " hex in decimal), one reader at a time" + BUS_HELP;
    return false;
  }
  return true;
}

}  // namespace

bool checkToolSwitches(const StationOptions& options, std::string& refusal,
                       const std::string& switchesFrom) {
  ToolSwitches switches = readToolSwitches(options.switches);
  if (!switches.portSwitch.empty()) {
    refusal = "'" + switches.portSwitch + "' " + switchesFrom + ": the ports are given before '--'";
    return false;
  }
  // With addresses on one port there is no /a: for the others: each run of a
  // port without them would go to the tool's default address 0.
  const PortSpec* bus = nullptr;
  for (const PortSpec& port : options.ports)
    if (!port.addresses.empty() && !bus) bus = &port;
  for (size_t k = 0; bus && k < options.ports.size(); ++k) {
    if (!options.ports[k].addresses.empty()) continue;
    refusal = "'" + options.ports[k].name + "' has no address while '" + bus->name + "@" +
              bus->addresses.front() + "' has: give each port its readers' addresses (" +
              options.ports[k].name + "@31)";
    return false;
  }
  for (const PortSpec& port : options.ports) {
    if (port.addresses.empty() || switches.addressSwitch.empty()) continue;
    refusal = "'" + switches.addressSwitch + "' " + switchesFrom + ": '" + port.name + "@" +
              port.addresses.front() + "' gives the addresses with the port";
    return false;
  }
  if (!checkSystemAreaAddresses(options, switches, refusal)) return false;
  // A bus's readers each get the same switches as a port of their own would. A
  // serial number handed out from a range (/s:*:ADDRESS) is checked as the number
  // each run will get: one of its own.
  size_t readers = 0;
  for (const PortSpec& port : options.ports) readers += std::max<size_t>(1, port.addresses.size());
  std::vector<std::string> asRun = options.switches;
  for (std::string& s : asRun) {
    if (s.size() > 5 && (s[1] == 's' || s[1] == 'S') && s.compare(2, 3, ":*:") == 0) {
      s = "/s:1" + s.substr(4);
      readers = 1;
    }
  }
  refusal = switchRefusal(asRun, readers);
  return refusal.empty();
}
