#include "station/cli/commands.h"

#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "station/job/plan.h"
#include "station/job/recorder.h"
#include "station/os/open_file.h"
#include "station/os/terminal.h"
#include "station/ports/port_addresses.h"
#include "station/record/connection_string.h"
#include "station/record/store.h"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_REFUSED = 2;

int refuse(const std::string& message) {
  printError("readerflash: " + message + "\n");
  return EXIT_REFUSED;
}

}  // namespace

int saveJobFile(const StationOptions& options) {
  SerialRange range;
  std::string refusal;
  if (!options.serials.empty() && !readSerialRange(options.serials, range, refusal))
    return refuse(refusal);
  if (!checkSerialSwitches(options.switches, range, refusal)) return refuse(refusal);
  std::vector<std::string> ports;
  // As readerflash takes them back: a bus with its readers' addresses.
  for (const PortSpec& p : options.ports) {
    std::string port = p.name;
    for (size_t i = 0; i < p.addresses.size(); ++i) port += (i == 0 ? "@" : ",") + p.addresses[i];
    ports.push_back(port);
  }
  JobFile job;
  if (!jobFromCommandLine(options.saveJobPath, options.tool, ports, options.switches,
                          range.empty() ? nullptr : &range, job, refusal))
    return refuse(refusal);
  // A server given with --db is pinned: the job's records go there and nowhere
  // else. Its connection string is written as given, so one with a password is
  // not: the job is saved as before, runs with the --db its operator gives, and
  // the note says how to pin it.
  const bool server = isServerDatabase(options.dbPath);
  if (server && connectionSecrets(options.dbPath.substr(5)).empty()) job.db = options.dbPath;
  if (server && job.db.empty())
    printError(
        "readerflash: the job file does not name the server database: --db holds a password, "
        "which everyone who runs the job would read there; to pin the server, keep the "
        "password in the DSN or the driver's password file (pgpass), leave it out of --db and "
        "save again\n");
  // A range belongs to the ledger it is handed out of: the job file names that
  // database (made now when there is none), and runs on no other. A pinned server
  // is reached now, so that a mistyped one is found at once.
  std::string ledgerName;  // as messages name it: a server without its secrets
  if (!range.empty() || !job.db.empty()) {
    std::string path = databasePath(options, refusal);
    if (path.empty()) return refuse(refusal);
    std::unique_ptr<RecordStore> store = openStore(path, DatabaseUse::Job, refusal);
    if (!store) return refuse(refusal);
    ledgerName = store->name();
    if (!range.empty()) job.serialsDatabase = store->identity();
    if (!range.empty() && job.serialsDatabase.empty())
      return refuse("cannot read the identity of the run database '" + ledgerName + "'");
  }
  std::string text = jobFileText(job);
  std::FILE* out = openFile(options.saveJobPath, "wb");
  bool written = out && std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out && std::fclose(out) != 0) written = false;
  if (!written) return refuse("cannot write the job file '" + options.saveJobPath + "'");
  printOut("Saved the job '" + job.name + "' in " + options.saveJobPath + " (" +
           std::to_string(job.firmware.size()) + " firmware file" +
           (job.firmware.size() == 1 ? "" : "s") + " pinned" +
           (!job.db.empty()
                ? "; its records in the run database '" + ledgerName + "' only" +
                      (range.empty() ? "" : ", serial numbers " + range.text() + " from it")
            : range.empty() ? std::string()
                            : "; serial numbers " + range.text() + " from the run database '" +
                                  ledgerName + "' only") +
           ").\n");
  return EXIT_OK;
}

int queryDatabase(const StationOptions& options) {
  std::string refusal;
  std::string path = databasePath(options, refusal);
  if (path.empty()) return refuse(refusal);
  std::unique_ptr<RecordStore> store = openStore(path, DatabaseUse::Query, refusal);
  if (!store) return refuse(refusal);
  // A damaged page met on the way: refused as the open refuses it, never answered.
  const std::string damaged = "cannot use the run database '" + path + "': " + DATABASE_DAMAGED;
  std::string error;
  switch (options.action) {
    case StationOptions::Action::SerialsStatus: {
      std::string text;
      // Numbers that dead jobs held are shown as what they are now.
      if (!store->recoverDeadJobs(error)) return refuse(store->damaged() ? damaged : error);
      if (!store->serialsStatusText(text, error) || store->damaged())
        return refuse(store->damaged() ? damaged : error);
      printOut(text);
      return EXIT_OK;
    }
    case StationOptions::Action::History: {
      std::string text;
      if (!store->historyText(options.historyKey, historyPortKey(options.historyKey), text,
                              error) ||
          store->damaged())
        return refuse(store->damaged() ? damaged : error);
      if (text.empty()) {
        printOut("No run of '" + options.historyKey + "' in " + store->name() + ".\n");
        return EXIT_FAILED;
      }
      printOut(text);
      return EXIT_OK;
    }
    case StationOptions::Action::Export: {
      size_t written = 0;
      if (!store->exportRuns(options.exportPath, options.since, written, error)) {
        if (store->damaged()) return refuse(damaged);
        printError("readerflash: cannot write '" + options.exportPath + "': " + error + "\n");
        return EXIT_FAILED;
      }
      printOut("Wrote " + std::to_string(written) + (written == 1 ? " run" : " runs") + " to " +
               options.exportPath +
               (options.since.empty() ? "" : " (those from " + options.since + " on)") + ".\n");
      return EXIT_OK;
    }
    default:
      return EXIT_REFUSED;
  }
}

int createDatabaseTables(const StationOptions& options) {
  std::string message;
  if (!createServerDatabase(options.dbPath, message)) return refuse(message);
  printOut(message + "\n");
  return EXIT_OK;
}

int importBenchHistory(const StationOptions& options) {
  std::string refusal;
  std::unique_ptr<RecordStore> store = openStore(options.dbPath, DatabaseUse::Query, refusal);
  if (!store) return refuse(refusal);
  Database bench;
  std::string error;
  if (!bench.open(options.importPath, error, DatabaseUse::Query))
    return refuse("cannot use the bench's database '" + options.importPath + "': " + error);
  std::string report;
  if (!store->importHistory(bench, report, error)) {
    printError("readerflash: cannot import '" + options.importPath + "': " + error + "\n");
    return EXIT_FAILED;
  }
  printOut(report);
  return EXIT_OK;
}
