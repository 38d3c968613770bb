/*
 * Turns readerflash's arguments into a StationOptions, or into one refusal sentence at the first
 * problem found, and builds the usage text. The arguments are split at the first "--": what stands
 * before it is read here, what follows is copied unchanged as the tool's switches. The part before
 * it is walked more than once: for help, version and list, then for options, then for ports, which
 * are the arguments the option pass left unmarked. Rules that span several options are checked
 * only after these passes, because they read the filled StationOptions. On a refusal the options
 * may already be partly filled, so a caller should use them only after a true result.
 */
#include "station/cli/options.h"

#include <algorithm>
#include <set>
#include <utility>

#include "station/job/switch_plan.h"
#include "station/ports/port_addresses.h"
#include "station/record/run_database.h"
#include "station/tool/tool_switches.h"

namespace {

// An option that takes a value, as "--name VALUE" or "--name=VALUE".
bool takeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, bool& matched, std::string& refusal) {
  // True with matched false means "not this option, try the next"; false means the option was
  // recognised but its value is unusable. matched is reset on each call, so a caller that tries
  // several names must stop at the first match.
  const std::string& arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    // The separator is never taken as a value: in "--log -- /v" that would swallow it and leave
    // the switches to be read as ports. It also keeps i below the index of "--".
    if (i + 1 >= args.size() || args[i + 1] == "--") {
      refusal = name + " needs a value";
      return false;
    }
    // Moves the caller's index onto the value, so that its loop goes on behind it: with "--log
    // a.csv COM3", i goes from 0 to 1 and COM3 is read next.
    value = args[++i];
  } else if (arg.compare(0, name.size() + 1, name + "=") == 0) {
    matched = true;
    // Only the "=" right after the name separates, so a value may hold more of them:
    // "--db=odbc:DSN=bench" gives "odbc:DSN=bench".
    value = arg.substr(name.size() + 1);
  } else {
    return true;
  }
  // Catches "--log=" as well as an empty argument after the name. Later checks take an empty
  // member to mean that the option was not given, so an empty value must not get through.
  if (value.empty()) {
    refusal = name + " needs a value";
    return false;
  }
  return true;
}

// The options of job files, serial numbers and the database.
bool takeDatabaseOption(const std::vector<std::string>& args, size_t& i, StationOptions& options,
                        bool& matched, std::string& refusal) {
  using Action = StationOptions::Action;
  // Ties an option's name to the StationOptions member that receives its value, so one loop serves
  // every row.
  struct ValueOption {
    const char* name;
    std::string StationOptions::*value;
    // The command the option selects. Run marks an option that selects none and only stores its
    // value.
    Action action;
  };
  // A new row is enough to have an option parsed; one that selects a command also belongs in the
  // two "cannot be combined" messages, in the checks on the action further down and in the usage
  // text.
  static const ValueOption valueOptions[] = {
      {"--job", &StationOptions::jobPath, Action::Run},
      {"--save-job", &StationOptions::saveJobPath, Action::SaveJob},
      {"--serials", &StationOptions::serials, Action::Run},
      {"--db", &StationOptions::dbPath, Action::Run},
      {"--history", &StationOptions::historyKey, Action::History},
      {"--export", &StationOptions::exportPath, Action::Export},
      {"--import-history", &StationOptions::importPath, Action::ImportHistory},
      {"--since", &StationOptions::since, Action::Run}};
  for (auto flag : {std::make_pair("--serials-status", Action::SerialsStatus),
                    std::make_pair("--create-database", Action::CreateDatabase)}) {
    if (args[i] != flag.first) continue;
    matched = true;
    // Run stands for "no command chosen yet". After "--history 21" the action is History, so
    // "--serials-status" is refused here; the same flag repeated passes and is caught by
    // readOptions as given twice.
    if (options.action != Action::Run && options.action != flag.second) {
      refusal = std::string(flag.first) +
                " cannot be combined with another of --save-job, --serials-status, --history, "
                "--export, --create-database, --import-history";
      return false;
    }
    options.action = flag.second;
    return true;
  }
  for (const ValueOption& o : valueOptions) {
    // The value goes straight into the member the row points to, even if the conflict check below
    // then refuses the command line.
    if (!takeValue(args, i, o.name, options.*o.value, matched, refusal)) return false;
    if (!matched) continue;
    if (o.action != Action::Run) {
      if (options.action != Action::Run && options.action != o.action) {
        refusal = std::string(o.name) +
                  " cannot be combined with another of --save-job, "
                  "--serials-status, --history, --export, --create-database, --import-history";
        return false;
      }
      options.action = o.action;
    }
    return true;
  }
  // Nothing fitted, which is no error here: matched is false and the caller decides between an
  // unknown option and a port.
  return true;
}

