// What a run was and how it ended: the one value each run of a job ends as. The
// job log's CSV row, the run database's row, the board's line and the summary's
// row are all made from it. Plain data, no behaviour.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// The three kinds of firmware file, in the order the tool programs them.
enum FirmwareSlot { OS_FILE = 0, APPLICATION_FILE = 1, FULL_IMAGE_FILE = 2 };
constexpr int FIRMWARE_SLOTS = 3;

// A firmware file named in the switches and its SHA-256 in lower-case hex ("" when
// it could not be read).
struct FirmwareHash {
  std::string path;
  std::string sha256;
};

// The job file a run came from: its name and SHA-256 ("" for a command line's job).
struct JobStamp {
  std::string name;
  std::string sha256;
};

// How one run ended, as the summary and the log report it.
struct RunRecord {
  enum class End { Exited, Signalled, NotStarted, Interrupted };
  std::string port;       // PortSpec::name
  std::string address;    // the reader's address on the port's bus ("31"), "" when none given
  std::string startTime;  // ISO 8601, local time with offset
  double seconds = 0;
  End end = End::Exited;
  int code = 0;              // Exited: the exit code; Signalled: the signal number
  std::string serialNumber;  // from the verify report, else the number the run wrote; ""
  std::string message;       // the tool's error message; NotStarted: why
  // The tool was started for the reader and may have left it in its bootloader: the
  // run's own tool, or (NotStarted) a read back before it that failed there.
  bool toolRan = false;
  // The flashing as timed from the tool's progress, and the line's floor for the
  // same records (line_floor.h); both 0 when nothing was flashed.
  double flashSeconds = 0;
  double floorSeconds = 0;
  // Its row could not be written to the run database: shown ", not recorded".
  bool notRecorded = false;
  // Its row waits in the bench's spool for a server that did not answer, to be
  // sent once: shown ", not yet recorded" until then. Only the board and the
  // summary see it: the rows themselves carry the result as the server gets it.
  bool notYetRecorded = false;
};

// What the tool printed about the reader: its verify report (-1 and "" until its
// line came), whether the system area was written, and the erases it counted.
struct ReaderReport {
  std::string serialNumber;
  int readerAddress = -1;
  int hostAddress = -1;
  int osEraseCounter = -1;
  int appEraseCounter = -1;
  bool systemAreaWritten = false;
  int osErases = 0;
  int appErases = 0;
};

// What the run's /s:SERIAL:ADDRESS asked to write (the last /s: of its switches, as
// the tool reads it); given is false without one.
struct SystemAreaSwitch {
  bool given = false;
  int64_t serial = 0;
  int address = 0;
};

// Everything kept of one run.
struct RunRow {
  RunRecord record;
  std::string tool;
  std::string switches;  // as one text (switchesText), its serial number in place
  std::array<FirmwareHash, FIRMWARE_SLOTS> files;
  std::string transcript;  // relative to the transcripts directory; "" when none is kept
  ReaderReport reader;
  SystemAreaSwitch systemAreaSwitch;
  int64_t ledgerSerial = -1;  // the number reserved for the run; -1 none
};
