// The commands that write a job file or only read the run database; each prints
// its result and gives readerflash's exit code.
#pragma once

#include "station/cli/options.h"

// --save-job FILE PORT... -- SWITCHES: 0 saved, 2 refused.
int saveJobFile(const StationOptions& options);
// --serials-status, --history, --export: 0 done, 1 nothing found or not written,
// 2 the database cannot be used.
int queryDatabase(const StationOptions& options);
// --create-database --db odbc:...: 0 made (or already there), 2 refused.
int createDatabaseTables(const StationOptions& options);
// --import-history BENCH.db --db odbc:...: 0 imported (conflicts reported), 1 the
// bench's database could not be read or sent, 2 refused.
int importBenchHistory(const StationOptions& options);
