#include "station/record/serial_ledger.h"

#include <cstdlib>

#include "station/record/record_os.h"
#include "station/report/summary.h"

namespace {

constexpr int64_t MAX_SERIAL = 2147483647;

bool readNumber(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return value <= MAX_SERIAL;
}

const char* const NOW = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

// Runs a statement that must change exactly the reserved row of number.
bool changesReservedNumber(Database& db, Statement& statement, int64_t number, std::string& error) {
  if (!statement.run()) {
    error = db.lastError();
    return false;
  }
  if (db.changes() != 1) {
    error = "serial number " + std::to_string(number) + " is not reserved";
    return false;
  }
  return true;
}

}  // namespace

bool readSerialRange(const std::string& text, SerialRange& range, std::string& refusal) {
  size_t dash = text.find('-');
  SerialRange r;
  if (dash == std::string::npos || !readNumber(text.substr(0, dash), r.first) ||
      !readNumber(text.substr(dash + 1), r.last)) {
    refusal = "'" + text + "' is no serial range (FIRST-LAST, numbers from 0 to 2147483647)";
    return false;
  }
  if (r.empty()) {
    refusal = "the serial range '" + text + "' ends before it begins";
    return false;
  }
  range = r;
  return true;
}

SerialOutcome serialOutcomeOf(const RunRecord& run, bool systemAreaWritten) {
  if (systemAreaWritten) return {SerialEnd::Used, ""};
  if (run.end == RunRecord::End::NotStarted) return {SerialEnd::Released, ""};
  if (run.end == RunRecord::End::Exited && (run.code == 1 || run.code == 2))
    return {SerialEnd::Released, ""};
  return {SerialEnd::Void, resultText(run)};
}

bool reserveSerials(Database& db, const SerialRange& range, size_t count, const std::string& jobId,
                    std::vector<int64_t>& numbers, std::string& refusal) {
  numbers.clear();
  Transaction transaction(db);
  if (!transaction.begun()) {
    refusal = db.lastError();
    return false;
  }
  Statement known(db, "INSERT OR IGNORE INTO serial_ranges (first, last) VALUES (?, ?)");
  if (!known.bind(1, range.first).bind(2, range.last).run()) {
    refusal = db.lastError();
    return false;
  }
  // The taken numbers in order; the free ones are the gaps between them.
  Statement taken(db, "SELECT number FROM serials WHERE number BETWEEN ? AND ? ORDER BY number");
  taken.bind(1, range.first).bind(2, range.last);
  int64_t candidate = range.first;
  int64_t takenCount = 0;
  while (taken.step()) {
    int64_t t = taken.integer(0);
    ++takenCount;
    for (; candidate < t && numbers.size() < count; ++candidate) numbers.push_back(candidate);
    candidate = t + 1;
  }
  if (!taken.done()) {
    refusal = db.lastError();
    return false;
  }
  for (; candidate <= range.last && numbers.size() < count; ++candidate)
    numbers.push_back(candidate);
  if (numbers.size() < count) {
    int64_t left = range.last - range.first + 1 - takenCount;
    refusal = "the serial range " + range.text() + " has " + std::to_string(left) +
              (left == 1 ? " number" : " numbers") + " left; the job needs " +
              std::to_string(count);
    numbers.clear();
    return false;
  }
  std::string insert =
      "INSERT INTO serials (number, state, job_id, changed) VALUES (?, "
      "'reserved', ?, " +
      std::string(NOW) + ")";
  Statement reserve(db, insert.c_str());
  for (int64_t n : numbers) {
    if (!reserve.bind(1, n).bind(2, jobId).run()) {
      refusal = db.lastError();
      numbers.clear();
      return false;
    }
    reserve.reset();
  }
  if (!transaction.commit()) {
    refusal = db.lastError();
    numbers.clear();
    return false;
  }
  return true;
}

bool markSerialStarted(Database& db, int64_t number, const std::string& port, std::string& error) {
  std::string sql = "UPDATE serials SET started = 1, port = ?, changed = " + std::string(NOW) +
                    " WHERE number = ? AND state = 'reserved'";
  Statement start(db, sql.c_str());
  return changesReservedNumber(db, start.bind(1, port).bind(2, number), number, error);
}

