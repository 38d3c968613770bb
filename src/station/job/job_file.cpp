/*
 * Turns the text of a job file into a JobFile and back, and pins firmware by SHA-256 and size.
 * readJobFile() loads the bytes for parseJobFile(), which parses the TOML, refuses unknown keys
 * and lets one reader per part fill a local JobFile; the caller's job is assigned after the last
 * check. A reader that fails sets error and stops the ones after it. jobFromCommandLine() builds
 * the same structure from switches, and jobFileText() writes it out in the form the parser takes.
 * checkPin() compares a pin with what was later found on disk.
 */
#include "station/job/job_file.h"

#include <toml++/toml.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>

#include "station/os/file_hash.h"
#include "station/os/firmware_files.h"
#include "station/os/open_file.h"
#include "station/record/connection_string.h"
#include "station/tool/tool_switches.h"

namespace fs = std::filesystem;

namespace {

// The firmware switch arg begins with, as the tool reads it: its slot and the
// switch text's length; false when it is none.
bool firmwareSwitchOf(const std::string& arg, int& slot, size_t& length) {
  FirmwareSlot kind;
  if (!firmwareSwitch(arg, kind, length)) return false;
  // Reached for a firmware switch only, so a caller must not use slot after false. The plain int
  // is what the sets of taken slots hold.
  slot = kind;
  return true;
}

// 32 bytes as two digits each make 64. Upper case is refused because checkPin() compares the
// hashes as text, where "AB" and "ab" differ.
bool isSha256(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A run database's identity as randomHex(16) makes it.
bool isDatabaseIdentity(const std::string& text) {
  // 16 bytes as two digits each make 32.
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// True means a fault was found, the reverse of the readers below, so that calls can be chained
// with ||. The search ends at the first unknown key, and where is put after it in the message.
bool unknownKeys(const toml::table& table, const std::set<std::string>& known,
                 const std::string& where, std::string& error) {
  for (const auto& entry : table) {
    std::string key(entry.first.str());
    if (known.count(key) == 0) {
      error = "unknown key '" + key + "'" + where;
      return true;
    }
  }
  return false;
}

// A text longer than its field may hold, named by its key and its length.
bool tooLong(const std::string& value, const std::string& key, size_t limit, std::string& error) {
  // A text of exactly limit bytes passes. Bytes are counted, not characters, so a letter outside
  // ASCII takes more than one in UTF-8.
  if (value.size() <= limit) return false;
  error = "'" + key + "' is " + std::to_string(value.size()) + " bytes long, more than the " +
          std::to_string(limit) + " it may hold";
  return true;
}

// A missing key is no fault and leaves out as it was. On failure out may already hold the entries
// before the bad one, so the caller must discard it.
bool stringArray(const toml::table& table, const char* key, std::vector<std::string>& out,
                 std::string& error) {
  const toml::node* node = table.get(key);
  if (!node) return true;
  const toml::array* array = node->as_array();
  if (!array) {
    error = std::string("'") + key + "' must be a list of texts";
    return false;
  }
  // Checked before the first entry is copied, so an overlong list costs no copying.
  if (array->size() > JOB_LIST_LIMIT) {
    error = std::string("'") + key + "' holds " + std::to_string(array->size()) +
            " entries, more than the " + std::to_string(JOB_LIST_LIMIT) + " it may hold";
    return false;
  }
  for (const toml::node& item : *array) {
    const auto* text = item.as_string();
    if (!text) {
      error = std::string("'") + key + "' must be a list of texts";
      return false;
    }
    if (tooLong(text->get(), std::string("an entry of '") + key + "'", JOB_TEXT_LIMIT, error))
      return false;
    out.push_back(text->get());
  }
  return true;
}

// An optional key that is missing returns true and leaves out untouched, so a default set before
// the call stays. An empty text counts as present, even for a required key; a caller that needs
// content has to test for it.
bool text(const toml::table& table, const char* key, bool required, std::string& out,
          const std::string& where, std::string& error, size_t limit = JOB_TEXT_LIMIT) {
  const toml::node* node = table.get(key);
  if (!node) {
    if (required) error = std::string("'") + key + "' is missing" + where;
    return !required;
  }
  const auto* value = node->as_string();
  if (!value) {
    error = std::string("'") + key + "' must be a text" + where;
    return false;
  }
  if (tooLong(value->get(), key, limit, error)) {
    // tooLong() knows the key but not the place, so the place is added here.
    error += where;
    return false;
  }
  out = value->get();
  return true;
}

// A missing key and one of another type get the same message. TOML keeps integers and floats
// apart, so 5.0 is refused although its value is whole.
bool integer(const toml::table& table, const char* key, int64_t& out, const std::string& where,
             std::string& error) {
  const toml::node* node = table.get(key);
  const auto* value = node ? node->as_integer() : nullptr;
  if (!value) {
    error = std::string("'") + key + "' must be a whole number" + where;
    return false;
  }
  out = value->get();
  return true;
}

// The TOML library does the quoting, so that quotes and backslashes in the value, as in a Windows
// path, read back as the same text.
std::string quoted(const std::string& value) {
  std::ostringstream out;
  out << toml::value<std::string>(value);
  return out.str();
}

std::string pathText(const fs::path& path) {
  return path.u8string();
}

// db: a server database, named without a password.
bool readJobDatabase(const toml::table& root, const std::string& in_, JobFile& j,
                     std::string& error) {
  if (!text(root, "db", false, j.db, in_, error)) return false;
  // Tells a missing key from an empty one: without "db" the job is fine, while db = "" goes on and
  // is refused below.
  if (!root.get("db")) return true;
  // "odbc:" is 5 characters long. Text with another start becomes an empty connection, so one test
  // below refuses both a wrong prefix and nothing after the right one.
  const std::string connection = j.db.compare(0, 5, "odbc:") == 0 ? j.db.substr(5) : "";
  // npos means that nothing but blanks and semicolons is left: "odbc: ;" is refused,
  // "odbc:DSN=BENCH" passes.
  if (connection.find_first_not_of(" \t;") == std::string::npos) {
    error =
        "'db' must name a server database (odbc:DSN=NAME, or odbc: and a connection "
        "string)" +
        in_ + ": a bench's own database file is given with --db";
    return false;
  }
  // The message shows the connection by way of showConnectionString() and not as written, since
  // what was found in it is a password.
  if (!connectionSecrets(connection).empty()) {
    error = "'db' holds a password (odbc:" + showConnectionString(connection) + ")" + in_ +
            ": a job file is read by everyone who runs it; keep the password in the DSN or "
            "in the driver's password file (pgpass) and leave it out here";
    return false;
  }
  return true;
}

// The job file's own keys: name, description, tool, db, switches and ports.
bool readJobKeys(const toml::table& root, const std::string& in_, JobFile& j, std::string& error) {
  // The checks run from left to right and the first failure is the one reported.
  if (!text(root, "name", true, j.name, in_, error, JOB_NAME_LIMIT) ||
      !text(root, "description", false, j.description, in_, error, JOB_DESCRIPTION_LIMIT) ||
      !text(root, "tool", false, j.tool, in_, error))
    return false;
  // text() lets a missing tool pass, so this test also judges the value j.tool had before; without
  // the key that value must be one of the two names.
  if (j.tool != "dostrel" && j.tool != "tarnwick") {
    error = "the tool must be dostrel or tarnwick, not '" + j.tool + "'" + in_;
    return false;
  }
  if (!readJobDatabase(root, in_, j, error)) return false;
  if (!stringArray(root, "switches", j.switches, error) ||
      !stringArray(root, "ports", j.ports, error)) {
    error += in_;
    return false;
  }
  // A firmware file named here would carry no hash or size and escape the pin check, so it is sent
  // to a [[firmware]] entry.
  for (const std::string& s : j.switches) {
    int slot = 0;
    size_t length = 0;
    if (firmwareSwitchOf(s, slot, length)) {
      error =
          "the switch '" + s + "' names a firmware file: it belongs in a [[firmware]] entry" + in_;
      return false;
    }
  }
  return true;
}

// [serials]: first and last of the range the job hands numbers out of.
bool readJobSerials(const toml::table& root, const std::string& in_, JobFile& j,
                    std::string& error) {
  if (const toml::node* node = root.get("serials")) {
    const toml::table* serials = node->as_table();
    const std::string where = " in [serials]" + in_;
    if (!serials) {
      error = "'serials' must be a table with first and last" + in_;
      return false;
    }
    // The place is passed down as where, so a fault names the table as well as the job file.
    // "database" may be left out; first and last may not.
    if (unknownKeys(*serials, {"first", "last", "database"}, where, error) ||
        !integer(*serials, "first", j.serials.first, where, error) ||
        !integer(*serials, "last", j.serials.last, where, error) ||
        !text(*serials, "database", false, j.serialsDatabase, where, error))
      return false;
    if (!j.serialsDatabase.empty() && !isDatabaseIdentity(j.serialsDatabase)) {
      error = "'database' must be 32 lower-case hex digits" + where;
      return false;
    }
    // The two numbers go through readSerialRange() as text, so a range in a job file meets the
    // rules that function sets.
    if (!readSerialRange(j.serials.text(), j.serials, error)) {
      error += in_;
      return false;
    }
    // Set last, after the range has passed.
    j.hasSerials = true;
  }
  return true;
}

// One [[firmware]] entry: its switch (a kind not taken yet), file, pin and size,
// the file resolved against the job file's folder.
bool readPinnedFile(const toml::table& entry, const fs::path& folder, const std::string& in_,
                    std::set<int>& slots, PinnedFile& f, std::string& error) {
  // Passed to the checks that concern one entry, so the user sees in which part of the job file
  // the fault lies.
  const std::string where = " in a [[firmware]] entry" + in_;
  int64_t size = 0;
  if (unknownKeys(entry, {"switch", "file", "sha256", "size"}, where, error) ||
      !text(entry, "switch", true, f.switchText, where, error) ||
      !text(entry, "file", true, f.file, where, error) ||
      !text(entry, "sha256", true, f.sha256, where, error) ||
      !integer(entry, "size", size, where, error))
    return false;
  int slot = 0;
  size_t length = 0;
  // The switch must be the whole text: "/kob:" has size 5 and length 5 and passes, while
  // "/kob:app.hex" has size 12 and is refused, since the path belongs in 'file'.
  if (!firmwareSwitchOf(f.switchText, slot, length) || f.switchText.size() != length) {
    error = "'" + f.switchText + "' is no firmware switch (/os:, /kob:, /zel:, /frm:)" + where;
    return false;
  }
  // insert() reports false for a slot already taken. Slots are compared and not spellings, so two
  // ways of writing one switch still collide.
  if (!slots.insert(slot).second) {
    error = "two firmware files of one kind (" + f.switchText + ")" + in_;
    return false;
  }
  if (f.file.empty()) {
    error = "'file' is empty" + where;
    return false;
  }
  if (!isSha256(f.sha256)) {
    error = "'sha256' must be 64 lower-case hex digits" + where;
    return false;
  }
  // Must come before the cast: -1 would turn into 18446744073709551615.
  if (size < 0) {
    error = "'size' must not be negative" + where;
    return false;
  }
  f.size = static_cast<uint64_t>(size);
  fs::path file = fs::u8path(f.file);
  // A path with a root directory but no drive, such as "\fw\app.hex" on Windows, is not absolute
  // there, yet must not be joined to the folder. The folder is empty when the job file was given
  // by its bare name. For the job "jobs/a.toml", "fw/app.hex" becomes "app.hex" in "jobs/fw".
  f.resolved = file.is_absolute() || file.has_root_directory() || folder.empty()
                   ? f.file
                   : pathText(folder / file);
  return true;
}

// The [[firmware]] entries.
bool readJobFirmware(const toml::table& root, const fs::path& folder, const std::string& in_,
                     JobFile& j, std::string& error) {
  if (const toml::node* node = root.get("firmware")) {
    const toml::array* files = node->as_array();
    if (!files) {
      error = "'firmware' must be a list of [[firmware]] entries" + in_;
      return false;
    }
    if (files->size() > JOB_LIST_LIMIT) {
      error = "more [[firmware]] entries than a job can use" + in_;
      return false;
    }
    // Shared by the entries of this one job file, which is how a second file of the same kind is
    // noticed.
    std::set<int> slots;
    for (const toml::node& item : *files) {
      const toml::table* entry = item.as_table();
      if (!entry) {
        error = "'firmware' must be a list of [[firmware]] entries" + in_;
        return false;
      }
      PinnedFile f;
      if (!readPinnedFile(*entry, folder, in_, slots, f, error)) return false;
      j.firmware.push_back(f);
    }
  }
  return true;
}

// Whether the parser stopped in a quoted text at its line's end or the file's: a
// quote left open (the parser's own words speak of control characters).
bool unclosedQuote(const std::string& content, const toml::parse_error& e) {
  // The test rests on the parser's own wording. Should that change, the result is false and the
  // user gets the parser's description instead.
  const std::string what(e.description());
  if (what.find("parsing string") == std::string::npos &&
      what.find("parsing literal string") == std::string::npos)
    return false;
  if (what.find("end-of-file") != std::string::npos) return true;
  // The character the parser stopped at, from its line and column (1-based).
  size_t at = 0;
  for (auto line = e.source().begin.line; line > 1 && at != std::string::npos; --line) {
    at = content.find('\n', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return true;
  at += e.source().begin.column > 0 ? e.source().begin.column - 1 : 0;
  // Stopping at a line break means the quote was still open there. For the line name = "ab an
  // error at column 11 gives index 10, the line break. Another character at that place is a fault
  // of its own, and the parser's description fits it.
  return at >= content.size() || content[at] == '\n' || content[at] == '\r';
}

}  // namespace

// On failure job keeps what it held, because the parts are gathered in a local JobFile first.
bool parseJobFile(const std::string& path, const std::string& content, JobFile& job,
                  std::string& error) {
  toml::table root;
  try {
    // path serves as the name of the source here; the text parsed is content, and the file is not
    // opened.
    root = toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    const auto line = e.source().begin.line;
    error = "the job file '" + path + "', line " + std::to_string(line) + ": " +
            (unclosedQuote(content, e) ? std::string("a quoted text is not closed: its closing "
                                                     "quote is missing")
                                       : std::string(e.description()));
    return false;
  }
  const std::string in_ = " in the job file '" + path + "'";
  if (unknownKeys(root,
                  {"name", "description", "tool", "db", "switches", "ports", "serials", "firmware"},
                  in_, error))
    return false;
  JobFile j;
  const fs::path folder = fs::u8path(path).parent_path();
  if (!readJobKeys(root, in_, j, error) || !readJobSerials(root, in_, j, error) ||
      !readJobFirmware(root, folder, in_, j, error))
    return false;
  // Either one is enough: switches without firmware, or firmware without further switches, make a
  // job.
  if (j.switches.empty() && j.firmware.empty()) {
    error = "the job file '" + path + "' gives the tool nothing to do (no switches, no firmware)";
    return false;
  }
  // The hash of the very bytes parsed: a file replaced meanwhile cannot slip in.
  std::string hashError;
  if (!bytesSha256(reinterpret_cast<const uint8_t*>(content.data()), content.size(), j.sha256,
                   hashError)) {
    error = "cannot read the job file '" + path + "': " + hashError;
    return false;
  }
  job = j;
  return true;
}

bool readJobFile(const std::string& path, JobFile& job, std::string& error) {
  // A regular file only, read without blocking (a pipe or device is refused), and
  // never more than a job file can be.
  std::vector<uint8_t> bytes;
  std::string why;
  if (!readFirmwareFile(path, JOB_FILE_LIMIT, bytes, why, "a job file")) {
    error = "cannot read the job file '" + path + "': " + why;
    return false;
  }
  // Built from the full range of bytes, so a zero byte does not cut the text short and the hash
  // covers the whole file.
  return parseJobFile(path, std::string(bytes.begin(), bytes.end()), job, error);
}

std::vector<std::string> JobFile::toolSwitches() const {
  std::vector<std::string> all = switches;
  // Uses resolved and not file, which is relative to the job file's folder and would be looked for
  // in the current one. The plain switches come first, then the firmware in the order of its
  // entries.
  for (const PinnedFile& f : firmware) all.push_back(f.switchText + f.resolved);
  return all;
}

bool checkPin(const PinnedFile& pin, const PinCheck& found, std::string& refusal) {
  // Comes first, because the size and hash of a file that was not read say nothing about it.
  if (!found.read) {
    refusal = "the firmware file '" + pin.resolved + "' cannot be read (" + found.why +
              "); the job pins SHA-256 " + pin.sha256;
    return false;
  }
  if (found.size != pin.size || found.sha256 != pin.sha256) {
    refusal = "the firmware file '" + pin.resolved + "' is not the one the job pins: expected " +
              "SHA-256 " + pin.sha256 + " (" + std::to_string(pin.size) + " bytes), found " +
              found.sha256 + " (" + std::to_string(found.size) + " bytes)";
    return false;
  }
  return true;
}

bool jobFromCommandLine(const std::string& jobPath, const std::string& tool,
                        const std::vector<std::string>& ports,
                        const std::vector<std::string>& switches, const SerialRange* serials,
                        JobFile& job, std::string& error) {
  JobFile j;
  // The name is the file name without its last extension: "jobs/line4.toml" gives "line4".
  j.name = fs::u8path(jobPath).stem().u8string();
  j.tool = tool;
  j.ports = ports;
  if (serials) {
    j.hasSerials = true;
    j.serials = *serials;
  }
  std::error_code ec;
  // Made absolute and normal in the same way as the firmware paths below, because
  // lexically_relative() compares the two part by part as text and does not look at the disk.
  const fs::path folder = fs::absolute(fs::u8path(jobPath), ec).parent_path().lexically_normal();
  std::set<int> slots;
  for (const std::string& s : switches) {
    int slot = 0;
    size_t length = 0;
    if (!firmwareSwitchOf(s, slot, length)) {
      j.switches.push_back(s);
      continue;
    }
    if (!slots.insert(slot).second) {
      error = "two firmware files of one kind among the switches ('" + s + "')";
      return false;
    }
    PinnedFile f;
    f.switchText = s.substr(0, length);
    // Reading the single switch with readToolSwitches() gives the path as the tool's own rules see
    // it.
    f.resolved = readToolSwitches({s}).firmware[slot];
    std::string hashError;
    f.size = fs::file_size(fs::u8path(f.resolved), ec);
    // ec has to be tested here, before the next call reuses it. The order also spares hashing a
    // file whose path is empty or whose size could not be read.
    if (f.resolved.empty() || ec || !fileSha256(f.resolved, f.sha256, hashError)) {
      error = "cannot read the firmware file '" + f.resolved + "' to pin it";
      return false;
    }
    // Relative to the job file's folder (with "../" for a file beside it), so that
    // the folders can be copied to another bench together; absolute only where no
    // relative path leads there (another drive).
    fs::path absolute = fs::absolute(fs::u8path(f.resolved), ec).lexically_normal();
    // For a job in /b/jobs and a file /b/fw/app.hex this gives "../fw/app.hex".
    fs::path relative = absolute.lexically_relative(folder);
    // Forward slashes in the relative form let the same job file be read on Windows and elsewhere.
    f.file = relative.empty() ? absolute.u8string() : relative.generic_u8string();
    j.firmware.push_back(f);
  }
  job = j;
  return true;
}

std::string jobFileText(const JobFile& job) {
  auto list = [](const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + quoted(items[i]);
    return text + "]";
  };
  std::string text =
      "# A readerflash job: run it with readerflash --job <this file> [PORT...].\n"
      "# Each firmware file is pinned by its SHA-256 and size; paths are relative to\n"
      "# this file's folder.\n";
  // The top-level keys must be written before the first [serials] or [[firmware]] header, since
  // TOML gives a key after a header to that table.
  text += "name = " + quoted(job.name) + "\n";
  text += "description = " + quoted(job.description) + "\n";
  text += "tool = " + quoted(job.tool) + "\n";
  text += "switches = " + list(job.switches) + "\n";
  if (!job.ports.empty()) text += "ports = " + list(job.ports) + "\n";
  if (!job.db.empty())
    text +=
        "# The server database the job's records go to: --db may name no other.\n"
        "db = " +
        quoted(job.db) + "\n";
  if (job.hasSerials) {
    text += "\n[serials]\nfirst = " + std::to_string(job.serials.first) +
            "\nlast = " + std::to_string(job.serials.last) + "\n";
    if (!job.serialsDatabase.empty())
      text +=
          "# The run database whose ledger keeps this range: the job runs on that one only.\n"
          "database = " +
          quoted(job.serialsDatabase) + "\n";
  }
  // The resolved path is not written: it depends on where the job file lies and is worked out
  // again on reading. The size goes without quotes, because integer() refuses a text.
  for (const PinnedFile& f : job.firmware)
    text += "\n[[firmware]]\nswitch = " + quoted(f.switchText) + "\nfile = " + quoted(f.file) +
            "\nsha256 = " + quoted(f.sha256) + "\nsize = " + std::to_string(f.size) + "\n";
  return text;
}