bool checkDatabaseOptions(const std::vector<std::string>& args, size_t dashes,
                          const StationOptions& options, std::string& refusal) {
  using Action = StationOptions::Action;
  // The actions that work on a database without running the tool. Creating tables and importing
  // are among them because they too take no ports and no switches.
  bool query = options.action == Action::SerialsStatus || options.action == Action::History ||
               options.action == Action::Export || options.action == Action::CreateDatabase ||
               options.action == Action::ImportHistory;
  if (!options.since.empty() && options.action != Action::Export) {
    refusal = "--since goes with --export";
    return false;
  }
  if (!options.since.empty() && !isExportDate(options.since)) {
    refusal =
        "--since takes a date as YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], not '" + options.since + "'";
    return false;
  }
  if (query) {
    // Comparing dashes with the argument count detects the "--" itself, so a trailing "--" with
    // nothing behind it is refused too.
    if (!options.ports.empty() || dashes != args.size() || !options.jobPath.empty() ||
        !options.serials.empty() || !options.logPath.empty() || !options.transcriptsDir.empty()) {
      refusal =
          "--serials-status, --history, --export, --create-database and --import-history take "
          "only --db";
      return false;
    }
    if (options.action == Action::CreateDatabase && options.dbPath.empty()) {
      refusal = "--create-database needs --db odbc:... (the server's connection string or DSN)";
      return false;
    }
    // A missing --db is refused here as well, since an empty path does not compare equal to
    // "odbc:".
    if (options.action == Action::ImportHistory && options.dbPath.compare(0, 5, "odbc:") != 0) {
      refusal = "--import-history brings a bench's database into a server's: give --db odbc:...";
      return false;
    }
    return true;
  }
  // The remaining rules concern --job only.
  if (options.jobPath.empty()) return true;
  if (dashes != args.size()) {
    refusal = "a job's switches are the job file's: --job takes no '--' and no switches";
    return false;
  }
  if (options.action == Action::SaveJob) {
    refusal = "--job and --save-job cannot be combined";
    return false;
  }
  // The raw arguments are searched because the parsed value cannot tell: dostrel is the default
  // tool, so options.tool looks the same whether "--tool dostrel" was typed or not.
  for (size_t i = 0; i < dashes; ++i) {
    const std::string& a = args[i];
    for (const char* name : {"--tool", "--serials"}) {
      const std::string n = name;
      if (a == n || a.compare(0, n.size() + 1, n + "=") == 0) {
        refusal = n + " cannot be given with --job: the job file names it";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// --help, --version or --list before "--": the action, whatever else is given.
bool readAlwaysAction(const std::vector<std::string>& args, size_t dashes,
                      StationOptions& options) {
  // The first of these arguments decides: "--list --help" lists the ports. Arguments from "--" on
  // are not looked at, so a "/?" among the tool's switches stays the tool's.
  for (size_t i = 0; i < dashes; ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h" || a == "/?") {
      options.action = StationOptions::Action::Help;
      return true;
    }
    if (a == "--version") {
      options.action = StationOptions::Action::Version;
      return true;
    }
    if (a == "--list") {
      options.action = StationOptions::Action::List;
      return true;
    }
  }
  return false;
}

// readerflash's options before "--", each marked in isOption; false with a refusal
// for an unknown one or a bad value.
bool readOptions(const std::vector<std::string>& args, size_t dashes, StationOptions& options,
                 std::vector<bool>& isOption, std::string& refusal) {
  isOption.assign(dashes, false);
  std::set<std::string> given;
  for (size_t i = 0; i < dashes; ++i) {
    // Stays bound to the option's name when takeValue moves i on to the value; the messages and
    // the duplicate check below rely on that.
    const std::string& a = args[i];
    const size_t first = i;
    bool matched = false;
    // At most one of the following attempts may match. Each later one is guarded by !matched,
    // because another call would reset matched and, with i already moved, examine the value as if
    // it were an option.
    if (!takeValue(args, i, "--tool", options.tool, matched, refusal)) return false;
    if (matched) {
      if (options.tool != "dostrel" && options.tool != "tarnwick") {
        refusal = "--tool takes dostrel or tarnwick, not '" + options.tool + "'";
        return false;
      }
    }
    if (!matched && !takeValue(args, i, "--log", options.logPath, matched, refusal)) return false;
    if (!matched && !takeValue(args, i, "--transcripts", options.transcriptsDir, matched, refusal))
      return false;
    if (!matched && !takeDatabaseOption(args, i, options, matched, refusal)) return false;
    // A lone "-" is not treated as an option and goes on to readPorts.
    if (!matched && a.size() > 1 && a[0] == '-') {
      refusal = "unknown option '" + a + "'";
      return false;
    }
    // One value per option: of two, neither would be sure to be the one used.
    if (matched && !given.insert(a.substr(0, a.find('='))).second) {
      refusal = a.substr(0, a.find('=')) + " given twice";
      return false;
    }
    // Marks the name and, in the two-argument form, its value: "--log a.csv COM3" gives true,
    // true, false, and only COM3 is left for readPorts.
    for (size_t k = first; matched && k <= i; ++k) isOption[k] = true;
  }
  return true;
}

// The arguments before "--" that are no option: the ports, none twice.
bool readPorts(const std::vector<std::string>& args, size_t dashes,
               const std::vector<bool>& isOption, StationOptions& options, std::string& refusal) {
  // Runs parallel to options.ports, with the same index for the same port, which requires
  // options.ports to be empty on entry.
  std::vector<std::string> written;  // each port as it was given
  for (size_t i = 0; i < dashes; ++i) {
    if (isOption[i]) continue;
    const std::string& a = args[i];
    PortSpec port;
    if (!readPortArgument(a, port, refusal)) return false;
    for (size_t k = 0; k < options.ports.size(); ++k) {
      // The identity is compared, not the text, so two spellings with one identity count as the
      // same port; the message quotes both as typed.
      if (options.ports[k].identity != port.identity) continue;
      // The default wording, for two ports without addresses. It is replaced when only one has
      // addresses, and extended with a hint when both do, as with "COM3@31 COM3@32".
      refusal = "the same port twice: '" + written[k] + "' and '" + a + "'";
      if (options.ports[k].addresses.empty() != port.addresses.empty())
        refusal = "'" + written[k] + "' and '" + a + "': the same port with and without addresses";
      else if (!port.addresses.empty())
        refusal += " (a bus's addresses go in one: " + port.name + "@31,32)";
      return false;
    }
    options.ports.push_back(port);
    written.push_back(a);
  }
  return true;
}

}  // namespace

// True means that options.action can be carried out as far as the command line tells; false leaves
// the reason in refusal. The steps depend on each other: readPorts needs the marks from
// readOptions, and checkDatabaseOptions needs the ports.
bool parseStationCommandLine(const std::vector<std::string>& args, StationOptions& options,
                             std::string& refusal) {
  // Index of the first "--", or args.size() when there is none. A second "--" counts as one of the
  // switches.
  const size_t dashes =
      static_cast<size_t>(std::find(args.begin(), args.end(), "--") - args.begin());
  // Comes before every check, so that help is given even when the rest of the line would be
  // refused.
  if (readAlwaysAction(args, dashes, options)) return true;
  // readerflash's options, checked first: a mistyped one is named as such, also
  // when "--" is missing.
  if (args.empty()) {
    refusal = "no port given";
    return false;
  }
  std::vector<bool> isOption;
  if (!readOptions(args, dashes, options, isOption, refusal)) return false;
  // A job file or a look into the database needs no "--"; otherwise it is checked
  // before the ports: a switch before a forgotten "--" is no port.
  bool needsSwitches = options.jobPath.empty() &&
                       options.action != StationOptions::Action::SerialsStatus &&
                       options.action != StationOptions::Action::History &&
                       options.action != StationOptions::Action::Export &&
                       options.action != StationOptions::Action::CreateDatabase &&
                       options.action != StationOptions::Action::ImportHistory;
  if (needsSwitches && dashes == args.size()) {
    refusal = "no '--' before the tool's switches";
    return false;
  }
  if (!readPorts(args, dashes, isOption, options, refusal)) return false;
  if (!checkDatabaseOptions(args, dashes, options, refusal)) return false;
  if (options.action != StationOptions::Action::Run &&
      options.action != StationOptions::Action::SaveJob)
    return true;
  // A job's switches and perhaps its ports come from its file: checked once read.
  if (!options.jobPath.empty()) return true;
  if (options.ports.empty()) {
    refusal = "no port given";
    return false;
  }
  // The + 1 stays within the arguments: only a run or a save without a job file gets this far, and
  // for those a missing "--" was refused above.
  options.switches.assign(args.begin() + static_cast<std::ptrdiff_t>(dashes) + 1, args.end());
  if (options.switches.empty()) {
    refusal = "no switches after '--'";
    return false;
  }
  return checkToolSwitches(options, refusal);
}

// Starting from a std::string makes each + a string concatenation. Descriptions begin 21
// characters in; PORT_HELP and TRANSCRIPT_HELP continue a line whose label is already written and
// have to bring their own line ends, because the literal after each starts a new entry.
std::string stationUsage() {
  return std::string(
             "Usage:\n"
             "  readerflash [--tool dostrel|tarnwick] [--log FILE] [--transcripts DIR]\n"
             "              [--db FILE] [--serials FIRST-LAST] PORT[@ADDR,...]...\n"
             "              -- SWITCHES...\n"
             "  readerflash --job FILE [--log FILE] [--transcripts DIR] [--db FILE]\n"
             "              [PORT[@ADDR,...]...]\n"
             "  readerflash [--serials FIRST-LAST] --save-job FILE PORT... -- SWITCHES...\n"
             "  readerflash [--db FILE] --serials-status | --history SERIAL|PORT\n"
             "  readerflash [--db FILE] --export FILE [--since DATE]\n"
             "  readerflash --list\n"
             "  readerflash --help | --version\n"
             "\n"
             "Runs the flash tool once per port, all at the same time (the readers on one\n"
             "bus one after another), and shows how each run goes and the time left; at the\n"
             "end a summary with each reader's serial number, result and flashing time.\n"
             "\n"
             "  PORT               ") +
         PORT_HELP +
         "  PORT@ADDR,...      the readers on one port's bus, by their addresses in\n"
         "                     hexadecimal as for /a: (COM3@31,32,40): one run each, one\n"
         "                     after another in this order, with /a:ADDR added to the\n"
         "                     switches; then every port needs its addresses, and no\n"
         "                     /a: after --. A new system area (/s:) goes to one reader\n"
         "                     of a bus at a time, with the address it has there, in\n"
         "                     decimal (/s:20451:49 for COM3@31): the bus reaches a\n"
         "                     reader at its own address only.\n"
         "  SWITCHES           the tool's switches, given unchanged to every run, for\n"
         "                     example /a:31 /v /kob:app.hex; no /p: (the ports come\n"
         "                     before --).\n"
         "  --tool NAME        dostrel (the default) or tarnwick; found beside\n"
         "                     readerflash first, then on the PATH.\n"
         "  --log FILE         appends one line per run to the CSV file FILE as the run\n"
         "                     ends (a header when it is new): start time, port, tool,\n"
         "                     switches, exit code, result, serial number, duration in\n"
         "                     seconds, each firmware file with its SHA-256, the\n"
         "                     transcript, and the reader's address on a bus. Several\n"
         "                     jobs may share FILE.\n"
         "  --transcripts DIR  " +
         TRANSCRIPT_HELP +
         "  --job FILE         runs the job file FILE: its tool, switches and firmware\n"
         "                     files, each checked against its pinned SHA-256 and size\n"
         "                     first; its ports unless PORTs are given. No '--'.\n"
         "  --save-job FILE    writes the command line as a job file (the firmware files\n"
         "                     hashed as they are now) instead of running it; a range\n"
         "                     is bound to the run database: the job runs on no other.\n"
         "                     With --db odbc:... the file names that server (no\n"
         "                     password): the job's records go there, --db no other.\n"
         "  --serials FIRST-LAST  with /s:*:ADDRESS among the switches: each run gets the\n"
         "                     next free serial number of the range in place of the *.\n"
         "  --db FILE          the run database (default: %LOCALAPPDATA%\\readerflash\\\n"
         "                     runs.db on Windows; $XDG_DATA_HOME/readerflash/runs.db or\n"
         "                     ~/.local/share/readerflash/runs.db on Linux): the user\n"
         "                     account's own. A job makes it; the queries never do.\n"
         "  --db odbc:CONNECTION  the run database on a server instead, through ODBC:\n"
         "                     odbc:DSN=NAME or a driver's connection string.\n"
         "  --create-database  with --db odbc:..., makes readerflash's tables on the\n"
         "                     server once (by a role that may create tables).\n"
         "  --import-history BENCH.db  with --db odbc:..., brings a bench's embedded\n"
         "                     database (runs, used and void numbers) into the server's.\n"
         "  --serials-status   per serial range: used, void (with why), reserved, next.\n"
         "  --history KEY      every run of the reader with serial number KEY, and on the\n"
         "                     port or bus reader KEY (21, COM21, COM3@31), oldest first;\n"
         "                     addresses shown in hexadecimal.\n"
         "  --export FILE      writes the database's runs to the new file FILE in the\n"
         "                     log's format and says how many; --since DATE only those\n"
         "                     that started from DATE on, local time: YYYY-MM-DD,\n"
         "                     YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS.\n"
         "  --list             lists the serial ports of this machine.\n"
         "\n"
         "Each run gets no input: a reader whose bootloader does not answer is not\n"
         "waited for with a key; its run ends with exit code 2 (\"no bootloader\") once\n"
         "the tool gives up, about 15 s after the start with dostrel and 12 s with\n"
         "tarnwick (the tool's ten-second window and its requests around it). Ctrl+C\n"
         "ends every run. A run that fails after the bootloader was entered (exit codes\n"
         "3 to 7) or that Ctrl+C stops may leave the reader in its bootloader; the\n"
         "summary names it: switch it off and on, then run the same command again. A\n"
         "rerun keeps the numbers: a reader whose last run got a number from --serials\n"
         "and did not end ok is read first with /v alone, and one that holds the number\n"
         "this database gave it on that port gets it again.\n"
         "\n"
         "Each option is given once. Exit codes: 0 every run ended with 0; 1 a run failed\n"
         "or could not be started, or --history found no run; 2 the command line was\n"
         "refused and nothing ran; 3 every run passed, but a record could not be kept\n"
         "(a run \"not recorded\" in the run database or \"not yet recorded\" on its\n"
         "server, a log row, a transcript);\n"
         "130 interrupted by Ctrl+C.\n"
         "\n"
         "Example:\n"
         "  readerflash --log bench.csv COM3 COM4 COM5 -- /a:31 /v /kob:\"KOB v2.00.hex\"\n";
}
