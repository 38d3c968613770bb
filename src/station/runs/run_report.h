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

// True when the run failed after the reader had entered its bootloader (exit codes
// 3 to 7): no restart was sent, so the reader is still in its bootloader.
bool leftInBootloader(const RunRecord& run);

// "ok", "application file failed (exit 6): <message>", "interrupted", ...
std::string resultText(const RunRecord& run);
// The same within width characters: a longer text loses its end, marked "..."
// (the exit code's meaning and the code come first and stay as long as they fit).
std::string resultText(const RunRecord& run, size_t width);

// What the board shows for a run still going: "bootloader", "flashing app.hex 42%", ...
std::string stageText(const RunProgress& progress, const ToolSwitches& switches);
// The same within width characters where the file name can give way: it loses its
// middle ("KOB...2.00.hex"); the stage's words and the percentage stay whole.
std::string stageText(const RunProgress& progress, const ToolSwitches& switches, size_t width);

// True once the last file's "Ready!" line has come: only the restart and the
// tool's exit are left.
bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches);

// text within width characters: a longer one keeps its first third and its end
// around "..." ("/de.../ttyUSB12"); below 4 characters it is just cut.
std::string shortenedMiddle(const std::string& text, size_t width);

// The board's port column on a terminal of `columns`: the longest port name, or
// less when the stage texts would otherwise get fewer than BOARD_TEXT_ROOM
// characters, but never below BOARD_PORT_MIN.
constexpr size_t BOARD_TEXT_ROOM = 26;  // "flashing KOB v2.00.hex 45%"
constexpr size_t BOARD_PORT_MIN = 8;
size_t boardPortWidth(size_t longestPort, int columns);

// Characters left for the stage or result on a line with that port column.
size_t boardTextWidth(size_t portColumn, int columns);

// One board line: the port (shortened in its middle to portColumn, or padded to
// it), the time so far as m:ss, the text; cut to at most columns - 1 characters so
// that the terminal never wraps it.
std::string boardLine(const std::string& port, size_t portColumn, double seconds,
                      const std::string& text, int columns);

// One run as the board shows it: still going (progress) or ended (record).
struct BoardRun {
  std::string port;  // with its address on a bus: "COM3@31"
  double seconds = 0;
  bool finished = false;
  bool waiting = false;  // on a bus, not started yet: shown as "waiting"
  RunProgress progress;
  RunRecord record;
  std::string estimate;  // after the stage where it fits: ", 1:05 left; ..." or ""
};

// The whole board for a terminal of `columns` and `rows`, at most rows - 1 lines
// (the cursor rests on the line below), so that every line stays on the screen and
// can be redrawn. One line per run while they fit; else the runs in as many
// columns side by side as leave each at least BOARD_CELL_MIN characters; else the
// ended runs folded into one line ("7 ended: 6 ok, 1 failed") above those still
// going, and where even those do not fit, the last line says how many more go.
constexpr size_t BOARD_CELL_MIN = 36;
std::vector<std::string> boardLines(const std::vector<BoardRun>& runs, const ToolSwitches& switches,
                                    int columns, int rows);

// "3.2 s"
std::string secondsText(double seconds);

// The summary: a table with port, serial number, result and duration (and, when a
// run flashed SLOW_LINE_MIN_FLOOR of line time or more, each run's flashing time
// against the line's floor), one row per run in the order given, then the totals
// line, then a hint for each run whose flashing was slower than the line allows,
// then for runs left in their bootloader a line that names them and says they may
// need switching off and on. With columns above 0 (a terminal), rows stay within
// columns - 1 characters: long results and then long port names are shortened (the
// whole text stays in the log and transcript); 0 keeps every text whole.
std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds, int columns = 0);

// The line for a run that has ended, when standard output is not a terminal: the
// port padded to portWidth, the duration, the result.
std::string finishedLine(const RunRecord& run, size_t portWidth);
