/*
 * Stores a job and its runs in the database and reads them back as a history text or a CSV export.
 * A JobSession holds the job's lock from before its row is inserted until endJob has settled its
 * serial numbers. In between, recordRun adds one row to runs and applies the matching ledger
 * change in the same transaction, with writtenAreaOf deciding what the row says was written to the
 * system area. historyText and exportRuns work from the stored columns alone, so the texts and
 * NULLs that insertRun chooses are what they depend on.
 */
#include "station/record/run_database.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "station/os/record_file.h"
#include "station/record/serial_ledger.h"
#include "station/report/summary.h"

const char* endKindText(RunRecord::End end) {
  switch (end) {
    case RunRecord::End::Exited:
      return "exited";
    case RunRecord::End::Signalled:
      return "signalled";
    case RunRecord::End::NotStarted:
      return "not started";
    case RunRecord::End::Interrupted:
      return "interrupted";
  }
  return "exited";
}

namespace {

// The inverse of endKindText, used by the export. The two must keep the same words: a text not
// listed here, a misspelt one included, reads back as Exited.
RunRecord::End endKindOf(const std::string& text) {
  if (text == "signalled") return RunRecord::End::Signalled;
  if (text == "not started") return RunRecord::End::NotStarted;
  if (text == "interrupted") return RunRecord::End::Interrupted;
  return RunRecord::End::Exited;
}

// True for 1 to 11 digits. The length limit keeps the later strtoll far inside the range of
// int64_t.
bool allDigits(const std::string& text) {
  if (text.empty() || text.size() > 11) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A negative value stands for "not known" and is stored as NULL, which keeps it apart from a real
// 0. historyEntry relies on the NULL to leave out its "before" line.
void bindOptional(Statement& s, int index, int64_t value) {
  if (value < 0)
    s.bindNull(index);
  else
    s.bind(index, value);
}

// Two upper-case hex digits of the low byte: 31 gives "1F". Higher bits are dropped by the mask,
// so the text fits the buffer.
std::string hex2(int64_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value & 0xFF));
  return text;
}

}  // namespace

bool JobSession::begin(Database& db, const JobInfo& job, const std::string& startTime,
                       std::string& error) {
  job_ = job;
  // A refusal without an error text means that the lock is already held, so the message for that
  // case is made here.
  if (!lock_.take(db.path(), job.id, error)) {
    if (error.empty()) error = "the job id " + job.id + " is in use";
    return false;
  }
  Statement insert(db,
                   "INSERT INTO jobs (id, started, host, name, job_sha256) "
                   "VALUES (:id, :started, :host, :name, :sha256)");
  if (!insert.bind(":id", job.id)
           .bind(":started", startTime)
           .bind(":host", job.host)
           .bind(":name", job.name)
           .bind(":sha256", job.sha256)
           .run()) {
    error = db.lastError();
    // Without its row the job has not begun: the lock goes back, and begun_ stays false so that a
    // later end() does nothing.
    lock_.release();
    return false;
  }
  begun_ = true;
  return true;
}

bool JobSession::end(Database& db, std::string& error) {
  // Makes end() harmless for a job that never began and for a second call after a successful one.
  // After a failure begun_ is still true, so the call can be repeated.
  if (!begun_) return true;
  if (!endJob(db, job_.id, error)) return false;
  begun_ = false;
  lock_.release();
  return true;
}

// Values that the verify read back win over those of the switch. With neither a reader address nor
// a given switch, by stays "" even though the area was written, and insertRun then stores NULL for
// serial and address.
WrittenArea writtenAreaOf(const RunRow& row) {
  const ReaderReport& p = row.reader;
  const SystemAreaSwitch& given = row.systemAreaSwitch;
  WrittenArea w;
  if (!p.systemAreaWritten) return w;
  if (p.readerAddress >= 0) {
    // The verify's values, whatever /s: gave: /r, or /v with /s:.
    w.by = given.given ? "/v /s:" : "/r";
    w.serial = std::strtoll(p.serialNumber.c_str(), nullptr, 10);
    w.address = p.readerAddress;
  } else if (given.given) {
    w.by = "/s:";
    w.serial = given.serial;
    w.address = given.address;
  }
  return w;
}

