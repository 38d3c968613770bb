/*
 * Keeps the ledger of serial numbers, where a number without a row in serials is free.
 * reserveSerials inserts rows as reserved for a job, markSerialStarted flags a number whose run
 * begins, and applySerialOutcome turns it into used or void or deletes the row, which frees the
 * number again. The changes to a single number name the job and the expected state in their WHERE
 * clause and then check how many rows changed, so a job cannot settle a number it does not hold.
 * endJob settles what is still reserved when a job ends, and recoverDeadJobs does the same for
 * jobs whose lock is no longer held.
 */
#include "station/record/serial_ledger.h"

#include <algorithm>
#include <cstdlib>

#include "station/os/record_os.h"
#include "station/report/summary.h"

namespace {

constexpr int64_t MAX_SERIAL = 2147483647;

// Decimal digits, leading zeros as many as given ("01" and "00000000001" are 1).
bool readNumber(std::string text, int64_t& value) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Strips leading zeros but leaves the last character: "01" becomes "1", and for "000", where no
  // other digit is found, the minimum is 2 and "0" remains.
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
  // Ten digits are enough for MAX_SERIAL and cannot overflow strtoll; the comparison below then
  // refuses those that are too large.
  if (text.size() > 10) return false;
  value = std::strtoll(text.c_str(), nullptr, 10);
  return value <= MAX_SERIAL;
}

// Now as the runs' start times are written: local time with its offset
// ("2026-12-21T08:00:00+01:00"), so that every time in the database reads alike.
#define LOCAL_OFFSET_MINUTES \
  "CAST(round((julianday('now', 'localtime') - julianday('now')) * 1440) AS INTEGER)"
// An SQL expression, pasted into the statements and evaluated by SQLite. The offset is the
// difference between local time and UTC in days, times 1440 and rounded to whole minutes. For -210
// minutes the sign is written first and abs() gives 210 / 60 = 3 and 210 % 60 = 30, so "-03:30".
const char* const NOW =
    "(strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime') || "
    "printf('%s%02d:%02d', CASE WHEN " LOCAL_OFFSET_MINUTES
    " < 0 THEN '-' ELSE '+' END, abs(" LOCAL_OFFSET_MINUTES ") / 60, abs(" LOCAL_OFFSET_MINUTES
    ") % 60))";
#undef LOCAL_OFFSET_MINUTES

// Runs a statement that must change exactly the reserved row of number.
bool changesReservedNumber(Database& db, Statement& statement, int64_t number, std::string& error) {
  if (!statement.run()) {
    error = db.lastError();
    return false;
  }
  // A statement whose WHERE clause matches nothing still succeeds in SQL. Only the count shows
  // that the number was settled already or belongs to another job.
  if (db.changes() != 1) {
    error = "serial number " + std::to_string(number) + " is not reserved by this job";
    return false;
  }
  return true;
}

}  // namespace

