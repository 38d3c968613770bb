// What readerflash says about each run: the stage on the board, the result and the
// summary table. Pure text building; the caller prints.
#pragma once

#include <string>
#include <vector>

#include "station/runs/tool_output.h"
#include "station/runs/tool_switches.h"

// How one run ended, as the summary and the log report it.
struct RunRecord {
  enum class End { Exited, Signalled, NotStarted, Interrupted };
  std::string port;       // PortSpec::name
  std::string address;    // the reader's address on the port's bus ("31"), "" when none given
  std::string startTime;  // ISO 8601, local time with offset
  double seconds = 0;
  End end = End::Exited;
  int code = 0;              // Exited: the exit code; Signalled: the signal number
  std::string serialNumber;  // from the verify report, "" when none
  std::string message;       // the tool's error message; NotStarted: why
  // The flashing as timed from the tool's progress, and the line's floor for the
  // same records (run_timing.h); both 0 when nothing was flashed.
  double flashSeconds = 0;
  double floorSeconds = 0;
};

// The run's name on the board and in the summary: "COM3", or "COM3@31" on a bus.
std::string runName(const RunRecord& run);

// True when the run ended with exit code 0.
bool runPassed(const RunRecord& run);

// "ok", "application file failed (exit 6): <message>", "interrupted", ...
std::string resultText(const RunRecord& run);

// What the board shows for a run still going: "bootloader", "flashing app.hex 42%", ...
std::string stageText(const RunProgress& progress, const ToolSwitches& switches);

// True once the last file's "Ready!" line has come: only the restart and the
// tool's exit are left.
bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches);

// One board line: the port padded to portWidth, the time so far as m:ss, the text;
// cut to at most columns - 1 characters so that the terminal never wraps it.
std::string boardLine(const std::string& port, size_t portWidth, double seconds,
                      const std::string& text, int columns);

// "3.2 s"
std::string secondsText(double seconds);

// The summary: a table with port, serial number, result and duration (and, when a
// run flashed SLOW_LINE_MIN_FLOOR of line time or more, each run's flashing time
// against the line's floor), one row per run in the
// order given, then the totals line, then a hint for each run whose flashing was
// slower than the line allows.
std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds);

// The line for a run that has ended, when standard output is not a terminal: the
// port padded to portWidth, the duration, the result.
std::string finishedLine(const RunRecord& run, size_t portWidth);