namespace {

// The run's row in runs; false with error set.
bool insertRun(Database& db, const JobInfo& job, const RunRow& row, std::string& error) {
  const RunRecord& r = row.record;
  const ReaderReport& p = row.reader;
  const WrittenArea written = writtenAreaOf(row);
  Statement insert(
      db,
      "INSERT INTO runs (job_id, start_time, port, tool, switches, end_kind, code, "
      "result, message, serial_number, seconds, os_file, os_sha256, app_file, "
      "app_sha256, full_file, full_sha256, host, job_name, job_sha256, transcript, "
      "before_serial, before_reader_address, before_host_address, before_os_erases, "
      "before_app_erases, written_by, written_serial, written_address, os_erases, "
      "app_erases, ledger_serial, address) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
      "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, "
      "?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33)");
  // The numbers are positions in the column list above: a column added in the middle shifts each
  // index after it, including those computed in the loop over the slots.
  insert.bind(1, job.id).bind(2, r.startTime).bind(3, r.port).bind(4, row.tool);
  insert.bind(5, row.switches).bind(6, std::string(endKindText(r.end)));
  // Only a run that exited has an exit code; the others keep NULL, as the log
  // keeps an empty field.
  if (r.end == RunRecord::End::Exited)
    insert.bind(7, int64_t{r.code});
  else
    insert.bindNull(7);
  insert.bind(8, resultText(r)).bind(9, r.message).bind(10, r.serialNumber);
  insert.bind(11, r.seconds);
  // Path and hash alternate: slot 0 goes to 12 and 13, slot 1 to 14 and 15, slot 2 to 16 and 17.
  // The host follows at 18, so a further slot would need new columns and new indexes.
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
    insert.bind(12 + 2 * slot, row.files[slot].path).bind(13 + 2 * slot, row.files[slot].sha256);
  insert.bind(18, job.host).bind(19, job.name).bind(20, job.sha256).bind(21, row.transcript);
  // An absent serial number becomes NULL, since strtoll would turn "" into 0, and a history of
  // serial number 0 would then find this run.
  if (p.serialNumber.empty())
    insert.bindNull(22);
  else
    insert.bind(22, static_cast<int64_t>(std::strtoll(p.serialNumber.c_str(), nullptr, 10)));
  bindOptional(insert, 23, p.readerAddress);
  bindOptional(insert, 24, p.hostAddress);
  bindOptional(insert, 25, p.osEraseCounter);
  bindOptional(insert, 26, p.appEraseCounter);
  insert.bind(27, written.by);
  // NULL for the same reason: the 0 defaults of WrittenArea must not look like a written serial
  // number 0 or address 0.
  if (written.by.empty()) {
    insert.bindNull(28).bindNull(29);
  } else {
    insert.bind(28, written.serial).bind(29, written.address);
  }
  insert.bind(30, int64_t{p.osErases}).bind(31, int64_t{p.appErases});
  // NULL marks a run without a ledger number. numberToReadBack looks for exactly that when it
  // searches for a later failed verify.
  bindOptional(insert, 32, row.ledgerSerial);
  insert.bind(33, r.address);
  if (!insert.run()) {
    error = db.lastError();
    return false;
  }
  return true;
}

}  // namespace

// Each early return leaves before the commit, so a refused ledger change also discards the run's
// row. A negative ledgerSerial means that the run has no number, and only the row is written.
bool recordRun(Database& db, const JobInfo& job, const RunRow& row, std::string& error,
               LedgerHold hold) {
  Transaction transaction(db);
  if (!transaction.begun()) {
    error = db.lastError();
    return false;
  }
  if (!insertRun(db, job, row, error)) return false;
  // hold must match the number's state in the ledger. A number taken over is already used or void,
  // while applySerialOutcome accepts only a reserved one; the wrong choice matches no row and
  // fails the whole record.
  if (row.ledgerSerial >= 0 && hold == LedgerHold::TakenOver &&
      !applyTakenOverOutcome(db, row.ledgerSerial, job.id, row.reader.systemAreaWritten, error))
    return false;
  if (row.ledgerSerial >= 0 && hold == LedgerHold::Reserved &&
      !applySerialOutcome(db, row.ledgerSerial, job.id,
                          serialOutcomeOf(row.record, row.reader.systemAreaWritten), error))
    return false;
  if (!transaction.commit()) {
    error = db.lastError();
    return false;
  }
  return true;
}

