// The run database on a server through ODBC (PostgreSQL, tested with its psqlODBC
// driver): the tables of the embedded database and its schema version, kept in
// readerflash_schema. A live job is known by a session-level advisory lock its own
// connection holds (the server drops it when the connection ends, however the
// bench died), so the next start on any bench settles a dead job's numbers.
// Numbers are reserved with the serials table locked against other writers, so
// two benches never get one number.
#pragma once

#include <memory>
#include <string>

#include "station/record/store.h"

// How long a connection attempt may take before the server counts as unreachable.
constexpr int SERVER_LOGIN_SECONDS = 10;

// Connects and checks the tables (ours, in this version); null with a one-line
// refusal naming the server without its secrets. Nothing is created.
std::unique_ptr<RecordStore> openServerStore(const std::string& connectionString,
                                             std::string& refusal);
// Creates the tables in one transaction (see createServerDatabase in store.h).
bool createServerTables(const std::string& connectionString, std::string& message);
// The advisory lock key of a job: its id hashed (FNV-1a, 64 bits).
int64_t jobAdvisoryKey(const std::string& jobId);
