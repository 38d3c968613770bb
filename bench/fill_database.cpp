// Fills a readerflash run database with made-up runs, for timing its queries at
// different sizes:
//
//   fill_database DATABASE RUNS
//
// DATABASE must already be a readerflash database (run one job or query on it
// first). Adds one ended job and RUNS runs spread over 40 ports (every fourth one a
// bus reader at address 31), each writing the next number of the serial range
// 100000-999999, which is entered as used in the ledger; every tenth number is
// void instead. Whatever the size, three runs of serial 5555555 on COM99@31 are
// there too, so that one reader's or one port's history is the same rows at any
// size.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "fill_database: %s\n", message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return false;
}

const char* const RUN =
    "INSERT INTO runs (job_id, start_time, port, tool, switches, end_kind, code, result, "
    "message, serial_number, seconds, os_file, os_sha256, app_file, app_sha256, full_file, "
    "full_sha256, host, job_name, job_sha256, transcript, before_serial, "
    "before_reader_address, before_host_address, before_os_erases, before_app_erases, "
    "written_by, written_serial, written_address, os_erases, app_erases, ledger_serial, "
    "address) VALUES ('filled', printf('2026-01-01T08:%02d:%02d+01:00', ?1 / 60 % 60, ?1 % "
    "60), ?2, 'dostrel', printf('/a:31 /s:%d:49 /kob:app.hex', ?3), 'exited', 0, 'ok', '', "
    "?3, 12.5, '', '', 'app.hex', "
    "'6b86b273ff34fce19d6b804eff5a3f5747ada4eaa22f1d49c01e52ddb7875b4b', '', '', 'bench', "
    "'filled', '', '', CASE WHEN ?1 % 2 = 0 THEN ?3 - 1 END, CASE WHEN ?1 % 2 = 0 THEN 49 "
    "END, CASE WHEN ?1 % 2 = 0 THEN 254 END, CASE WHEN ?1 % 2 = 0 THEN 1 END, CASE WHEN ?1 % "
    "2 = 0 THEN 1 END, '/s:', ?3, 49, 0, 1, ?4, ?5)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fill_database DATABASE RUNS\n");
    return 2;
  }
  long runs = std::strtol(argv[2], nullptr, 10);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "fill_database: cannot open %s\n", argv[1]);
    return 1;
  }
  if (!exec(db, "BEGIN IMMEDIATE") ||
      !exec(db,
            "INSERT INTO jobs (id, started, host, name, job_sha256, ended) VALUES ('filled', "
            "'2026-01-01T08:00:00+01:00', 'bench', 'filled', '', 1); "
            "INSERT OR IGNORE INTO serial_ranges (first, last) VALUES (100000, 999999)"))
    return 1;
  sqlite3_stmt* run = nullptr;
  sqlite3_stmt* serial = nullptr;
  sqlite3_prepare_v2(db, RUN, -1, &run, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO serials (number, state, job_id, port, reason, changed) VALUES "
                     "(?1, CASE WHEN ?1 % 10 = 0 THEN 'void' ELSE 'used' END, 'filled', ?2, "
                     "CASE WHEN ?1 % 10 = 0 THEN 'system area write failed (exit 3)' ELSE '' "
                     "END, '2026-01-01T07:00:00Z')",
                     -1, &serial, nullptr);
  if (!run || !serial) {
    std::fprintf(stderr, "fill_database: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  for (long i = 0; i < runs + 3; ++i) {
    bool marker = i >= runs;  // the three runs every size has
    std::string port = marker ? "COM99" : "COM" + std::to_string(1 + i % 40);
    std::string address = marker || i % 4 == 0 ? "31" : "";
    long long number = marker ? 5555555 : 100000 + i;
    sqlite3_bind_int64(run, 1, i);
    sqlite3_bind_text(run, 2, port.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(run, 3, number);
    if (marker)
      sqlite3_bind_null(run, 4);
    else
      sqlite3_bind_int64(run, 4, number);
    sqlite3_bind_text(run, 5, address.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(run) != SQLITE_DONE) {
      std::fprintf(stderr, "fill_database: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(run);
    if (marker) continue;
    sqlite3_bind_int64(serial, 1, number);
    sqlite3_bind_text(serial, 2, port.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(serial) != SQLITE_DONE) {
      std::fprintf(stderr, "fill_database: %s\n", sqlite3_errmsg(db));
      return 1;
    }
    sqlite3_reset(serial);
  }
  sqlite3_finalize(run);
  sqlite3_finalize(serial);
  if (!exec(db, "COMMIT")) return 1;
  sqlite3_close(db);
  return 0;
}
