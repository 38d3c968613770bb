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

#include <ctime>
#include <string>

#include "station/os/record_file.h"
#include "station/report/run_row.h"

// One field as it goes into the file.
std::string csvField(const std::string& value);

// The header row (with its CRLF).
std::string logHeader();

// One row (with its CRLF): the run's row, with the job file it came from.
std::string logRow(const RunRow& row, const JobStamp& job = {});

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