namespace {

// The columns a history shows, and the runs of a reader by any of its serial columns
// or of a port or bus reader, each branch a lookup in its own index.
#define HISTORY_COLUMNS                                                                      \
  "SELECT start_time, port, address, serial_number, result, job_name, host, before_serial, " \
  "before_reader_address, before_host_address, before_os_erases, before_app_erases, "        \
  "written_by, written_serial, written_address, os_erases, app_erases, switches, os_file, "  \
  "os_sha256, app_file, app_sha256, full_file, full_sha256 FROM runs "
// UNION drops duplicate ids, so a run whose before_serial and written_serial both match is listed
// once. serial_number is compared with the key's text, the other two with its numeric value. An
// empty :address opens the branch for the whole port, any other the branch for one bus reader.
const char* const HISTORY_OF_KEY = HISTORY_COLUMNS
    "WHERE id IN (SELECT id FROM runs WHERE :bySerial AND serial_number = :key UNION "
    "SELECT id FROM runs WHERE :bySerial AND written_serial = :number UNION "
    "SELECT id FROM runs WHERE :bySerial AND before_serial = :number UNION "
    "SELECT id FROM runs WHERE :byPort AND port = :port AND :address = '' UNION "
    "SELECT id FROM runs WHERE :byPort AND port = :port AND address = :address AND "
    "address <> '') ORDER BY start_time, id";
#undef HISTORY_COLUMNS

// The history's lines of the run the statement stands on.
std::string historyEntry(Statement& runs) {
  std::string serial = runs.text("serial_number").empty() ? "-" : runs.text("serial_number");
  std::string address = runs.text("address");
  std::string text = runs.text("start_time") + "  " + runs.text("port") +
                     (address.empty() ? "" : "@" + address) + "  serial " + serial + "  " +
                     runs.text("result") + "\n";
  std::string job = runs.text("job_name");
  text += "    job " + (job.empty() ? std::string("(command line)") : job) + " on " +
          runs.text("host") + ": " + runs.text("switches") + "\n";
  // The slot name builds the column names, "os" giving os_file and os_sha256. A file stored
  // without a hash is shown as "unreadable".
  for (const char* slot : {"os", "app", "full"}) {
    std::string file = runs.text((std::string(slot) + "_file").c_str());
    std::string sha = runs.text((std::string(slot) + "_sha256").c_str());
    if (!file.empty())
      text += "    file: " + file + " (SHA-256 " + (sha.empty() ? std::string("unreadable") : sha) +
              ")\n";
  }
  // The reader address decides for the whole group: when it is NULL, the other before_ columns are
  // not shown either.
  if (!runs.isNull("before_reader_address"))
    text += "    before: serial " + runs.text("before_serial") + ", reader address " +
            hex2(runs.integer("before_reader_address")) + " hex, host address " +
            hex2(runs.integer("before_host_address")) + " hex, OS erases " +
            runs.text("before_os_erases") + ", application erases " +
            runs.text("before_app_erases") + "\n";
  // Collects the parts that apply, joined by "; ". For written_address 31 and two OS erases it
  // gives "system area (/s:) serial 7, reader address 1F hex; OS region erased 2x".
  std::string wrote;
  if (!runs.text("written_by").empty())
    wrote = "system area (" + runs.text("written_by") + ") serial " + runs.text("written_serial") +
            ", reader address " + hex2(runs.integer("written_address")) + " hex";
  if (runs.integer("os_erases") > 0)
    wrote +=
        std::string(wrote.empty() ? "" : "; ") + "OS region erased " + runs.text("os_erases") + "x";
  if (runs.integer("app_erases") > 0)
    wrote += std::string(wrote.empty() ? "" : "; ") + "application region erased " +
             runs.text("app_erases") + "x";
  if (!wrote.empty()) text += "    wrote: " + wrote + "\n";
  return text;
}

}  // namespace

std::string historyText(Database& db, const std::string& key, const std::string& portKey) {
  // One leading minus sign is accepted, so "-5" counts as a number too; "-" alone does not.
  bool bySerial = allDigits(key) || (key.size() > 1 && key[0] == '-' && allDigits(key.substr(1)));
  // PORT@ADDRESS: a bus reader; a port without '@' gives all runs on it.
  const size_t at = portKey.rfind('@');
  Statement runs(db, HISTORY_OF_KEY);
  runs.bind(":bySerial", static_cast<int64_t>(bySerial));
  runs.bind(":byPort", static_cast<int64_t>(!portKey.empty()));
  runs.bind(":key", key);
  // For a key that is no number strtoll can give 0, which does no harm: :bySerial is then 0 and
  // shuts the branches that use :number.
  runs.bind(":number", static_cast<int64_t>(std::strtoll(key.c_str(), nullptr, 10)));
  runs.bind(":port", at == std::string::npos ? portKey : portKey.substr(0, at));
  runs.bind(":address", at == std::string::npos ? std::string() : portKey.substr(at + 1));
  std::string text;
  while (runs.step()) text += historyEntry(runs);
  return text;
}

