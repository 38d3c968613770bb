// The live board: a line per run with its stage, its time and its estimate, fitted
// to the terminal. Pure text building; the caller prints.
#pragma once

#include <string>
#include <vector>

#include "station/report/run_row.h"
#include "station/report/summary.h"
#include "station/report/text_fit.h"  // BOARD_PORT_MIN
#include "station/tool/tool_output.h"
#include "station/tool/tool_switches.h"

// What the board shows for a run still going: "bootloader", "flashing app.hex 42%", ...
std::string stageText(const RunProgress& progress, const ToolSwitches& switches);
// The same within width characters where the file name can give way: it loses its
// middle ("KOB...2.00.hex"); the stage's words and the percentage stay whole.
std::string stageText(const RunProgress& progress, const ToolSwitches& switches, size_t width);

// True once the last file's "Ready!" line has come: only the restart and the
// tool's exit are left.
bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches);

// The board's port column on a terminal of `columns`: the longest port name, or
// less when the stage texts would otherwise get fewer than BOARD_TEXT_ROOM
// characters, but never below BOARD_PORT_MIN.
// textRoom is more when a run's line also shows its estimate ("..., 1:05 left; 2
// waiting, bus 3:40 left"): a long port name gives way to it.
constexpr size_t BOARD_TEXT_ROOM = 26;  // "flashing KOB v2.00.hex 45%"
size_t boardPortWidth(size_t longestPort, int columns, size_t textRoom = BOARD_TEXT_ROOM);

// The port names within width, each told apart from the others: shortened in the
// middle where that keeps them apart, else keeping their ends (where a device's
// number and a bus reader's address stand), else what follows the part all share.
std::vector<std::string> boardPortLabels(const std::vector<std::string>& names, size_t width);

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
