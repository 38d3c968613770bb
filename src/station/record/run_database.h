// The runs in the database: a job's row and lock, one row per run written together
// with its serial number's ledger change, and what is read back out: a reader's or
// a port's history and an export in the job log's CSV format.
#pragma once

#include <string>

#include "station/os/record_os.h"
#include "station/record/database.h"
#include "station/record/job_log.h"
#include "station/report/run_row.h"

struct JobInfo {
  std::string id;      // newJobId()
  std::string name;    // the job file's name; "" for a job from the command line
  std::string sha256;  // of the job file; ""
  std::string host;    // hostName()
};

// A job in the database from begin() to end(): its lock on the database file taken,
// then its row, so that a job whose row another start sees is either locked (alive)
// or dead, through whatever name that start opened the database.
class JobSession {
 public:
  // False with error set when the lock or the row cannot be made.
  bool begin(Database& db, const JobInfo& job, const std::string& startTime, std::string& error);
  // Ends the job (endJob: a number still reserved is settled) and lets go of its
  // lock; false with error set when the row
  // cannot be written (the lock is kept then, so that the next start settles it).
  bool end(Database& db, std::string& error);

 private:
  JobInfo job_;
  JobLock lock_;
  bool begun_ = false;
};

// The run's end as the runs table's end_kind keeps it.
const char* endKindText(RunRecord::End end);

// What the run wrote into the system area, as its row keeps it: by is "" when it
// wrote none.
struct WrittenArea {
  std::string by;  // "/s:", "/r" or "/v /s:"
  int64_t serial = 0, address = 0;
};
WrittenArea writtenAreaOf(const RunRow& row);

// How the run holds its ledger number: reserved for it, or taken over from an
// earlier run of the same reader (takeOverSerial).
enum class LedgerHold { Reserved, TakenOver };

// The run's row and its number's ledger change (serialOutcomeOf, or
// applyTakenOverOutcome for a number taken over) in one transaction: both or
// neither. False with error set.
bool recordRun(Database& db, const JobInfo& job, const RunRow& row, std::string& error,
               LedgerHold hold = LedgerHold::Reserved);

// --history KEY: every run of the reader with that serial number (in the verify
// report or written by the run) when KEY is a number, and every run on the port
// portKey ("COM21", a device path) or of the bus reader portKey ("COM3@31"), as
// the runs name them (historyPortKey); "" for none. Oldest first; "" when there
// is none. Addresses are shown in hexadecimal, and say so. Each a lookup in an
// index, whatever the number of runs.
std::string historyText(Database& db, const std::string& key, const std::string& portKey);

// "YYYY-MM-DD", optionally followed by "THH:MM" or "THH:MM:SS": a day of the
// calendar (leap years counted) and a time from 00:00:00 to 23:59:59.
bool isExportDate(const std::string& text);

// --export FILE [--since DATE]: the runs that started at or after since ("" all),
// oldest first, as a new CSV file in the job log's format; written the number of
// runs in it. False with error set, also when path exists (an export never
// overwrites a log).
bool exportRuns(Database& db, const std::string& path, const std::string& since, size_t& written,
                std::string& error);
