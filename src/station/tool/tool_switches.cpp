/*
 * Turns the tool's argument list into settings and offers checks for single switches.
 * readToolSwitches goes over the list twice: first for what counts wherever it stands, then for
 * what counts only ahead of /?. Switch texts are matched through startsWithNoCase, so a length
 * test beside it decides whether a switch must stand alone or carry text. No state is kept between
 * calls.
 */
#include "station/tool/tool_switches.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    // The casts matter: tolower is undefined for a negative char, which an argument with non-ASCII
    // bytes can hold.
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

namespace {

// One /s: switch onto what the ones before it left.
void readSystemAreaSwitch(const std::string& s, ToolSwitches& result) {
  SystemAreaSwitch& area = result.systemArea;
  // sscanf leaves a variable untouched when its field fails, so both start from the earlier
  // values: /s:12:300 and then /s:7 end as serial 7, address 44 (300 & 0xFF).
  int serial = static_cast<int>(area.serial), address = area.address;
  const char* fields = s.c_str() + 3;
  result.serialFromRange = fields[0] == '*' && fields[1] == ':';
  if (result.serialFromRange)
    std::sscanf(fields + 2, "%d", &address);
  else
    std::sscanf(fields, "%d:%d", &serial, &address);
  area.given = true;
  area.serial = serial;
  area.address = address & 0xFF;
}

}  // namespace

std::string unquotedPath(std::string value) {
  if (!value.empty() && value.front() == '"') value.erase(0, 1);
  // The second empty test covers a lone quote, which the line above has already removed.
  if (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

bool firmwareSwitch(const std::string& text, FirmwareSlot& slot, size_t& switchLength) {
  // /p:, /a: and /s: come first in the tool's order and name no file; an argument
  // of three characters or fewer is none of the switches.
  if (text.size() <= 3 || startsWithNoCase(text, "/p:") || startsWithNoCase(text, "/a:") ||
      startsWithNoCase(text, "/s:"))
    return false;
  struct PathSwitch {
    const char* text;
    FirmwareSlot slot;
  };
  static const PathSwitch pathSwitches[] = {{"/os:", OS_FILE},
                                            {"/kob:", APPLICATION_FILE},
                                            {"/zel:", APPLICATION_FILE},
                                            {"/frm:", FULL_IMAGE_FILE}};
  for (const PathSwitch& p : pathSwitches) {
    if (startsWithNoCase(text, p.text)) {
      slot = p.slot;
      switchLength = std::string(p.text).size();
      return true;
    }
  }
  return false;
}

ToolSwitches readToolSwitches(const std::vector<std::string>& switches) {
  ToolSwitches result;
  for (const std::string& s : switches) {
    if (result.portSwitch.empty() && startsWithNoCase(s, "/p:")) result.portSwitch = s;
    if (result.addressSwitch.empty() && startsWithNoCase(s, "/a:")) result.addressSwitch = s;
    if (s.size() > 3 && startsWithNoCase(s, "/s:")) {
      readSystemAreaSwitch(s, result);
      result.systemAreaSwitches.push_back(s);
    }
    if (s.size() == 2 && (startsWithNoCase(s, "/v") || startsWithNoCase(s, "/r")))
      result.verifyOrRewrite = true;
  }

  // A separate pass because /? ends it: a file switch behind /? is not taken, while a /s: or /v
  // there was noted above.
  for (const std::string& s : switches) {
    if (s.size() == 2) {
      if (startsWithNoCase(s, "/?")) break;
      if (startsWithNoCase(s, "/b")) result.keepInBootloader = true;
      continue;
    }
    FirmwareSlot slot;
    size_t length = 0;
    if (firmwareSwitch(s, slot, length)) result.firmware[slot] = unquotedPath(s.substr(length));
  }
  return result;
}

bool systemAreaAddress(const std::string& s, long long& address) {
  if (s.size() <= 3 || !startsWithNoCase(s, "/s:")) return false;
  const char* field = s.c_str() + 3;
  char* stop = nullptr;
  if (field[0] == '*') {
    stop = const_cast<char*>(field) + 1;
  } else {
    std::strtoll(field, &stop, 10);
    if (stop == field) return false;
  }
  if (*stop != ':') return false;
  const char* second = stop + 1;
  // /s:5:300 gives the full 300. With no number after the colon, as in /s:5:, address becomes 0
  // and the result is false.
  address = std::strtoll(second, &stop, 10);
  return stop != second;
}

bool isHandOutSwitch(const std::string& s) {
  // More than five characters means something follows "/s:*:", so an empty address cannot pass the
  // loop. A sign fails here, though systemAreaAddress reads /s:*:-1 as -1.
  if (s.size() <= 5 || !startsWithNoCase(s, "/s:") || s.compare(3, 2, "*:") != 0) return false;
  for (size_t i = 5; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

std::string switchesText(const std::vector<std::string>& switches) {
  std::string text;
  for (const std::string& s : switches) {
    if (!text.empty()) text += ' ';
    bool quote = s.empty() || s.find(' ') != std::string::npos;
    text += quote ? "\"" + s + "\"" : s;
  }
  return text;
}
