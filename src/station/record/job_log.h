// The job log: one CSV row per run, appended to a file that Excel opens as it is.
// UTF-8 with a byte-order mark when the file is new (so Excel reads it as UTF-8),
// comma-separated, rows ending in CRLF, fields quoted when they hold a comma, a
// double quote or a line end (a double quote doubled inside), and a text from
// outside (ports, switches, file names, the tool's messages) that Excel would take
// for a formula (it begins with = + - @, a tab or a carriage return and is not a
// plain number) kept as text with a leading apostrophe. The last column names the
// run's transcript; a log begun before that column existed keeps its header, and
// its new rows have one field more than the header.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "station/record/record_file.h"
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

// One row (with its CRLF) for a run of tool with the switches; files by slot; the
// transcript's name relative to the transcripts directory ("" when none is kept);
// the job file it came from.
std::string logRow(const RunRecord& run, const std::string& tool, const std::string& switches,
                   const std::array<FirmwareHash, FIRMWARE_SLOTS>& files,
                   const std::string& transcript, const JobStamp& job = {});

// "2026-12-21T02:09:34+01:00" from the same instant as local and as UTC time.
std::string isoTimestamp(const std::tm& local, const std::tm& utc);
// The current time so.
std::string isoTimestampNow();
// The current local time as a job folder's name: "20261221-020934".
std::string jobFolderNameNow();

// The log file, opened before any run starts so that a log that cannot be written
// is found before anything is flashed; several jobs may append to it at once.
class JobLog {
 public:
  // False with error set when path cannot be opened for appending, is a symbolic
  // link or is not a regular file (SharedAppendFile::open).
  bool open(const std::string& path, std::string& error) { return file_.open(path, error); }
  // Appends the rows whole, under the log's lock: after the byte-order mark and
  // the header when the file is empty, after a line end when the last line lacks
  // one. False with error set, and the file as before, when they could not be
  // written whole.
  bool append(const std::string& rows, std::string& error);

 private:
  SharedAppendFile file_;
};
