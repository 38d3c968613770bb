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

bool JobSession::begin(Database& db, const JobInfo& job, const std::string& startTime,
                       std::string& error) {
  job_ = job;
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
    lock_.release();
    return false;
  }
  begun_ = true;
  return true;
}

bool JobSession::end(Database& db, std::string& error) {
  if (!begun_) return true;
  if (!endJob(db, job_.id, error)) return false;
  begun_ = false;
  lock_.release();
  return true;
}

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
const char* const HISTORY_OF_SERIAL = HISTORY_COLUMNS
    "WHERE id IN (SELECT id FROM runs WHERE serial_number = :key UNION "
    "SELECT id FROM runs WHERE written_serial = :number UNION "
    "SELECT id FROM runs WHERE before_serial = :number) ORDER BY start_time, id";
const char* const HISTORY_OF_PORT = HISTORY_COLUMNS
    "WHERE id IN (SELECT id FROM runs WHERE port = :key UNION "
    "SELECT id FROM runs WHERE port = :port AND address = :address AND address <> '') "
    "ORDER BY start_time, id";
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
  for (const char* slot : {"os", "app", "full"}) {
    std::string file = runs.text((std::string(slot) + "_file").c_str());
    std::string sha = runs.text((std::string(slot) + "_sha256").c_str());
    if (!file.empty())
      text += "    file: " + file + " (SHA-256 " + (sha.empty() ? std::string("unreadable") : sha) +
              ")\n";
  }
  if (!runs.isNull("before_reader_address"))
    text += "    before: serial " + runs.text("before_serial") + ", reader address " +
            hex2(runs.integer("before_reader_address")) + ", host address " +
            hex2(runs.integer("before_host_address")) + ", OS erases " +
            runs.text("before_os_erases") + ", application erases " +
            runs.text("before_app_erases") + "\n";
  std::string wrote;
  if (!runs.text("written_by").empty())
    wrote = "system area (" + runs.text("written_by") + ") serial " + runs.text("written_serial") +
            ", reader address " + hex2(runs.integer("written_address"));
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

std::string historyText(Database& db, const std::string& key) {
  bool bySerial = allDigits(key) || (key.size() > 1 && key[0] == '-' && allDigits(key.substr(1)));
  Statement runs(db, bySerial ? HISTORY_OF_SERIAL : HISTORY_OF_PORT);
  runs.bind(":key", key);
  if (bySerial) {
    runs.bind(":number", static_cast<int64_t>(std::strtoll(key.c_str(), nullptr, 10)));
  } else {
    // PORT@ADDRESS: a bus reader; a key without '@' matches no address.
    size_t at = key.rfind('@');
    runs.bind(":port", at == std::string::npos ? key : key.substr(0, at));
    runs.bind(":address", at == std::string::npos ? std::string() : key.substr(at + 1));
  }
  std::string text;
  while (runs.step()) text += historyEntry(runs);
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
  Statement runs(db,
                 "SELECT start_time, port, tool, switches, end_kind, code, message, "
                 "serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, "
                 "full_sha256, job_name, job_sha256, transcript, address FROM runs "
                 "WHERE start_time >= :since ORDER BY start_time, id");
  runs.bind(":since", since);
  std::string text = "\xEF\xBB\xBF" + logHeader();
  while (runs.step()) {
    RunRow row;
    RunRecord& r = row.record;
    r.startTime = runs.text("start_time");
    r.port = runs.text("port");
    r.end = endKindOf(runs.text("end_kind"));
    r.code = static_cast<int>(runs.integer("code"));
    r.message = runs.text("message");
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
