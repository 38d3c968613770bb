// What readerflash was asked to do, as its command line (cli/options.h) read it:
// the value a job is planned from.
#pragma once

#include <string>
#include <vector>

#include "station/ports/port_spec.h"

struct StationOptions {
  enum class Action {
    Run,
    List,
    Help,
    Version,
    SaveJob,
    SerialsStatus,
    History,
    Export,
    CreateDatabase,
    ImportHistory
  };
  Action action = Action::Run;
  std::string tool = "dostrel";
  std::string logPath;          // "" when no log is kept
  std::string transcriptsDir;   // "" when no transcripts are kept
  std::vector<PortSpec> ports;  // in the order given
  std::vector<std::string> switches;
  std::string jobPath;      // --job: the job file to run ("" none)
  std::string saveJobPath;  // --save-job (Action::SaveJob)
  std::string serials;      // --serials FIRST-LAST as given ("" none)
  std::string dbPath;       // --db ("" the default place)
  std::string historyKey;   // --history
  std::string exportPath;   // --export
  std::string importPath;   // --import-history (a bench's embedded database)
  std::string since;        // --since, with --export
};
