// Job files: a job prepared by an engineer that an operator can only run. Plain
// TOML (read and written with toml++), for example:
//
//   name = "KOB 2.00 for new readers"
//   description = "Line 3: fresh system area and the application"
//   tool = "dostrel"
//   switches = ["/a:31", "/s:*:49"]
//   ports = ["COM3", "COM4"]          # optional: else the ports come from the command line
//   db = "odbc:DSN=factory"           # optional: the server database the job's records go to
//
//   [serials]                         # optional: the range /s:*: takes numbers from
//   first = 20000
//   last = 20999
//   database = "3f9a...c2"            # the identity of the run database it belongs to
//
//   [[firmware]]                      # one per file; the tool gets SWITCH followed by FILE
//   switch = "/kob:"
//   file = "KOB v2.00.hex"            # relative to the job file's folder
//   sha256 = "9f2c...e1"
//   size = 48213
//
// name and at least one switch or firmware file are required; an unknown key, a
// value of the wrong type, a firmware switch among the switches or two files of one
// kind are refused, so that a typo never changes what runs. db names a server only
// ("odbc:" and a connection string without a password: a job file is read by
// everyone who runs it, and copied from bench to bench); a bench's embedded
// database is its own and is given with --db or taken from its default place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/record/serial_ledger.h"

struct PinnedFile {
  std::string switchText;  // "/os:", "/kob:", "/zel:" or "/frm:", as written
  std::string file;        // as written in the job file
  std::string sha256;      // lower-case hex
  uint64_t size = 0;
  std::string resolved;  // file, relative ones taken from the job file's folder
};

struct JobFile {
  std::string name;
  std::string description;
  std::string tool = "dostrel";
  std::vector<std::string> switches;  // the tool's switches other than the firmware files
  std::vector<std::string> ports;     // as readerflash takes them; empty when not fixed
  std::string db;  // "odbc:..." the job's records go to; "" for the bench's own database
  bool hasSerials = false;
  SerialRange serials;
  // The identity of the run database whose ledger keeps the range (32 lower-case
  // hex digits); "" in a job file saved before ranges were bound.
  std::string serialsDatabase;
  std::vector<PinnedFile> firmware;
  std::string sha256;  // of the bytes read (readJobFile, parseJobFile); "" for one made here

  // What each run gets after "--": the switches, then each firmware switch with its
  // resolved path.
  std::vector<std::string> toolSwitches() const;
};

// A job file is a few hundred bytes; more than this is not one.
constexpr size_t JOB_FILE_LIMIT = size_t{1} << 20;
// What one field may hold, in bytes of UTF-8: the name is shown on the board and
// kept with every run, the description beside it; every other text (a switch, a
// port, a firmware file's path) at most a long path. A list holds at most
// JOB_LIST_LIMIT entries.
constexpr size_t JOB_NAME_LIMIT = 100;
constexpr size_t JOB_DESCRIPTION_LIMIT = 1000;
constexpr size_t JOB_TEXT_LIMIT = 4096;
constexpr size_t JOB_LIST_LIMIT = 64;
// Reads the job file at path once and parses what was read (parseJobFile); false
// with a one-line error that says why it cannot be read (no such file, not a
// regular file, larger than JOB_FILE_LIMIT, ...).
bool readJobFile(const std::string& path, JobFile& job, std::string& error);

// Parses and checks content, the bytes of the job file at path (named in errors;
// relative firmware paths are taken from its folder); job.sha256 is the hash of
// content. False with a one-line error, job unchanged.
bool parseJobFile(const std::string& path, const std::string& content, JobFile& job,
                  std::string& error);

// What was read of a pinned file: its size and SHA-256, or why it could not be read.
struct PinCheck {
  bool read = false;
  uint64_t size = 0;
  std::string sha256;
  std::string why;  // when !read
};

// The bytes read of a pinned file have its pinned size and SHA-256; false with a
// refusal naming the file, the expected and the found values (or why it could not
// be read).
bool checkPin(const PinnedFile& pin, const PinCheck& found, std::string& refusal);

// A job for the job file at jobPath from a command line's tool, ports, switches and
// serial range (bound to no database: the caller sets db and serialsDatabase): each
// firmware switch becomes a [[firmware]] entry, hashed as the
// file is now, its path relative to the job file's folder when the file lies there
// or below. The name is the job file's name without its extension.
bool jobFromCommandLine(const std::string& jobPath, const std::string& tool,
                        const std::vector<std::string>& ports,
                        const std::vector<std::string>& switches, const SerialRange* serials,
                        JobFile& job, std::string& error);

// The job as TOML text.
std::string jobFileText(const JobFile& job);
