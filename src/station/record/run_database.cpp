#include "station/record/run_database.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "station/os/record_file.h"
#include "station/record/serial_ledger.h"
#include "station/report/summary.h"

namespace {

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

RunRecord::End endKindOf(const std::string& text) {
  if (text == "signalled") return RunRecord::End::Signalled;
  if (text == "not started") return RunRecord::End::NotStarted;
  if (text == "interrupted") return RunRecord::End::Interrupted;
  return RunRecord::End::Exited;
}

bool allDigits(const std::string& text) {
  if (text.empty() || text.size() > 11) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void bindOptional(Statement& s, int index, int64_t value) {
  if (value < 0)
    s.bindNull(index);
  else
    s.bind(index, value);
}

std::string hex2(int64_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(value & 0xFF));
  return text;
}

}  // namespace

bool JobSession::begin(Database& db, const std::string& databasePath, const JobInfo& job,
                       const std::string& startTime, std::string& error) {
  job_ = job;
  if (!lock_.take(jobLockPath(databasePath, job.id), error)) {
    if (error.empty()) error = "the job id " + job.id + " is in use";
    return false;
  }
  Statement insert(db,
                   "INSERT INTO jobs (id, started, host, name, job_sha256) VALUES (?, ?, ?, ?, ?)");
  if (!insert.bind(1, job.id)
           .bind(2, startTime)
           .bind(3, job.host)
           .bind(4, job.name)
           .bind(5, job.sha256)
           .run()) {
    error = db.lastError();
    lock_.releaseAndRemove();
    return false;
  }
  begun_ = true;
  return true;
}

bool JobSession::end(Database& db, std::string& error) {
  if (!begun_) return true;
  if (!endJob(db, job_.id, error)) return false;
  begun_ = false;
  lock_.releaseAndRemove();
  return true;
}

namespace {

// What the run wrote into the system area, as its row keeps it: by is "" when it
// wrote none.
struct WrittenArea {
  std::string by;  // "/s:", "/r" or "/v /s:"
  int64_t serial = 0, address = 0;
};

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
  insert.bind(1, job.id).bind(2, r.startTime).bind(3, r.port).bind(4, row.tool);
  insert.bind(5, row.switches).bind(6, std::string(endKindText(r.end))).bind(7, int64_t{r.code});
  insert.bind(8, resultText(r)).bind(9, r.message).bind(10, r.serialNumber);
  insert.bind(11, r.seconds);
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
    insert.bind(12 + 2 * slot, row.files[slot].path).bind(13 + 2 * slot, row.files[slot].sha256);
  insert.bind(18, job.host).bind(19, job.name).bind(20, job.sha256).bind(21, row.transcript);
  if (p.serialNumber.empty())
    insert.bindNull(22);
  else
    insert.bind(22, static_cast<int64_t>(std::strtoll(p.serialNumber.c_str(), nullptr, 10)));
  bindOptional(insert, 23, p.readerAddress);
  bindOptional(insert, 24, p.hostAddress);
  bindOptional(insert, 25, p.osEraseCounter);
  bindOptional(insert, 26, p.appEraseCounter);
  insert.bind(27, written.by);
  if (written.by.empty()) {
    insert.bindNull(28).bindNull(29);
  } else {
    insert.bind(28, written.serial).bind(29, written.address);
  }
  insert.bind(30, int64_t{p.osErases}).bind(31, int64_t{p.appErases});
  bindOptional(insert, 32, row.ledgerSerial);
  insert.bind(33, r.address);
  if (!insert.run()) {
    error = db.lastError();
    return false;
  }
  return true;
}

}  // namespace

bool recordRun(Database& db, const JobInfo& job, const RunRow& row, std::string& error) {
  Transaction transaction(db);
  if (!transaction.begun()) {
    error = db.lastError();
    return false;
  }
  if (!insertRun(db, job, row, error)) return false;
  if (row.ledgerSerial >= 0 &&
      !applySerialOutcome(db, row.ledgerSerial,
                          serialOutcomeOf(row.record, row.reader.systemAreaWritten), error))
    return false;
  if (!transaction.commit()) {
    error = db.lastError();
    return false;
  }
  return true;
}

