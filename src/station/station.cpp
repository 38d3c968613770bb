#include "station/station.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "station/cli/commands.h"
#include "station/cli/options.h"
#include "station/job/runner.h"
#include "station/os/terminal.h"
#include "station/os/tool_program.h"
#include "station/ports/port_list.h"

namespace {

// Unbuffered, each text written in one piece (os/terminal.h: how a console gets it).
void print(const std::string& text) {
  if (!text.empty()) printOut(text);
}

int refuse(const std::string& message) {
  printError("readerflash: " + message + "\n");
  return EXIT_REFUSED;
}

// A switch the tool would receive changed could flash, or log, another file than
// the one named. Said before what readerflash makes of the switch ('/a:３1' is no
// address to it either): the name is what the technician must change. "" when
// every switch after "--" reaches the tool unchanged.
std::string unreceivableSwitch(const std::vector<std::string>& args) {
  auto dashes = std::find(args.begin(), args.end(), "--");
  for (auto s = dashes == args.end() ? dashes : dashes + 1; s != args.end(); ++s) {
    std::string instead;
    if (!toolReceivesUnchanged(*s, instead))
      return "'" + *s + "' after '--': the tool cannot receive such a name, it would get " +
             instead + "; rename the file or use a folder without such characters";
  }
  return "";
}

}  // namespace

int stationMain(int argc, char** argv) {
  consoleInit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StationOptions options;
  std::string refusal;
  const std::string unreceivable = unreceivableSwitch(args);
  if (!parseStationCommandLine(args, options, refusal)) {
    if (!unreceivable.empty()) return refuse(unreceivable);
    // A refusal that points at its part of the help already says where to look.
    const bool pointsAtHelp = refusal.find("readerflash --help") != std::string::npos;
    return refuse(refusal + (pointsAtHelp ? "" : " (see readerflash --help)"));
  }
  switch (options.action) {
    case StationOptions::Action::Help:
      print("readerflash " READERFLASH_VERSION
            ": flashes several readers at once, one run of the tool per port.\n\n" +
            stationUsage());
      return EXIT_ALL_OK;
    case StationOptions::Action::Version:
      print("readerflash " READERFLASH_VERSION "\n");
      return EXIT_ALL_OK;
    case StationOptions::Action::List:
      print(portListText());
      return EXIT_ALL_OK;
    case StationOptions::Action::SaveJob:
    case StationOptions::Action::Run:
      break;
    case StationOptions::Action::SerialsStatus:
    case StationOptions::Action::History:
    case StationOptions::Action::Export:
      return queryDatabase(options);
    case StationOptions::Action::CreateDatabase:
      return createDatabaseTables(options);
    case StationOptions::Action::ImportHistory:
      return importBenchHistory(options);
  }
  if (!unreceivable.empty()) return refuse(unreceivable);
  if (options.action == StationOptions::Action::SaveJob) return saveJobFile(options);
  return runJobFromCommandLine(options, argc > 0 ? argv[0] : nullptr);
}
