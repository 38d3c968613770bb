// What the tool's switches (the arguments after "--") name, read the way the tool
// itself reads them, so that readerflash can hash the firmware files, label the
// file being flashed and refuse a port among them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "station/report/run_row.h"  // FirmwareSlot

struct ToolSwitches {
  // The path of each kind as the tool will open it ("" when none): /os:, /kob: or
  // /zel:, /frm:; the last switch of a kind wins and one pair of quotes is removed.
  std::array<std::string, FIRMWARE_SLOTS> firmware;
  bool keepInBootloader = false;  // /b: no restart at the end
  // /v or /r (any case, the switch alone) anywhere: the reader keeps its own values.
  bool verifyOrRewrite = false;
  // Every /s: longer than "/s:" as given, in order; the tool writes the last.
  std::vector<std::string> systemAreaSwitches;
  std::string portSwitch;     // the first switch beginning with /p: (any case), or ""
  std::string addressSwitch;  // the first switch beginning with /a: (any case), or ""
  // The last /s:SERIAL:ADDRESS, read as the tool reads it ("%d:%d": a field that
  // cannot be read keeps what the one before gave, a missing address 0; the
  // address's low byte). A serial given as '*' (/s:*:ADDRESS: the number each run
  // is handed) keeps serial as it was and sets serialFromRange.
  SystemAreaSwitch systemArea;
  bool serialFromRange = false;
};

// Whether the switch names a firmware file as the tool reads it (/os:, /kob:, /zel:,
// /frm:, any case, longer than the switch text alone counts too: "/kob:" names an
// empty path); slot and the length of the switch text (the colon included) when so.
bool firmwareSwitch(const std::string& text, FirmwareSlot& slot, size_t& switchLength);

// A file switch's path as the tool opens it: one leading and one trailing double
// quote removed.
std::string unquotedPath(std::string path);

// True when text begins with prefix, the case of letters ignored: how the tool
// matches a switch.
bool startsWithNoCase(const std::string& text, const char* prefix);

// Reads the switches as the tool does: case ignored, switch text at the very
// beginning of its argument, parsing stops at /?; a /p: or /a: is noted wherever it stands.
ToolSwitches readToolSwitches(const std::vector<std::string>& switches);

// The ADDRESS field of a /s:SERIAL:ADDRESS or /s:*:ADDRESS switch as the tool's
// "%d:%d" reads it, before the tool keeps its low byte: false when the tool would
// read no address from it.
bool systemAreaAddress(const std::string& text, long long& address);

// True when the switch is /s:*:ADDRESS with a decimal address (the s in any case):
// a serial number from the job's range, filled in for each run.
bool isHandOutSwitch(const std::string& text);

// The switches as one line of text for people: separated by spaces, a switch that
// holds a space or is empty in double quotes.
std::string switchesText(const std::vector<std::string>& switches);
