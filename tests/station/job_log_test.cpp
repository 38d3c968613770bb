// The job log's text: fields that Excel reads back as they were written, no field
// from outside that Excel would run as a formula, and local time with its offset.
#include "station/record/job_log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Quoting and the apostrophe are separate steps. A comma, a quote or a line break puts the field
// in quotes and doubles the quotes inside. A leading =, +, -, @, tab or carriage return puts an
// apostrophe first, unless the whole value is a number. "\r=1" needs both, and the apostrophe goes
// inside the quotes. "-1." has no digit after its point, so it counts as text, while "1=1" is left
// alone because only its start matters.
TEST(JobLog, FieldsQuotedAndFormulasKeptAsText) {
  struct Case {
    std::string value, field;
  };
  const Case cases[] = {
      {"", ""},
      {"COM3", "COM3"},
      {"/a:31 /v /kob:app.hex", "/a:31 /v /kob:app.hex"},
      {"C:\\fw\\KOB, v2.hex", "\"C:\\fw\\KOB, v2.hex\""},
      {"/kob:\"a b.hex\"", "\"/kob:\"\"a b.hex\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+2", "'+1+2"},
      {"-1+2", "'-1+2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\r=1", "\"'\r=1\""},
      // Numbers stay numbers.
      {"-12345", "-12345"},
      {"+7", "+7"},
      {"-2.5", "-2.5"},
      {"-", "'-"},
      {"-1.", "'-1."},
      {"1=1", "1=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(csvField(c.value), c.field) << c.value;
}

// A run's row as the job makes it.
RunRow rowOf(const RunRecord& run, const std::string& tool, const std::string& switches,
             const std::array<FirmwareHash, FIRMWARE_SLOTS>& files, const std::string& transcript) {
  RunRow row;
  row.record = run;
  row.tool = tool;
  row.switches = switches;
  row.files = files;
  row.transcript = transcript;
  return row;
}

TEST(JobLog, RowHasTheHeadersColumns) {
  RunRecord run;
  run.port = "COM3";
  run.startTime = "2026-12-21T02:09:34+01:00";
  run.seconds = 12.34;
  run.code = 6;
  run.serialNumber = "70042";
  run.message = "Error! Unexpected error while writing the Flash!";
  // The braces leave the other slots empty, so their name and hash columns stay blank but keep
  // their commas.
  std::array<FirmwareHash, FIRMWARE_SLOTS> files{};
  files[APPLICATION_FILE] = {"C:\\fw\\app, v2.hex", std::string(64, 'a')};
  EXPECT_EQ(logRow(rowOf(run, "dostrel", "/a:31 /v /kob:\"C:\\fw\\app, v2.hex\"", files,
                         "20261221-020934\\COM3.txt")),
            "2026-12-21T02:09:34+01:00,COM3,dostrel,\"/a:31 /v /kob:\"\"C:\\fw\\app, v2.hex\"\"\","
            "6,application file failed (exit 6): Error! Unexpected error while writing the "
            "Flash!,70042,12.3,,,\"C:\\fw\\app, v2.hex\"," +
                std::string(64, 'a') + ",,,20261221-020934\\COM3.txt,,,\r\n");
  // Same number of columns as the header.
  auto columns = [](const std::string& row) {
    // Starts at 1 because a row has one column more than it has separating commas. A doubled quote
    // flips the flag twice, so commas after it still count as quoted.
    int n = 1;
    bool quoted = false;
    for (char c : row) {
      if (c == '"') quoted = !quoted;
      if (c == ',' && !quoted) ++n;
    }
    return n;
  };
  EXPECT_EQ(columns(logRow(rowOf(run, "dostrel", "/v", files, ""))), columns(logHeader()));

  RunRecord interrupted = run;
  interrupted.end = RunRecord::End::Interrupted;
  // The 58 characters end after the first three digits of 70042. The copied code 6 must not
  // appear: an interrupted run leaves the exit column empty.
  EXPECT_EQ(logRow(rowOf(interrupted, "dostrel", "/v", {}, "")).substr(0, 58),
            "2026-12-21T02:09:34+01:00,COM3,dostrel,/v,,interrupted,700");
}

TEST(JobLog, LocalTimeWithItsOffset) {
  // Year and month are given as written in a date, but yday counts from 0 and must be matched to
  // the date by hand: 21 December 2026 is 354.
  auto tm = [](int year, int yday, int mon, int mday, int hour, int min) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_yday = yday;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = 5;
    return t;
  };
  struct Case {
    // Both are the same instant, so their difference is the offset. In the 2027 case yday falls
    // from 364 to 0 although local time is ahead: 23:09 to 04:39 is +05:30.
    std::tm local, utc;
    std::string text;
  };
  const Case cases[] = {
      {tm(2026, 354, 12, 21, 3, 9), tm(2026, 354, 12, 21, 2, 9), "2026-12-21T03:09:05+01:00"},
      {tm(2026, 354, 12, 21, 2, 9), tm(2026, 354, 12, 21, 2, 9), "2026-12-21T02:09:05+00:00"},
      {tm(2026, 354, 12, 20, 21, 9), tm(2026, 355, 12, 21, 2, 9), "2026-12-20T21:09:05-05:00"},
      {tm(2027, 0, 1, 1, 4, 39), tm(2026, 364, 12, 31, 23, 9), "2027-01-01T04:39:05+05:30"},
      {tm(2026, 364, 12, 31, 14, 9), tm(2027, 0, 1, 1, 0, 9), "2026-12-31T14:09:05-10:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(isoTimestamp(c.local, c.utc), c.text);
}

}  // namespace
