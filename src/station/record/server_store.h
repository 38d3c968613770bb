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
// How long a link that has gone silent (a cable pulled, a switch off) is waited on
// before the connection counts as lost, on both sides of it: data not acknowledged
// for SERVER_LINK_SECONDS, or an idle link whose keepalive probes (the first after
// SERVER_KEEPALIVE_IDLE_SECONDS, then one every SERVER_KEEPALIVE_INTERVAL_SECONDS)
// go unanswered SERVER_KEEPALIVE_PROBES times. The server drops a gone bench's
// session, its job's lock and an open transaction's locks, in the same time.
constexpr int SERVER_LINK_SECONDS = 10;
constexpr int SERVER_KEEPALIVE_IDLE_SECONDS = 5;
constexpr int SERVER_KEEPALIVE_INTERVAL_SECONDS = 2;
constexpr int SERVER_KEEPALIVE_PROBES = 3;
// After a failed attempt to connect again mid-job that took its time (a link gone
// silent: up to the login limit), how long the rows go straight to the spool
// before the next attempt (the job's end makes one more in any case). An attempt
// refused at once (the server stopped) costs nothing: it is made at each row.
constexpr int SERVER_RETRY_SECONDS = 30;
constexpr int SERVER_SLOW_ATTEMPT_MS = 1000;

// The connection string as readerflash connects with it: the options above, and
// statements sent with their values in one message, each added only when the
// string does not set it already.
std::string serverConnectionString(const std::string& connectionString);

// Connects and checks the tables (ours, in this version); null with a one-line
// refusal naming the server without its secrets. Nothing is created.
std::unique_ptr<RecordStore> openServerStore(const std::string& connectionString,
                                             std::string& refusal);
// Creates the tables in one transaction (see createServerDatabase in store.h).
bool createServerTables(const std::string& connectionString, std::string& message);
// The advisory lock key of a job: its id hashed (FNV-1a, 64 bits).
int64_t jobAdvisoryKey(const std::string& jobId);
