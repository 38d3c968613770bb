// The serial-number ledger: which numbers of a range have been handed out, so that
// no number is ever given to two readers. Every number that is not free has a row;
// its states:
//
//   free ──reserve──▶ reserved ──start──▶ reserved (started) ──end──▶ used | void
//     ▲                  │                      │
//     └────release───────┴──────release─────────┘   (the run ended before the write
//                                                    could have started)
//
//   used      the reader got the number: the tool printed its system area success
//             line (even if a later stage failed).
//   void      the write may have happened in part, or the job died after the run
//             started ("interrupted"); never handed out again.
//   released  the row is deleted: the number is free again.
//
// Each change is one transaction taken with BEGIN IMMEDIATE, and names the job it is
// made for: a job changes only the numbers it reserved itself. A job holds its lock
// on the database file (record_os.h) for its lifetime; the next start that finds a
// job's lock free knows that job is dead, voids its started reservations as
// "interrupted" and releases the others.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/record/database.h"
#include "station/report/run_row.h"

// Serial numbers are the tool's signed 32-bit numbers; a range takes 0 and up.
struct SerialRange {
  int64_t first = 0;
  int64_t last = -1;
  bool empty() const { return last < first; }
  std::string text() const { return std::to_string(first) + "-" + std::to_string(last); }
};

// "FIRST-LAST", both from 0 to 2147483647, FIRST <= LAST; false with a refusal.
bool readSerialRange(const std::string& text, SerialRange& range, std::string& refusal);

enum class SerialEnd { Used, Released, Void };
struct SerialOutcome {
  SerialEnd end = SerialEnd::Void;
  std::string reason;  // Void: the run's result
};

// What a run's end makes of its number: used when the system area write succeeded
// (systemAreaWritten: the tool printed its success line); released when the run did
// not start or ended with exit code 1 or 2 (before the write could start); void
// with the run's result otherwise.
SerialOutcome serialOutcomeOf(const RunRecord& run, bool systemAreaWritten);

// Reserves count free numbers of range for the job, lowest first, in one
// transaction; the taken numbers are read only up to the last one handed out. False
// with a refusal saying how many are left when fewer are free, or with the
// database's error.
bool reserveSerials(Database& db, const SerialRange& range, size_t count, const std::string& jobId,
                    std::vector<int64_t>& numbers, std::string& refusal);

// The run holding number is about to start on port: its number may reach the
// reader from now on. One transaction. False when the number is not reserved by
// jobId (a dead job's number taken over by another job): the run must not start.
bool markSerialStarted(Database& db, int64_t number, const std::string& jobId,
                       const std::string& port, std::string& error);

// The end of a reserved number's run, inside the caller's transaction. False when
// the number is not reserved by jobId (a number that is used or void never changes
// again).
bool applySerialOutcome(Database& db, int64_t number, const std::string& jobId,
                        const SerialOutcome& outcome, std::string& error);

// A rerun keeps its reader's number. The number that the last run on port@address
// gave its reader (used or void: it reached the reader or may have), when that run
// did not end with exit code 0; -1 when there is none (the reader there is known to
// be done, none got a number there, or a later verify there failed with exit code 4:
// its record cannot be read). False with error set.
bool numberToReadBack(Database& db, const std::string& port, const std::string& address,
                      int64_t& number, std::string& error);

// The job takes over held, the number its reader was read back holding, in place of
// reserved (released), in one transaction: only when this ledger handed held out to
// a run on port@address and held is used or void. held keeps its state (it is never
// handed out again either way) until applyTakenOverOutcome. False with error set on a
// database error; taken false when held is not such a number (reserved is kept).
bool takeOverSerial(Database& db, int64_t held, int64_t reserved, const std::string& jobId,
                    const std::string& port, const std::string& address, bool& taken,
                    std::string& error);

// The end of a taken-over number's run, inside the caller's transaction: used once
// the system area was written again; unchanged otherwise. False when the job does not
// hold the number.
bool applyTakenOverOutcome(Database& db, int64_t number, const std::string& jobId,
                           bool systemAreaWritten, std::string& error);

// Ends the job: its reservations still open are settled as those of a dead job
// (void "interrupted" when started, else released) and the job marked ended, in one
// transaction.
bool endJob(Database& db, const std::string& jobId, std::string& error);

// Finds the jobs that have not ended and whose lock on the database file nobody
// holds, and settles their reservations (void "interrupted" when started, else
// released), one transaction a job. False with error set when the database or the
// lock test fails. Called with no transaction open in this process (record_os.h).
bool recoverDeadJobs(Database& db, std::string& error);

// --serials-status: per range, used, void with each number's reason, reserved, and
// the next free number.
std::string serialsStatusText(Database& db);