bool applySerialOutcome(Database& db, int64_t number, const SerialOutcome& outcome,
                        std::string& error) {
  std::string sql;
  if (outcome.end == SerialEnd::Released) {
    sql = "DELETE FROM serials WHERE number = ? AND state = 'reserved'";
  } else {
    sql = std::string("UPDATE serials SET state = '") +
          (outcome.end == SerialEnd::Used ? "used" : "void") + "', reason = ?2, changed = " + NOW +
          " WHERE number = ?1 AND state = 'reserved'";
  }
  Statement change(db, sql.c_str());
  change.bind(1, number);
  if (outcome.end != SerialEnd::Released) change.bind(2, outcome.reason);
  return changesReservedNumber(db, change, number, error);
}

std::string jobLockPath(const std::string& databasePath, const std::string& jobId) {
  std::string name;
  for (char c : jobId) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.';
    name += plain ? c : '_';
  }
  return databasePath + ".job-" + name + ".lock";
}

bool endJob(Database& db, const std::string& jobId, std::string& error) {
  Transaction transaction(db);
  std::string sql = std::string("UPDATE serials SET state = 'void', reason = 'interrupted', ") +
                    "changed = " + NOW +
                    " WHERE job_id = ?1 AND state = 'reserved' AND started = 1";
  Statement voidStarted(db, sql.c_str());
  Statement release(db, "DELETE FROM serials WHERE job_id = ?1 AND state = 'reserved'");
  Statement end(db, "UPDATE jobs SET ended = 1 WHERE id = ?1");
  if (!transaction.begun() || !voidStarted.bind(1, jobId).run() || !release.bind(1, jobId).run() ||
      !end.bind(1, jobId).run() || !transaction.commit()) {
    error = db.lastError();
    return false;
  }
  return true;
}

bool recoverDeadJobs(Database& db, const std::string& databasePath, std::string& error) {
  std::vector<std::string> open;
  {
    Statement jobs(db, "SELECT id FROM jobs WHERE ended = 0");
    while (jobs.step()) open.push_back(jobs.text(0));
    if (!jobs.done()) {
      error = db.lastError();
      return false;
    }
  }
  for (const std::string& id : open) {
    JobLock lock;
    std::string lockError;
    if (!lock.take(jobLockPath(databasePath, id), lockError)) {
      if (!lockError.empty()) {
        error = lockError;
        return false;
      }
      continue;  // alive: its own runs settle its numbers
    }
    if (!endJob(db, id, error)) return false;
    lock.releaseAndRemove();
  }
  return true;
}

std::string serialsStatusText(Database& db) {
  std::string text;
  Statement ranges(db, "SELECT first, last FROM serial_ranges ORDER BY first, last");
  while (ranges.step()) {
    SerialRange range{ranges.integer(0), ranges.integer(1)};
    Statement counts(db,
                     "SELECT count(*) FILTER (WHERE state = 'used'), "
                     "count(*) FILTER (WHERE state = 'void'), "
                     "count(*) FILTER (WHERE state = 'reserved') "
                     "FROM serials WHERE number BETWEEN ?1 AND ?2");
    counts.bind(1, range.first).bind(2, range.last);
    if (!counts.step()) break;
    int64_t used = counts.integer(0), voided = counts.integer(1), reserved = counts.integer(2);
    // The next free number: the first of the range, or the first after a taken one.
    Statement next(db,
                   "SELECT min(n) FROM (SELECT ?1 AS n UNION ALL "
                   "SELECT number + 1 FROM serials WHERE number BETWEEN ?1 AND ?2) "
                   "WHERE n <= ?2 AND n NOT IN (SELECT number FROM serials)");
    next.bind(1, range.first).bind(2, range.last);
    std::string nextFree = "none left";
    if (next.step() && !next.isNull(0)) nextFree = std::to_string(next.integer(0));
    text += "Serial range " + range.text() + ": " + std::to_string(used) + " used, " +
            std::to_string(voided) + " void, " + std::to_string(reserved) +
            " reserved, next free: " + nextFree + "\n";
    Statement voids(db,
                    "SELECT number, reason, port, changed FROM serials WHERE state = 'void' "
                    "AND number BETWEEN ?1 AND ?2 ORDER BY number");
    voids.bind(1, range.first).bind(2, range.last);
    while (voids.step())
      text += "  void " + voids.text(0) + " (" + voids.text(2) + ", " + voids.text(3) +
              "): " + voids.text(1) + "\n";
  }
  if (text.empty()) text = "No serial range has been used with this database.\n";
  return text;
}
