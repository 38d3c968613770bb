/*
 * Turns a run and its job into one CSV row and makes the timestamps for logs and job folders.
 * logRow() formats the fields in the order of logHeader() and sends each through csvField(), which
 * guards and quotes it. JobLog::append() hands the rows to the file together with the header, led
 * by a UTF-8 byte order mark.
 */
#include "station/record/job_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "station/os/open_file.h"
#include "station/report/summary.h"

namespace {

// Accepts an optional sign, digits and one dot with digits on both sides: "-12.5" passes, while
// "-.5", "5." and "-1+2" do not.
bool plainNumber(const std::string& value) {
  size_t i = (value[0] == '-' || value[0] == '+') ? 1 : 0;
  size_t digits = 0;
  bool dot = false;
  for (; i < value.size(); ++i) {
    if (value[i] >= '0' && value[i] <= '9') {
      ++digits;
    } else if (value[i] == '.' && !dot && digits > 0) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits > 0 && value.back() != '.';
}

}  // namespace

std::string csvField(const std::string& value) {
  std::string text = value;
  // Spreadsheets may run a field with such a start as a formula, so an apostrophe makes it text:
  // "=A1" becomes "'=A1", while "-12.5" stays a number.
  if (!text.empty() && std::strchr("=+-@\t\r", text[0]) != nullptr && !plainNumber(text))
    text.insert(0, 1, '\'');
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside a quoted field is doubled.
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string logHeader() {
  return "start,port,tool,switches,exit code,result,serial number,duration s,"
         "os file,os file sha256,application file,application file sha256,"
         "full image file,full image file sha256,transcript,address,job,job file sha256\r\n";
}

std::string logRow(const RunRow& row, const JobStamp& job) {
  const RunRecord& run = row.record;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", run.seconds);
  std::string exitCode = run.end == RunRecord::End::Exited ? std::to_string(run.code) : "";
  std::vector<std::string> fields = {run.startTime, run.port,        row.tool,         row.switches,
                                     exitCode,      resultText(run), run.serialNumber, seconds};
  // The header has three pairs of file columns, so row.files must hold three entries in its order,
  // or the later fields shift.
  for (const FirmwareHash& f : row.files) {
    fields.push_back(f.path);
    fields.push_back(f.sha256);
  }
  fields.push_back(row.transcript);
  fields.push_back(run.address);
  fields.push_back(job.name);
  fields.push_back(job.sha256);
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ',';
    text += csvField(fields[i]);
  }
  return text + "\r\n";
}

std::string isoTimestamp(const std::tm& local, const std::tm& utc) {
  // The offset from the two broken-down times: they are at most a day apart.
  int dayShift = 0;
  // At a turn of the year the day numbers cannot be subtracted. Local 00:30 on 1 January against
  // 23:30 UTC gives 1 day: 1440 - 1380 + 0 = 60 minutes, "+01:00".
  if (local.tm_year != utc.tm_year)
    dayShift = local.tm_year > utc.tm_year ? 1 : -1;
  else
    dayShift = local.tm_yday - utc.tm_yday;
  int offset =
      dayShift * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                offset / 60, offset % 60);
  return text;
}

namespace {

// std::localtime and std::gmtime share one buffer between all threads: taken under
// a lock and copied at once.
std::mutex clockMutex;

}  // namespace

std::string isoTimestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    local = *std::localtime(&now);
    utc = *std::gmtime(&now);
  }
  return isoTimestamp(local, utc);
}

std::string jobFolderNameNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    local = *std::localtime(&now);
  }
  char text[64];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

bool JobLog::append(const std::string& rows, std::string& error) {
  return file_.append("\xEF\xBB\xBF" + logHeader(), rows, error);
}