std::string historyText(Database& db, const std::string& key) {
  bool bySerial = allDigits(key) || (key.size() > 1 && key[0] == '-' && allDigits(key.substr(1)));
  const char* sql =
      bySerial ? "SELECT start_time, port, serial_number, result, job_name, host, before_serial, "
                 "before_reader_address, before_host_address, before_os_erases, "
                 "before_app_erases, written_by, written_serial, written_address, os_erases, "
                 "app_erases, switches, os_file, os_sha256, app_file, app_sha256, full_file, "
                 "full_sha256, address FROM runs WHERE serial_number = ?1 OR written_serial = "
                 "CAST(?1 AS INTEGER) OR before_serial = CAST(?1 AS INTEGER) "
                 "ORDER BY start_time, id"
               : "SELECT start_time, port, serial_number, result, job_name, host, before_serial, "
                 "before_reader_address, before_host_address, before_os_erases, "
                 "before_app_erases, written_by, written_serial, written_address, os_erases, "
                 "app_erases, switches, os_file, os_sha256, app_file, app_sha256, full_file, "
                 "full_sha256, address FROM runs WHERE port = ?1 OR (address <> '' AND "
                 "port || '@' || address = ?1) ORDER BY start_time, id";
  Statement runs(db, sql);
  runs.bind(1, key);
  std::string text;
  while (runs.step()) {
    std::string serial = runs.text(2).empty() ? "-" : runs.text(2);
    std::string port = runs.text(1) + (runs.text(23).empty() ? "" : "@" + runs.text(23));
    text += runs.text(0) + "  " + port + "  serial " + serial + "  " + runs.text(3) + "\n";
    text += "    job " + (runs.text(4).empty() ? std::string("(command line)") : runs.text(4)) +
            " on " + runs.text(5) + ": " + runs.text(16) + "\n";
    for (int column = 17; column < 23; column += 2)
      if (!runs.text(column).empty())
        text +=
            "    file: " + runs.text(column) + " (SHA-256 " +
            (runs.text(column + 1).empty() ? std::string("unreadable") : runs.text(column + 1)) +
            ")\n";
    if (!runs.isNull(7))
      text += "    before: serial " + runs.text(6) + ", reader address " + hex2(runs.integer(7)) +
              ", host address " + hex2(runs.integer(8)) + ", OS erases " + runs.text(9) +
              ", application erases " + runs.text(10) + "\n";
    std::string wrote;
    if (!runs.text(11).empty())
      wrote = "system area (" + runs.text(11) + ") serial " + runs.text(12) + ", reader address " +
              hex2(runs.integer(13));
    if (runs.integer(14) > 0)
      wrote += std::string(wrote.empty() ? "" : "; ") + "OS region erased " + runs.text(14) + "x";
    if (runs.integer(15) > 0)
      wrote += std::string(wrote.empty() ? "" : "; ") + "application region erased " +
               runs.text(15) + "x";
    if (!wrote.empty()) text += "    wrote: " + wrote + "\n";
  }
  return text;
}

bool isExportDate(const std::string& text) {
  // Digits where the pattern has 9, the rest as it stands.
  for (const char* pattern : {"9999-99-99", "9999-99-99T99:99", "9999-99-99T99:99:99"}) {
    if (text.size() != std::strlen(pattern)) continue;
    bool fits = true;
    for (size_t i = 0; i < text.size() && fits; ++i)
      fits = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                               : text[i] == pattern[i];
    if (fits) return true;
  }
  return false;
}

bool exportRuns(Database& db, const std::string& path, const std::string& since,
                std::string& error) {
  Statement runs(
      db,
      "SELECT start_time, port, tool, switches, end_kind, code, message, "
      "serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, "
      "full_sha256, job_name, job_sha256, transcript, address FROM runs WHERE start_time >= ?1 "
      "ORDER BY start_time, id");
  runs.bind(1, since);
  std::string text = "\xEF\xBB\xBF" + logHeader();
  while (runs.step()) {
    RunRow row;
    RunRecord& r = row.record;
    r.startTime = runs.text(0);
    r.port = runs.text(1);
    r.end = endKindOf(runs.text(4));
    r.code = static_cast<int>(runs.integer(5));
    r.message = runs.text(6);
    r.serialNumber = runs.text(7);
    r.seconds = runs.real(8);
    r.address = runs.text(18);
    row.tool = runs.text(2);
    row.switches = runs.text(3);
    for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
      row.files[slot] = {runs.text(9 + 2 * slot), runs.text(10 + 2 * slot)};
    row.transcript = runs.text(17);
    text += logRow(row, {runs.text(15), runs.text(16)});
  }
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
  bool written = file.write(text.data(), text.size(), error);
  std::string closing;
  if (!file.close(closing) && written) {
    error = closing;
    written = false;
  }
  return written;
}
