#include "station/tool/switch_check.h"

#include <cstdlib>

#include "station/tool/tool_switches.h"

namespace {

bool equalsNoCase(const std::string& text, const char* other) {
  return startsWithNoCase(text, other) && text.size() == std::string(other).size();
}

// The tool scans "/a:" with "%x": a number when at least one hex digit is read.
bool scansHex(const char* text) {
  char* stop = nullptr;
  std::strtoull(text, &stop, 16);
  return stop != text;
}

// The tool scans "/s:" with "%d:%d": both numbers only when the first one, a colon
// and the second one are all read.
bool scansSerialAndAddress(const char* text) {
  char* stop = nullptr;
  std::strtoll(text, &stop, 10);
  if (stop == text || *stop != ':') return false;
  const char* second = stop + 1;
  std::strtoll(second, &stop, 10);
  return stop != second;
}

const char* const FILE_SWITCHES[] = {"/os", "/kob", "/zel", "/frm"};

// An argument the tool would pass over without a word.
std::string ignoredRefusal(const std::string& s) {
  const std::string quoted = "'" + s + "'";
  if (s.size() > 1 && s[0] == '-')
    return quoted +
           " after '--' would go to the tool, which ignores it: readerflash's options come "
           "before the ports";
  for (const char* stem : FILE_SWITCHES) {
    std::string fix = std::string("write ") + stem + ":FILE";
    if (equalsNoCase(s, stem)) return quoted + " has no file: " + fix;
    if (startsWithNoCase(s, stem)) return quoted + " would be ignored by the tool: " + fix;
  }
  if (equalsNoCase(s, "/a:") || equalsNoCase(s, "/a"))
    return quoted + " has no address: write /a:ADDRESS in hexadecimal (/a:31)";
  if (equalsNoCase(s, "/s:") || equalsNoCase(s, "/s"))
    return quoted + " needs both numbers: /s:SERIAL:ADDRESS";
  return quoted + " would be ignored by the tool: leave it out";
}

}  // namespace

std::string switchRefusal(const std::vector<std::string>& switches, size_t ports) {
  bool action = false, ownValues = false;
  std::string serialSwitch;
  for (const std::string& s : switches) {
    if (s.size() == 2) {
      if (startsWithNoCase(s, "/?"))
        return "'/?' makes the tool show its usage and flash nothing: leave it out";
      if (startsWithNoCase(s, "/v") || startsWithNoCase(s, "/r")) {
        action = ownValues = true;
        continue;
      }
      if (startsWithNoCase(s, "/b")) continue;
      return ignoredRefusal(s);
    }
    if (s.size() <= 3) return ignoredRefusal(s);
    FirmwareSlot slot;
    size_t length = 0;
    if (startsWithNoCase(s, "/p:")) {
      // Refused with the ports, before the switches are looked at.
      continue;
    } else if (startsWithNoCase(s, "/a:")) {
      if (!scansHex(s.c_str() + 3))
        return "'" + s + "' has no hexadecimal address: write /a:ADDRESS (/a:31)";
    } else if (firmwareSwitch(s, slot, length)) {
      // One pair of quotes around the path is the tool's to remove.
      if (unquotedPath(s.substr(length)).empty())
        return "'" + s + "' has no file: write " + s.substr(0, length) + "FILE";
      action = true;
    } else if (startsWithNoCase(s, "/s:")) {
      if (!scansSerialAndAddress(s.c_str() + 3))
        return "'" + s + "' needs both numbers: /s:SERIAL:ADDRESS";
      serialSwitch = s;
      action = true;
    } else {
      return ignoredRefusal(s);
    }
  }
  if (!action)
    return "the switches ask the tool for no work: add /v, /r, /s:SERIAL:ADDRESS or a file "
           "(/os:FILE, /kob:FILE, /frm:FILE)";
  // With /v or /r the tool writes back what it read from each reader.
  if (!serialSwitch.empty() && ports > 1 && !ownValues)
    return "'" + serialSwitch +
           "' writes one serial number to every reader: give one port, or leave /s: out";
  return "";
}
