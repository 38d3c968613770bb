#include "station/job/switch_plan.h"

#include <algorithm>

#include "station/tool/switch_check.h"
#include "station/tool/tool_switches.h"

bool checkToolSwitches(const StationOptions& options, std::string& refusal) {
  ToolSwitches switches = readToolSwitches(options.switches);
  if (!switches.portSwitch.empty()) {
    refusal = "'" + switches.portSwitch + "' after '--': the ports are given before '--'";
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
    refusal = "'" + switches.addressSwitch + "' after '--': '" + port.name + "@" +
              port.addresses.front() + "' gives the addresses with the port";
    return false;
  }
  // A new system area from /s: gives the reader the address it names: several
  // readers of one bus would then share one address, and the bus could no longer
  // tell them apart. (With /v or /r each reader keeps its own.)
  const bool writes = !switches.systemAreaSwitches.empty();
  const std::string writeSwitch = writes ? switches.systemAreaSwitches.back() : "";
  for (const PortSpec& port : options.ports) {
    if (port.addresses.size() < 2 || !writes || switches.verifyOrRewrite) continue;
    refusal = "'" + writeSwitch + "' would give every reader on the bus '" + port.name + "@" +
              port.addresses.front() + ",...' one address: write a bus's system areas one " +
              "reader at a time (" + port.name + "@" + port.addresses.front() + ")";
    return false;
  }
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
