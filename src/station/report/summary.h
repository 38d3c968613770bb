// What readerflash says about each ended run: its result and the summary table.
// Pure text building; the caller prints.
#pragma once

#include <string>
#include <vector>

#include "station/report/run_row.h"

// The run's name on the board and in the summary: "COM3", or "COM3@31" on a bus.
std::string runName(const RunRecord& run);

// True when the run ended with exit code 0.
bool runPassed(const RunRecord& run);

// True when the reader may still be in its bootloader: the run failed after it had
// entered it (exit codes 3 to 7: no restart was sent), or the tool was ended by
// Ctrl+C or a signal before its restart, or a read back before a run that did not
// start failed there (toolRan).
bool leftInBootloader(const RunRecord& run);

// "ok", "application file failed (exit 6): <message>", "interrupted", ...; with
// ", not recorded" after it when the run's row is not in the run database, or
// ", not yet recorded" while it waits in the bench's spool for the server.
std::string resultText(const RunRecord& run);
// The same within width characters: a longer text loses its end, marked "..."
// (the exit code's meaning and the code come first and stay as long as they fit);
// the record's note is kept whole at the end.
std::string resultText(const RunRecord& run, size_t width);

// text within width characters: a longer one keeps its first third and its end
// around "..." ("/de.../ttyUSB12"); below 4 characters it is just cut.
std::string shortenedMiddle(const std::string& text, size_t width);

// "3.2 s"
std::string secondsText(double seconds);

// The summary: a table with port, serial number, result and duration (and, when a
// run flashed SLOW_LINE_MIN_FLOOR of line time or more, each run's flashing time
// against the line's floor), one row per run in the order given, then the totals
// line, then a hint for each run whose flashing was slower than the line allows,
// then for readers that may be left in their bootloader a line that names them and
// says what to do (switch them off and on, then run the same command again), then
// for runs not recorded in the run database a line that names them with their
// serial numbers, and one for the runs not yet recorded (their rows kept for the
// server). With columns above 0 (a terminal), rows stay within columns - 1
// characters: long results and then long port names are shortened (the whole text
// stays in the log and transcript); 0 keeps every text whole.
std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds, int columns = 0);

// The line for a run that has ended, when standard output is not a terminal: the
// port padded to portWidth, the duration, the result.
std::string finishedLine(const RunRecord& run, size_t portWidth);