bool readSerialRange(const std::string& text, SerialRange& range, std::string& refusal) {
  // Splits at the first dash. "-5-10" is refused for its empty first part, and "10-20-30" because
  // "20-30" is not all digits.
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

// A written system area decides first, whatever the run's end: the number is on a reader and
// counts as used. Otherwise a run that did not start or exited with 1 or 2 gives the number back.
// Everything else, exit code 0 without a write included, makes it void with the run's result as
// the reason.
SerialOutcome serialOutcomeOf(const RunRecord& run, bool systemAreaWritten) {
  if (systemAreaWritten) return {SerialEnd::Used, ""};
  if (run.end == RunRecord::End::NotStarted) return {SerialEnd::Released, ""};
  if (run.end == RunRecord::End::Exited && (run.code == 1 || run.code == 2))
    return {SerialEnd::Released, ""};
  return {SerialEnd::Void, resultText(run)};
}

namespace {

// The refusal of a range with fewer than count numbers left.
std::string tooFewLeft(Database& db, const SerialRange& range, size_t count) {
  Statement counted(db,
                    "SELECT count(*) AS taken FROM serials WHERE number BETWEEN :first AND "
                    ":last");
  if (!counted.bind(":first", range.first).bind(":last", range.last).step()) return db.lastError();
  // Both ends belong to the range: 100 to 109 with 7 numbers taken gives 109 - 100 + 1 - 7 = 3
  // left. Rows in any state count as taken.
  int64_t left = range.last - range.first + 1 - counted.integer("taken");
  return "the serial range " + range.text() + " has " + std::to_string(left) +
         (left == 1 ? " number" : " numbers") + " left; the job needs " + std::to_string(count);
}

}  // namespace

// Reserves the lowest free numbers of the range, in ascending order and with gaps filled first. It
// is all or nothing: on failure numbers is empty and nothing is committed, neither the
// reservations nor the range's own row.
bool reserveSerials(Database& db, const SerialRange& range, size_t count, const std::string& jobId,
                    std::vector<int64_t>& numbers, std::string& refusal) {
  numbers.clear();
  Transaction transaction(db);
  if (!transaction.begun()) {
    refusal = db.lastError();
    return false;
  }
  // serialsStatusText lists its ranges from this table. OR IGNORE lets a range that is already
  // recorded pass.
  Statement known(db, "INSERT OR IGNORE INTO serial_ranges (first, last) VALUES (:first, :last)");
  if (!known.bind(":first", range.first).bind(":last", range.last).run()) {
    refusal = db.lastError();
    return false;
  }
  // The taken numbers in order, read only until enough gaps between them are found.
  Statement taken(db,
                  "SELECT number FROM serials WHERE number BETWEEN :first AND :last "
                  "ORDER BY number");
  taken.bind(":first", range.first).bind(":last", range.last);
  // candidate is the lowest number not yet looked at. With range 1 to 10, numbers 1, 2 and 5 taken
  // and count 4, it moves past 1 and 2, the row 5 yields 3 and 4, and the loop after the last row
  // adds 6 and 7.
  int64_t candidate = range.first;
  bool more = true;
  // The size is tested before step(), so more turns false only when step() itself did. If enough
  // numbers were found earlier, it stays true and both the error check and the tail loop below are
  // skipped.
  while (numbers.size() < count && (more = taken.step())) {
    int64_t t = taken.integer("number");
    for (; candidate < t && numbers.size() < count; ++candidate) numbers.push_back(candidate);
    candidate = t + 1;
  }
  // No further row is either the end of the taken numbers or a read error. After an error the
  // numbers above candidate are unknown and must not be handed out as free.
  if (!more && !taken.done()) {
    refusal = db.lastError();
    numbers.clear();
    return false;
  }
  for (; !more && candidate <= range.last && numbers.size() < count; ++candidate)
    numbers.push_back(candidate);
  if (numbers.size() < count) {
    refusal = tooFewLeft(db, range, count);
    numbers.clear();
    return false;
  }
  std::string insert =
      "INSERT INTO serials (number, state, job_id, changed) VALUES (:number, 'reserved', :job, " +
      std::string(NOW) + ")";
  Statement reserve(db, insert.c_str());
  for (int64_t n : numbers) {
    if (!reserve.bind(":number", n).bind(":job", jobId).run()) {
      refusal = db.lastError();
      numbers.clear();
      return false;
    }
    // The statement is used again for the next number, and SQLite refuses new bindings until it
    // has been reset.
    reserve.reset();
  }
  if (!transaction.commit()) {
    refusal = db.lastError();
    numbers.clear();
    return false;
  }
  return true;
}

// Sets the flag that endJob tests: from here on an interrupted job leaves the number void instead
// of free, because the run may have written it. It therefore has to be called before the run can
// touch the reader. The port is kept for the list of void numbers in serialsStatusText.
bool markSerialStarted(Database& db, int64_t number, const std::string& jobId,
                       const std::string& port, std::string& error) {
  std::string sql = "UPDATE serials SET started = 1, port = :port, changed = " + std::string(NOW) +
                    " WHERE number = :number AND state = 'reserved' AND job_id = :job";
  Statement start(db, sql.c_str());
  start.bind(":port", port).bind(":number", number).bind(":job", jobId);
  return changesReservedNumber(db, start, number, error);
}

bool applySerialOutcome(Database& db, int64_t number, const std::string& jobId,
                        const SerialOutcome& outcome, std::string& error) {
  std::string sql;
  if (outcome.end == SerialEnd::Released) {
    // Deleting the row is what frees the number: reserveSerials sees it as a gap and can give it
    // out again.
    sql = "DELETE FROM serials WHERE number = :number AND state = 'reserved' AND job_id = :job";
  } else {
    sql = std::string("UPDATE serials SET state = '") +
          (outcome.end == SerialEnd::Used ? "used" : "void") +
          "', reason = :reason, changed = " + NOW +
          " WHERE number = :number AND state = 'reserved' AND job_id = :job";
  }
  Statement change(db, sql.c_str());
  change.bind(":number", number).bind(":job", jobId);
  // The DELETE has no :reason parameter, so it is bound only for the UPDATE.
  if (outcome.end != SerialEnd::Released) change.bind(":reason", outcome.reason);
  return changesReservedNumber(db, change, number, error);
}

// Finds the number that a reader may still hold after a run that did not succeed. True with number
// -1 means that there is none to read back; false means that the database could not be read.
bool numberToReadBack(Database& db, const std::string& port, const std::string& address,
                      int64_t& number, std::string& error) {
  number = -1;
  // A later run there whose verify failed (exit 4) with no number of this ledger
  // (a read back or a verify of the technician's) found no readable record: the
  // reader holds no number to keep, and reading it back again would only fail again.
  Statement last(db,
                 "SELECT runs.ledger_serial AS number, runs.end_kind = 'exited' AND runs.code = 0 "
                 "AS ok, EXISTS (SELECT 1 FROM runs AS later WHERE later.port = runs.port AND "
                 "later.address = runs.address AND later.id > runs.id AND later.ledger_serial IS "
                 "NULL AND later.end_kind = 'exited' AND later.code = 4) AS unreadable "
                 "FROM runs JOIN serials ON serials.number = runs.ledger_serial AND "
                 "serials.state IN ('used', 'void') WHERE runs.port = :port AND runs.address = "
                 ":address ORDER BY runs.id DESC LIMIT 1");
  last.bind(":port", port).bind(":address", address);
  if (last.step()) {
    if (last.integer("ok") == 0 && last.integer("unreadable") == 0) number = last.integer("number");
    return true;
  }
  // No matching row at all is a normal answer, not an error.
  if (last.done()) return true;
  error = db.lastError();
  return false;
}

// Moves the number held by the reader to this job and frees the one reserved for the run, both in
// one transaction. True with taken false means that held could not be taken over and the
// reservation still stands, so the caller has to look at both results.
bool takeOverSerial(Database& db, int64_t held, int64_t reserved, const std::string& jobId,
                    const std::string& port, const std::string& address, bool& taken,
                    std::string& error) {
  taken = false;
  Transaction transaction(db);
  if (!transaction.begun()) {
    error = db.lastError();
    return false;
  }
  // Only job_id and changed are altered. The state stays used or void, so endJob, which touches
  // reserved rows only, leaves the number alone, and applyTakenOverOutcome later finds it by the
  // new job_id. The EXISTS clause demands an earlier run with this number at the same port and
  // address.
  std::string sql = "UPDATE serials SET job_id = :job, changed = " + std::string(NOW) +
                    " WHERE number = :held AND state IN ('used', 'void') AND EXISTS (SELECT 1 "
                    "FROM runs WHERE ledger_serial = :held AND port = :port AND address = "
                    ":address)";
  Statement takeOver(db, sql.c_str());
  takeOver.bind(":job", jobId).bind(":held", held).bind(":port", port).bind(":address", address);
  if (!takeOver.run()) {
    error = db.lastError();
    return false;
  }
  if (db.changes() == 0) return true;
  Statement release(db,
                    "DELETE FROM serials WHERE number = :number AND state = 'reserved' AND "
                    "job_id = :job");
  release.bind(":number", reserved).bind(":job", jobId);
  // If the reserved number is not this job's, the return skips the commit, and the takeover above
  // is not kept either.
  if (!changesReservedNumber(db, release, reserved, error)) return false;
  if (!transaction.commit()) {
    error = db.lastError();
    return false;
  }
  taken = true;
  return true;
}

bool applyTakenOverOutcome(Database& db, int64_t number, const std::string& jobId,
                           bool systemAreaWritten, std::string& error) {
  // A write makes the number used and clears the reason. Without one a void number stays void with
  // its old reason and a used one stays used, since this run changed nothing on the reader.
  // changed is renewed in both cases.
  std::string sql =
      "UPDATE serials SET state = CASE WHEN :written THEN 'used' ELSE state END, "
      "reason = CASE WHEN :written THEN '' ELSE reason END, changed = " +
      std::string(NOW) + " WHERE number = :number AND state IN ('used', 'void') AND job_id = :job";
  Statement change(db, sql.c_str());
  change.bind(":written", int64_t{systemAreaWritten ? 1 : 0})
      .bind(":number", number)
      .bind(":job", jobId);
  if (!change.run()) {
    error = db.lastError();
    return false;
  }
  if (db.changes() != 1) {
    error = "serial number " + std::to_string(number) + " is not held by this job";
    return false;
  }
  return true;
}

// Settles what the job still has reserved and stamps its end, in one transaction. With 10, 11 and
// 12 reserved and only 10 started, 10 becomes void and the rows of 11 and 12 are deleted. Finding
// no reserved row is fine here, so the changes are not counted.
bool endJob(Database& db, const std::string& jobId, std::string& error) {
  Transaction transaction(db);
  std::string sql = std::string("UPDATE serials SET state = 'void', reason = 'interrupted', ") +
                    "changed = " + NOW +
                    " WHERE job_id = :job AND state = 'reserved' AND started = 1";
  Statement voidStarted(db, sql.c_str());
  Statement release(db, "DELETE FROM serials WHERE job_id = :job AND state = 'reserved'");
  // ended: 0 while the job runs, then the time it ended (1 in older databases).
  Statement end(db, (std::string("UPDATE jobs SET ended = ") + NOW + " WHERE id = :job").c_str());
  // The && chain fixes the order. Started numbers must be void before the release runs, because
  // the DELETE takes every row still reserved and would free them for another reader.
  if (!transaction.begun() || !voidStarted.bind(":job", jobId).run() ||
      !release.bind(":job", jobId).run() || !end.bind(":job", jobId).run() ||
      !transaction.commit()) {
    error = db.lastError();
    return false;
  }
  return true;
}

bool recoverDeadJobs(Database& db, std::string& error) {
  // The ids are collected first, and the inner block ends the query before endJob writes to the
  // same table.
  std::vector<std::string> open;
  {
    Statement jobs(db, "SELECT id FROM jobs WHERE ended = 0");
    while (jobs.step()) open.push_back(jobs.text("id"));
    if (!jobs.done()) {
      error = db.lastError();
      return false;
    }
  }
  // Each dead job is settled in a transaction of its own, so a failure keeps the jobs already
  // done, and the next call goes on with those whose ended is still 0.
  for (const std::string& id : open) {
    bool held = false;
    if (!jobLockHeld(db.path(), id, held, error)) return false;
    if (held) continue;  // alive: its own runs settle its numbers
    if (!endJob(db, id, error)) return false;
  }
  return true;
}

std::string serialsStatusText(Database& db) {
  std::string text;
  Statement ranges(db, "SELECT first, last FROM serial_ranges ORDER BY first, last");
  while (ranges.step()) {
    SerialRange range{ranges.integer("first"), ranges.integer("last")};
    // Counted by number, not by the range it was reserved from, so a number in two overlapping
    // ranges appears in both.
    Statement counts(db,
                     "SELECT count(*) FILTER (WHERE state = 'used') AS used, "
                     "count(*) FILTER (WHERE state = 'void') AS void, "
                     "count(*) FILTER (WHERE state = 'reserved') AS reserved "
                     "FROM serials WHERE number BETWEEN :first AND :last");
    counts.bind(":first", range.first).bind(":last", range.last);
    if (!counts.step()) break;
    int64_t used = counts.integer("used"), voided = counts.integer("void"),
            reserved = counts.integer("reserved");
    // The next free number: the first of the range, or the first after a taken one
    // whose next is not taken, found walking up from the range's start.
    Statement first(db, "SELECT count(*) AS taken FROM serials WHERE number = :first");
    // The bound :last - 1 keeps number + 1 inside the range. With range 1 to 5 and 1, 2 and 4
    // taken, 2 is the first number without a successor, so the next free one is 3. With all five
    // taken no row comes back and "none left" stands.
    Statement after(db,
                    "SELECT number + 1 AS next FROM serials AS taken WHERE number BETWEEN "
                    ":first AND :last - 1 AND NOT EXISTS (SELECT 1 FROM serials WHERE number = "
                    "taken.number + 1) ORDER BY number LIMIT 1");
    std::string nextFree = "none left";
    if (first.bind(":first", range.first).step() && first.integer("taken") == 0)
      nextFree = std::to_string(range.first);
    else if (after.bind(":first", range.first).bind(":last", range.last).step())
      nextFree = std::to_string(after.integer("next"));
    text += "Serial range " + range.text() + ": " + std::to_string(used) + " used, " +
            std::to_string(voided) + " void, " + std::to_string(reserved) +
            " reserved, next free: " + nextFree + "\n";
    Statement voids(db,
                    "SELECT number, reason, port, changed FROM serials WHERE state = 'void' "
                    "AND number BETWEEN :first AND :last ORDER BY number");
    voids.bind(":first", range.first).bind(":last", range.last);
    while (voids.step())
      text += "  void " + voids.text("number") + " (" + voids.text("port") + ", " +
              voids.text("changed") + "): " + voids.text("reason") + "\n";
  }
  if (text.empty()) text = "No serial range has been used with this database.\n";
  return text;
}
