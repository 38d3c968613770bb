// The job log: one CSV row per run, appended to a file that Excel opens as it is.
// UTF-8 with a byte-order mark when the file is new (so Excel reads it as UTF-8),
// comma-separated, rows ending in CRLF, fields quoted when they hold a comma, a
// double quote or a line end (a double quote doubled inside), and a text from
// outside (ports, switches, file names, the tool's messages) that Excel would take
// for a formula (it begins with = + - @, a tab or a carriage return and is not a
// plain number) kept as text with a leading apostrophe.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "station/runs/run_report.h"
#include "station/runs/tool_switches.h"

// One field as it goes into the file.
std::string csvField(const std::string& value);

// The header row (with its CRLF).
std::string logHeader();

// A firmware file named in the switches and its SHA-256 in lower-case hex ("" when
// it could not be read).
struct FirmwareHash {
  std::string path;
  std::string sha256;
};

// The job file a run came from: its name and SHA-256 ("" for a command line's job).
struct JobStamp {
  std::string name;
  std::string sha256;
};

// One row (with its CRLF) for a run of tool with the switches; files by slot.
std::string logRow(const RunRecord& run, const std::string& tool, const std::string& switches,
                   const std::array<FirmwareHash, FIRMWARE_SLOTS>& files, const JobStamp& job = {});

// "2026-12-21T02:09:34+01:00" from the same instant as local and as UTC time.
std::string isoTimestamp(const std::tm& local, const std::tm& utc);
// The current time so.
std::string isoTimestampNow();

// The log file, opened for appending before any run starts so that a log that
// cannot be written is found before anything is flashed.
class JobLog {
 public:
  JobLog() = default;
  ~JobLog();
  JobLog(const JobLog&) = delete;
  JobLog& operator=(const JobLog&) = delete;
  // False with error set when path cannot be opened for appending.
  bool open(const std::string& path, std::string& error);
  // Appends the rows, after the byte-order mark and the header when the file was
  // empty, in one write. False with error set when it could not be written whole.
  bool append(const std::string& rows, std::string& error);

 private:
  std::FILE* file_ = nullptr;
  bool empty_ = false;
};
