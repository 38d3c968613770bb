/*
 * Turns ended runs into text: a result for each, a table of them and the closing paragraphs.
 * summaryText() first measures the runs to settle the column widths, then builds the heading, the
 * dashes and the rows with those same widths, and last adds the totals and advice. The result is
 * kept apart from the note on its database row, so that shortening can cut the first and spare the
 * second. Nothing is stored between calls, and widths count the bytes of a string.
 */
#include "station/report/summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "station/report/line_floor.h"
#include "station/report/text_fit.h"

namespace {

// The tool's exit codes.
const char* exitMeaning(int code) {
  // endText() answers code 0 itself, so from there this is asked about failures; a code outside
  // the list still gets a plain "failed".
  switch (code) {
    case 0:
      return "ok";
    case 1:
      return "cannot connect to the port";
    case 2:
      return "no bootloader";
    case 3:
      return "system area write failed";
    case 4:
      return "system area verify failed";
    case 5:
      return "operating-system file failed";
    case 6:
      return "application file failed";
    case 7:
      return "full image failed";
    default:
      return "failed";
  }
}

// Words joined into lines of at most width characters (0: one line).
std::string wrapped(const std::string& text, size_t width) {
  std::string out, line;
  size_t at = 0;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    std::string word = text.substr(at, space - at);
    at = space + 1;
    // The 1 is the space that would join the word. With width 5, "ab cd ef" becomes "ab cd" and
    // "ef", since 2 + 1 + 2 just fits. A word longer than width is not split: it gets a line of
    // its own and runs over.
    if (!line.empty() && width > 0 && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

}  // namespace

std::string runName(const RunRecord& run) {
  return run.address.empty() ? run.port : run.port + "@" + run.address;
}

bool runPassed(const RunRecord& run) {
  return run.end == RunRecord::End::Exited && run.code == 0;
}

bool leftInBootloader(const RunRecord& run) {
  // A signal may have stopped the tool at any point, so the reader is suspected without asking
  // toolRan.
  if (run.end == RunRecord::End::Signalled) return true;
  if (run.end == RunRecord::End::Interrupted || run.end == RunRecord::End::NotStarted)
    return run.toolRan;
  // Codes 1 and 2 mean the bootloader was never reached, so they do not count.
  return run.end == RunRecord::End::Exited && run.code >= 3 && run.code <= 7;
}

namespace {

const char* const NOT_RECORDED = ", not recorded";
const char* const NOT_YET_RECORDED = ", not yet recorded";

// What follows the result: whether the run's row is in the run database.
const char* recordNote(const RunRecord& run) {
  // A row that could not be written outranks one still waiting, should both flags be set.
  return run.notRecorded ? NOT_RECORDED : run.notYetRecorded ? NOT_YET_RECORDED : "";
}

// The result without its record's note.
std::string endText(const RunRecord& run) {
  // Exited leaves the switch for the code below; the other ends need no exit code's meaning.
  switch (run.end) {
    case RunRecord::End::Interrupted:
      return "interrupted";
    case RunRecord::End::NotStarted:
      return "not started: " + run.message;
    case RunRecord::End::Signalled:
      return "ended by signal " + std::to_string(run.code);
    case RunRecord::End::Exited:
      break;
  }
  if (run.code == 0) return "ok";
  std::string text =
      std::string(exitMeaning(run.code)) + " (exit " + std::to_string(run.code) + ")";
  if (!run.message.empty()) text += ": " + run.message;
  return text;
}

}  // namespace

std::string resultText(const RunRecord& run) {
  return endText(run) + recordNote(run);
}

std::string resultText(const RunRecord& run, size_t width) {
  const size_t note = std::strlen(recordNote(run));
  // Without a note, or with fewer than 5 characters left beside it, the text is cut as a whole and
  // the note may go too. This test also keeps width - note below from wrapping around.
  if (note == 0 || width <= note + 4) return shortenedEnd(resultText(run), width);
  // With width 30 and the 14 characters of ", not recorded", 16 are left for the result:
  // "application file failed (exit 6)" becomes "application f..., not recorded".
  return shortenedEnd(endText(run), width - note) + recordNote(run);
}

std::string shortenedMiddle(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width < 4) return text.substr(0, width);
  // The end gets about two thirds, so the digits that tell ports apart survive: "/dev/ttyUSB12" in
  // 12 characters keeps 3 in front and 6 behind, "/de...yUSB12".
  size_t head = (width - 3) / 3;
  return text.substr(0, head) + "..." + text.substr(text.size() - (width - 3 - head));
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

namespace {

const char* const PORT_HEAD = "Port";
const char* const SERIAL_HEAD = "Serial number";
const char* const RESULT_HEAD = "Result";
const char* const TIME_HEAD = "Duration";
const char* const FLASH_HEAD = "Flashing / line floor";

std::string flashText(const RunRecord& r) {
  // Empty without a floor, which also makes summaryRow() leave the cell out.
  return r.floorSeconds > 0 ? secondsText(r.flashSeconds) + " / " + secondsText(r.floorSeconds)
                            : std::string();
}

// The summary table's column widths, and whether it has the flashing column.
struct SummaryColumns {
  size_t port = 0, serial = 0, result = 0, time = 0, flash = 0;
  bool flashed = false;
};

// Starts from the widest text of each column, headings included, and narrows the port and result
// columns when there is a terminal width to keep to. Serial numbers, durations and flashing times
// are not shortened.
SummaryColumns summaryColumns(const std::vector<RunRecord>& runs, int columns) {
  SummaryColumns c;
  // Shown once a run has flashed enough to be judged against the line.
  c.flashed = std::any_of(runs.begin(), runs.end(),
                          [](const RunRecord& r) { return r.floorSeconds >= SLOW_LINE_MIN_FLOOR; });
  c.port = std::strlen(PORT_HEAD), c.serial = std::strlen(SERIAL_HEAD),
  c.result = std::strlen(RESULT_HEAD);
  c.time = std::strlen(TIME_HEAD), c.flash = std::strlen(FLASH_HEAD);
  for (const RunRecord& r : runs) {
    c.port = std::max(c.port, runName(r).size());
    c.serial = std::max(c.serial, r.serialNumber.size());
    c.result = std::max(c.result, resultText(r).size());
    c.time = std::max(c.time, secondsText(r.seconds).size());
    c.flash = std::max(c.flash, flashText(r).size());
  }
  if (columns <= 0) return c;
  // Within the terminal: the results give way first, down to a telling start;
  // then the port names, down to BOARD_PORT_MIN; then the results again.
  constexpr size_t RESULT_MIN = 40;
  // What the port and result columns cannot use: with a serial column of 13, durations of 8 and
  // three gaps it is 27, so 80 columns leave 52 for both.
  size_t fixed = c.serial + c.time + 3 * COLUMN_GAP + (c.flashed ? c.flash + COLUMN_GAP : 0),
         width = usableColumns(columns);
  // Gives 0 instead of letting the unsigned subtraction wrap around to a huge width.
  auto room = [&](size_t port) { return width > fixed + port ? width - fixed - port : 0; };
  size_t wanted = std::min(c.result, RESULT_MIN);
  // With those 52, a port of 13 leaves 39 for a result of 60, one short of the 40 wanted; the port
  // shrinks to 12 and the result gets 40, which makes a row of 79.
  if (room(c.port) < wanted)
    c.port = std::max(std::max(std::strlen(PORT_HEAD), BOARD_PORT_MIN),
                      std::min(c.port, width > fixed + wanted ? width - fixed - wanted : 0));
  c.result = std::max(std::strlen(RESULT_HEAD), std::min(c.result, room(c.port)));
  return c;
}

std::string summaryRow(const SummaryColumns& c, const std::string& port, const std::string& serial,
                       const std::string& result, const std::string& time,
                       const std::string& flash) {
  auto right = [](const std::string& text, size_t width) {
    // The inner min() makes the padding 0 for a text wider than its column, where the subtraction
    // would otherwise wrap around.
    return std::string(width - std::min(width, text.size()), ' ') + text;
  };
  std::string line = padded(shortenedMiddle(port, c.port), c.port) + "  " +
                     padded(serial, c.serial) + "  " +
                     padded(shortenedEnd(result, c.result), c.result) + "  " + right(time, c.time);
  // The last column, so a run without flashing can simply end its row early and the others stay
  // aligned.
  if (c.flashed && !flash.empty()) line += "  " + right(flash, c.flash);
  return line + "\n";
}

// What follows the table: the totals, the slow-line hints, the readers left in
// their bootloader.
std::string summaryEnd(const std::vector<RunRecord>& runs, double totalSeconds, int columns) {
  int ok = 0, failed = 0, interrupted = 0;
  std::string inBootloader, hints, notRecorded, notYetRecorded;
  for (const RunRecord& r : runs) {
    // Chosen before the flags are tested: a run with neither flag also gets a reference here, but
    // nothing is appended to it.
    std::string& note = r.notRecorded ? notRecorded : notYetRecorded;
    if (r.notRecorded || r.notYetRecorded)
      note += (note.empty() ? "" : ", ") + runName(r) + " (serial " +
              (r.serialNumber.empty() ? std::string("none") : r.serialNumber) + ")";
    // The three counts exclude each other and add up to the number of runs. The lists around them
    // are independent: a run that passed can still be slow or not recorded.
    if (runPassed(r))
      ++ok;
    else if (r.end == RunRecord::End::Interrupted)
      ++interrupted;
    else
      ++failed;
    if (leftInBootloader(r)) inBootloader += (inBootloader.empty() ? "" : ", ") + runName(r);
    if (slowLine(r.flashSeconds, r.floorSeconds)) {
      char percent[16];
      // The excess over the floor, so 5.2 s against 4 s gives 30%. slowLine() has already ruled
      // out a floor of 0 for the division.
      std::snprintf(percent, sizeof percent, "%.0f%%", (r.flashSeconds / r.floorSeconds - 1) * 100);
      hints += runName(r) + ": flashing took " + percent +
               " longer than the line allows (31.25 ms a record at 9600 baud).\n";
    }
  }
  std::string text = "\n" + std::to_string(runs.size()) +
                     (runs.size() == 1 ? " run: " : " runs: ") + std::to_string(ok) + " ok, " +
                     std::to_string(failed) + " failed";
  if (interrupted > 0) text += ", " + std::to_string(interrupted) + " interrupted";
  text += "; " + secondsText(totalSeconds) + " in all\n";
  if (!hints.empty())
    text += "\n" + hints +
            "Most often that is a USB-serial adapter's latency timer (16 ms on common\n"
            "adapters) holding each reply: see readerflash --list.\n";
  // No restart follows a failure after the bootloader was entered (exit 3 to 7) or
  // a tool ended before its end; such a reader ignores the next run's wake-up.
  if (!inBootloader.empty())
    text += "\n" + wrapped(
                       "May still be in the bootloader (no restart after the failure or "
                       "interruption): " +
                           inBootloader +
                           ". Switch each of them off and on, then run the same command "
                           "again: a reader that already got a serial number from this "
                           "database keeps it.",
                       usableColumns(columns));
  if (!notRecorded.empty())
    text += "\n" + wrapped("Not recorded in the run database (their rows could not be written): " +
                               notRecorded +
                               ". Their serial numbers are not handed out again. Make the "
                               "database writable (room on its disk) before the next job.",
                           usableColumns(columns));
  if (!notYetRecorded.empty())
    text += "\n" + wrapped("Not yet recorded in the run database (the server did not answer): " +
                               notYetRecorded +
                               ". Their rows are kept on this bench and sent once, at the "
                               "latest when the next job starts here; their serial numbers "
                               "are not handed out again.",
                           usableColumns(columns));
  return text;
}

}  // namespace

std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds, int columns) {
  const SummaryColumns c = summaryColumns(runs, columns);
  std::string text = summaryRow(c, PORT_HEAD, SERIAL_HEAD, RESULT_HEAD, TIME_HEAD, FLASH_HEAD);
  // The dashes are exactly as wide as their columns, so summaryRow() neither pads nor shortens
  // them.
  text +=
      summaryRow(c, std::string(c.port, '-'), std::string(c.serial, '-'),
                 std::string(c.result, '-'), std::string(c.time, '-'), std::string(c.flash, '-'));
  // The result is fitted here, not left to summaryRow(), because that would cut the end, where the
  // record's note stands.
  for (const RunRecord& r : runs)
    text += summaryRow(c, runName(r), r.serialNumber, resultText(r, c.result),
                       secondsText(r.seconds), flashText(r));
  return text + summaryEnd(runs, totalSeconds, columns);
}

std::string finishedLine(const RunRecord& run, size_t portWidth) {
  std::string time = secondsText(run.seconds);
  // Aligned to the right in 8 characters, so "3.2 s" gets three spaces in front; a longer duration
  // pushes the result along. The result itself is not shortened.
  if (time.size() < 8) time.insert(0, 8 - time.size(), ' ');
  return padded(runName(run), portWidth) + "  " + time + "  " + resultText(run);
}
