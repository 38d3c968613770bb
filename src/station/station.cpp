#include "station/station.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "station/cli/commands.h"
#include "station/cli/options.h"
#include "station/job/recorder.h"
#include "station/job/runner.h"
#include "station/os/interrupt.h"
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

}  // namespace

int stationMain(int argc, char** argv) {
  consoleInit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StationOptions options;
  std::string refusal;
  // A switch the tool would receive changed could flash, or log, another file than
  // the one named. Said before what readerflash makes of the switch ('/a:３1' is
  // no address to it either): the name is what the technician must change.
  std::string unreceivable;
  auto dashes = std::find(args.begin(), args.end(), "--");
  for (auto s = dashes == args.end() ? dashes : dashes + 1; s != args.end() && unreceivable.empty();
       ++s) {
    std::string instead;
    if (!toolReceivesUnchanged(*s, instead))
      unreceivable = "'" + *s + "' after '--': the tool cannot receive such a name, it would get " +
                     instead + "; rename the file or use a folder without such characters";
  }
  if (!parseStationCommandLine(args, options, refusal)) {
    if (!unreceivable.empty()) return refuse(unreceivable);
    return refuse(refusal + " (see readerflash --help)");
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
  }
  if (!unreceivable.empty()) return refuse(unreceivable);
  if (options.action == StationOptions::Action::SaveJob) return saveJobFile(options);
  JobFile jobFile;
  JobInfo job;
  job.id = newJobId();
  job.host = hostName();
  if (!options.jobPath.empty()) {
    if (!loadJobFile(options, jobFile, job, refusal)) return refuse(refusal);
    // The job file's switches reach the tool as a command line's do.
    for (const std::string& s : options.switches) {
      std::string instead;
      if (!toolReceivesUnchanged(s, instead))
        return refuse("'" + s + "' in the job file: the tool cannot receive such a name, it " +
                      "would get " + instead +
                      "; rename the file or use a folder without such characters");
    }
  }
  SerialRange range;
  if (!options.serials.empty() && !readSerialRange(options.serials, range, refusal))
    return refuse(refusal);
  if (!checkSerialSwitches(options.switches, range, refusal)) return refuse(refusal);
  std::string toolPath = findTool(options.tool, argc > 0 ? argv[0] : nullptr);
  if (toolPath.empty())
    return refuse("cannot find " + options.tool + " beside readerflash or on the PATH");
  size_t readers = 0;
  for (const PortSpec& port : options.ports) readers += std::max<size_t>(1, port.addresses.size());
  JobRecorder recorder;
  if (!recorder.prepare(options, job, range, readers, refusal)) return refuse(refusal);
  // From here Ctrl+C ends the job in order: the copies go with it.
  installInterruptHandler();
  int code =
      runJob(options, toolPath, recorder, options.jobPath.empty() ? nullptr : &jobFile, refusal);
  if (code < 0) {
    recorder.finish();  // its numbers back: nothing ran
    if (!interruptRequested()) return refuse(refusal);
    printError("readerflash: interrupted before any run started: nothing was run\n");
    return EXIT_INTERRUPTED;
  }
  return code;
}
