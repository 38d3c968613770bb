// The runs in the database: a job's row and lock, one row per run written together
// with its serial number's ledger change, and what is read back out: a reader's or
// a port's history and an export in the job log's CSV format.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "station/record/database.h"
#include "station/record/job_log.h"
#include "station/record/record_os.h"
#include "station/runs/run_report.h"
#include "station/runs/tool_output.h"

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
  const JobInfo& job() const { return job_; }

 private:
  JobInfo job_;
  JobLock lock_;
  bool begun_ = false;
};

// Everything kept of one run.
struct RunRow {
  RunRecord record;
  std::string tool;
  std::string switches;  // as the run got them, its serial number in place
  std::array<FirmwareHash, FIRMWARE_SLOTS> files;
  std::string transcript;  // the transcript's path; ""
  RunProgress progress;    // the verify report, the write's success line, the erases
  // What /s: asked to write (the last /s: of the switches, read as the tool reads
  // it); used when no verify report replaced it. The row's written_by is "/s:", or
  // "/r" / "/v /s:" when the verify's values were written.
  bool writeSwitch = false;
  int64_t switchSerial = 0;
  int switchAddress = 0;
  int64_t ledgerSerial = -1;  // the number reserved for the run; -1 none
};

// Reads the last /s: of switches as the tool does ("%d:%d", a missing address 0).
void readSystemAreaSwitch(const std::vector<std::string>& switches, RunRow& row);

// The run's row and its number's ledger change (serialOutcomeOf) in one
// transaction: both or neither. False with error set.
bool recordRun(Database& db, const JobInfo& job, const RunRow& row, std::string& error);

// --history KEY: every run of the reader with that serial number (in the verify
// report or written by the run) when KEY is a number, else every run on the port
// KEY or of the bus reader KEY (PORT@ADDRESS); oldest first. "" when there is none.
// Each a lookup in an index, whatever the number of runs.
std::string historyText(Database& db, const std::string& key);

// "YYYY-MM-DD", optionally followed by "THH:MM" or "THH:MM:SS".
bool isExportDate(const std::string& text);

// --export FILE [--since DATE]: the runs that started at or after since ("" all),
// oldest first, as a new CSV file in the job log's format. False with error set,
// also when path exists (an export never overwrites a log).
bool exportRuns(Database& db, const std::string& path, const std::string& since,
                std::string& error);