bool isExportDate(const std::string& text) {
  // Digits where the pattern has 9, the rest as it stands.
  bool fits = false;
  // The patterns are 10, 16 and 19 characters long, so at most one has the length of the text. The
  // later checks can therefore tell from the length alone which fields are there.
  for (const char* pattern : {"9999-99-99", "9999-99-99T99:99", "9999-99-99T99:99:99"}) {
    if (text.size() != std::strlen(pattern)) continue;
    fits = true;
    for (size_t i = 0; i < text.size() && fits; ++i)
      fits = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                               : text[i] == pattern[i];
    if (fits) break;
  }
  if (!fits) return false;
  // And a day of the calendar at a time of the clock.
  auto number = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // 2024 is a leap year, 1900 is not, 2000 is.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be tested before it indexes DAYS; the order of the conditions sees to that.
  // 2024-02-29 passes with 28 + 1 days, 2023-02-29 is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      day > DAYS[month - 1] + (month == 2 && leap ? 1 : 0))
    return false;
  // Hour and minute are read only when the text goes beyond the date, and the seconds below only
  // when it is longer than 16; substr would otherwise start past the end.
  if (text.size() > 10 && (number(11, 2) > 23 || number(14, 2) > 59)) return false;
  return text.size() <= 16 || number(17, 2) <= 59;
}

bool exportRuns(Database& db, const std::string& path, const std::string& since, size_t& written,
                std::string& error) {
  // Stays 0 on every failure; the count is handed over only once the file is closed.
  written = 0;
  size_t rows = 0;
  // start_time is compared as text. That follows the order of time because the fields run from
  // year to second at fixed widths, and a bare date sorts before each time on that day. An empty
  // since sorts before them all.
  Statement runs(db,
                 "SELECT start_time, port, tool, switches, end_kind, code, result, message, "
                 "serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, "
                 "full_sha256, job_name, job_sha256, transcript, address FROM runs "
                 "WHERE start_time >= :since ORDER BY start_time, id");
  runs.bind(":since", since);
  // The UTF-8 byte order mark comes first, so that spreadsheet programs read the file as UTF-8.
  std::string text = "\xEF\xBB\xBF" + logHeader();
  while (runs.step()) {
    RunRow row;
    RunRecord& r = row.record;
    r.startTime = runs.text("start_time");
    r.port = runs.text("port");
    r.end = endKindOf(runs.text("end_kind"));
    r.code = static_cast<int>(runs.integer("code"));
    r.message = runs.text("message");
    // A run ended by a signal has no exit code; its result names the signal.
    const std::string result = runs.text("result"), bySignal = "ended by signal ";
    // insertRun stored NULL as the code of such a run, so the number comes from the text: "ended
    // by signal 9" gives 9.
    if (r.end == RunRecord::End::Signalled && result.compare(0, bySignal.size(), bySignal) == 0)
      r.code = std::atoi(result.c_str() + bySignal.size());
    r.serialNumber = runs.text("serial_number");
    r.seconds = runs.real("seconds");
    r.address = runs.text("address");
    row.tool = runs.text("tool");
    row.switches = runs.text("switches");
    const char* const slots[FIRMWARE_SLOTS][2] = {
        {"os_file", "os_sha256"}, {"app_file", "app_sha256"}, {"full_file", "full_sha256"}};
    for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
      row.files[slot] = {runs.text(slots[slot][0]), runs.text(slots[slot][1])};
    row.transcript = runs.text("transcript");
    text += logRow(row, {runs.text("job_name"), runs.text("job_sha256")});
    ++rows;
  }
  // step() also returns false on an error; done() tells the two apart. No file has been created
  // yet, so a failed read leaves nothing behind.
  if (!runs.done()) {
    error = db.lastError();
    return false;
  }
  // A new file only, created so (never through a link): an export never
  // overwrites a job log or an earlier export.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::u8path(path), ec) || ec) {
    error = ec ? ec.message() : "the file exists; --export writes a new one";
    return false;
  }
  NewRecordFile file;
  if (!file.create(path, error)) return false;
  bool whole = file.write(text.data(), text.size(), error);
  std::string closing;
  // close() stands first in the condition so that it is called even after a failed write. Its
  // error is reported only when the write succeeded, which keeps the first cause.
  if (!file.close(closing) && whole) {
    error = closing;
    whole = false;
  }
  if (whole) written = rows;
  return whole;
}
