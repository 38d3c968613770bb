/*
 * Builds the texts shown while runs are going and after they have ended. boardLines() lays the
 * live board out in as many columns side by side as the height calls for, and folds ended runs
 * into one line when they do not all fit. Below it, the cells share one split between port, clock
 * and text, and stageText() or resultText() fills the text. summaryText() later makes the closing
 * table and advice from the ended runs. Values go in and strings come out, with no state kept
 * between calls.
 */
#include "station/runs/run_report.h"

#include <algorithm>
#include <cstdio>

#include "station/runs/run_timing.h"

namespace {

// The tool's exit codes.
const char* exitMeaning(int code) {
  // resultText() returns "ok" for code 0 before it asks here; a code not listed falls back to a
  // plain "failed".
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

std::string fileName(const std::string& path) {
  // Both separators count on either platform. A path that ends in one gives an empty name, for
  // which stageText() puts the kind of file.
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string shortenedEnd(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  // The dots count towards width: 10 characters keep 7 of the text. Below 4 they would leave no
  // room for the text itself.
  return width < 4 ? text.substr(0, width) : text.substr(0, width - 3) + "...";
}

// "  0:07", "  1:59", " 12:00": whole seconds, minutes as many as it takes.
std::string clockText(double seconds) {
  // Cut to whole seconds, with a negative time shown as 0: 61.8 gives "  1:01".
  long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
  char time[32];
  std::snprintf(time, sizeof time, "%3ld:%02ld", whole / 60, whole % 60);
  return time;
}
// Three places for minutes, the colon and two for seconds; the board's widths below count on it.
constexpr size_t CLOCK_WIDTH = 6;
constexpr size_t GAP = 2;

size_t usable(int columns) {
  return columns > 1 ? static_cast<size_t>(columns - 1) : 0;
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
    // The test counts the joining space, and a first word is taken whatever its length, so a word
    // longer than width overruns its line instead of leaving an empty one before it.
    if (!line.empty() && width > 0 && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line + "\n";
}

const char* fileKindWord(int kind) {
  switch (kind) {
    case OS_FILE:
      return "operating-system file";
    case APPLICATION_FILE:
      return "application file";
    default:
      return "full image";
  }
}

}  // namespace

std::string runName(const RunRecord& run) {
  return run.address.empty() ? run.port : run.port + "@" + run.address;
}

bool runPassed(const RunRecord& run) {
  return run.end == RunRecord::End::Exited && run.code == 0;
}

bool leftInBootloader(const RunRecord& run) {
  // Codes 1 and 2 stand for a port or bootloader that was never reached, so they are left out.
  return run.end == RunRecord::End::Exited && run.code >= 3 && run.code <= 7;
}

std::string resultText(const RunRecord& run) {
  // A tool that exited goes on below the switch, where its code and message are put together; the
  // other ends are complete here.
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

std::string resultText(const RunRecord& run, size_t width) {
  return shortenedEnd(resultText(run), width);
}

std::string shortenedMiddle(const std::string& text, size_t width) {
  if (text.size() <= width) return text;
  if (width < 4) return text.substr(0, width);
  // The dots take 3 characters and the start a third of the rest, rounded down; the end takes what
  // remains, so the result is exactly width long. For 20 that is 5 in front and 12 behind.
  size_t head = (width - 3) / 3;
  return text.substr(0, head) + "..." + text.substr(text.size() - (width - 3 - head));
}

std::string stageText(const RunProgress& progress, const ToolSwitches& switches) {
  // The largest size_t stands for no limit: the file name then never needs shortening.
  return stageText(progress, switches, std::string::npos);
}

// Only the flashing stage fits itself to width, by shortening the file name; the other stages
// return their text as it is, and boardLine() cuts what is too long.
std::string stageText(const RunProgress& progress, const ToolSwitches& switches, size_t width) {
  switch (progress.stage) {
    case RunStage::Starting:
      return "starting";
    case RunStage::Connecting:
      return "connecting";
    case RunStage::Bootloader:
      return "bootloader";
    case RunStage::PowerCyclePrompt:
      return "no bootloader";
    case RunStage::SystemAreaRead:
      return "system area read";
    case RunStage::SystemAreaWritten:
      return "system area written";
    case RunStage::Erasing: {
      std::string region = progress.region;
      // Lowers A to Z by hand, so the result does not depend on the locale.
      std::transform(region.begin(), region.end(), region.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      return "erasing " + region;
    }
    case RunStage::Flashing: {
      // The kind indexes the switches, so it is checked against the array's range first; outside
      // it the name stays empty and the kind's words stand in.
      std::string name = progress.fileKind >= 0 && progress.fileKind < FIRMWARE_SLOTS
                             ? fileName(switches.firmware[progress.fileKind])
                             : "";
      if (name.empty()) name = fileKindWord(progress.fileKind);
      const std::string head = "flashing ", tail = " " + std::to_string(progress.percent) + "%";
      // The words and the percentage are set aside first, so the name gives way and the percentage
      // stays. With width 30 and 42%, 13 characters are fixed and "application_v2.hex" gets 17:
      // "appl...ion_v2.hex".
      size_t room = head.size() + tail.size() < width ? width - head.size() - tail.size() : 0;
      // The name keeps at least 4 characters, so in a very narrow cell the text can come out
      // longer than width; the callers check or cut it.
      return head + shortenedMiddle(name, std::max<size_t>(room, 4)) + tail;
    }
    case RunStage::FileDone: {
      // The restart follows the last file; another file begins with its erase.
      if (lastFileDone(progress, switches))
        return switches.keepInBootloader ? "flashed" : "restart";
      return std::string(fileKindWord(progress.fileKind)) + " flashed";
    }
  }
  return "";
}

bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches) {
  if (progress.stage != RunStage::FileDone) return false;
  // Files are programmed in the order of their kinds, so only later kinds can follow. With an
  // operating-system and an application file given, the first one done answers false and the
  // second true.
  for (int k = progress.fileKind + 1; k < FIRMWARE_SLOTS; ++k)
    if (!switches.firmware[k].empty()) return false;
  return true;
}

size_t boardPortWidth(size_t longestPort, int columns) {
  // What a line needs besides the port: the clock, a gap on either side of it and the least room
  // for the text.
  size_t fixed = GAP + CLOCK_WIDTH + GAP + BOARD_TEXT_ROOM;
  size_t room = usable(columns) > fixed ? usable(columns) - fixed : 0;
  // The port column is never wider than the longest name, and the terminal can squeeze it to
  // BOARD_PORT_MIN but no further, even where the text then gets less than its room.
  return std::min(longestPort, std::max(room, BOARD_PORT_MIN));
}

size_t boardTextWidth(size_t portColumn, int columns) {
  size_t fixed = portColumn + GAP + CLOCK_WIDTH + GAP;
  // With a port column of 13 and 80 columns, 79 - 23 leaves 56 characters; a line too narrow gives
  // 0 rather than a wrapped-around size.
  return usable(columns) > fixed ? usable(columns) - fixed : 0;
}

std::string boardLine(const std::string& port, size_t portColumn, double seconds,
                      const std::string& text, int columns) {
  std::string line = padded(shortenedMiddle(port, portColumn), portColumn) + "  " +
                     clockText(seconds) + "  " + text;
  // The last guard against a line that wraps on the terminal, for texts that could not be fitted
  // to their width.
  if (line.size() > usable(columns)) line.resize(usable(columns));
  return line;
}

namespace {

// The lines of runs in `across` columns side by side, each cell cellWidth wide, the
// runs going down the first column first.
std::vector<std::string> boardGrid(const std::vector<const BoardRun*>& runs,
                                   const ToolSwitches& switches, size_t across, size_t cellWidth) {
  size_t longest = 0;
  for (const BoardRun* r : runs) longest = std::max(longest, r->port.size());
  // The width functions take a terminal's columns and leave one free, so 1 is added here to get
  // exactly cellWidth back.
  int cellColumns = static_cast<int>(cellWidth + 1);
  // Taken from the longest port of the whole grid, so clocks and texts line up in each column of
  // cells.
  size_t portColumn = boardPortWidth(longest, cellColumns);
  size_t textWidth = boardTextWidth(portColumn, cellColumns);
  // Rounded up: 5 runs in 2 columns need 3 lines, with runs 0 to 2 in the first column and 3 and 4
  // in the second.
  size_t down = (runs.size() + across - 1) / across;
  std::vector<std::string> lines(down);
  for (size_t i = 0; i < runs.size(); ++i) {
    const BoardRun& r = *runs[i];
    std::string text;
    if (r.finished) {
      text = resultText(r.record, textWidth);
    } else if (r.waiting) {
      text = "waiting";
    } else {
      // The estimate only where the stage and its percentage keep their room.
      text = stageText(r.progress, switches, textWidth);
      // The strict test leaves at least one character for the stage and keeps the subtraction
      // below from going under 0.
      if (!r.estimate.empty() && r.estimate.size() < textWidth) {
        std::string withEstimate =
            stageText(r.progress, switches, textWidth - r.estimate.size()) + r.estimate;
        // A stage that cannot shrink enough, such as a flashing text at its shortest, makes this
        // too long; the line then goes without the estimate.
        if (withEstimate.size() <= textWidth) text = withEstimate;
      }
    }
    std::string cell = boardLine(r.port, portColumn, r.seconds, text, cellColumns);
    // Runs a whole column apart share a line: with 3 lines, run 4 joins run 1.
    std::string& line = lines[i % down];
    // Pads the line to where this cell's column starts, gaps included, because the cells before it
    // may end early. With cells of 38, the second column starts after 40 characters.
    if (i >= down) line = padded(line, (i / down) * (cellWidth + GAP));
    line += cell;
  }
  return lines;
}

// The most columns side by side that leave each cell BOARD_CELL_MIN; at least 1.
size_t maxAcross(int columns) {
  size_t across = 1;
  // Tries one more column than across, which costs across gaps: for the second, 80 columns give
  // (79 - 2) / 2 = 38 for each cell. The first test keeps that subtraction from wrapping around.
  while (usable(columns) >= across * GAP &&
         (usable(columns) - across * GAP) / (across + 1) >= BOARD_CELL_MIN)
    ++across;
  return across;
}

// The fewest columns side by side that fit `count` runs into `height` lines; 0 when
// even maxAcross does not.
size_t columnsAcross(size_t count, size_t height, int columns) {
  // Fewer columns mean wider cells, so the search starts at 1. For 10 runs and 4 lines it finds 3,
  // where 2 would need 5 lines, provided the terminal is wide enough.
  for (size_t across = 1; across <= maxAcross(columns); ++across)
    if ((count + across - 1) / across <= height) return across;
  return 0;
}

std::vector<std::string> fitted(const std::vector<const BoardRun*>& runs,
                                const ToolSwitches& switches, size_t height, int columns) {
  size_t across = columnsAcross(runs.size(), height, columns);
  // An empty result tells boardLines() that the runs do not fit; it is also what no runs at all
  // give.
  if (across == 0) return {};
  // The gaps come off before the width is divided, and a remainder stays unused at the right: two
  // cells of 38 and a gap make 78 of 79.
  size_t cellWidth =
      across == 1 ? usable(columns) : (usable(columns) - (across - 1) * GAP) / across;
  return boardGrid(runs, switches, across, cellWidth);
}

}  // namespace

std::vector<std::string> boardLines(const std::vector<BoardRun>& runs, const ToolSwitches& switches,
                                    int columns, int rows) {
  // One row of the terminal stays free, so 24 rows give 23 lines; a tiny or unknown height still
  // gives one.
  size_t height = rows > 2 ? static_cast<size_t>(rows - 1) : 1;
  // The pointers lead into runs, which outlives them, so no run is copied for the layouts tried
  // below.
  std::vector<const BoardRun*> all, going;
  size_t ok = 0, failed = 0;
  for (const BoardRun& r : runs) {
    all.push_back(&r);
    // A finished run that did not pass counts as failed here, an interrupted one included; the
    // summary counts those apart.
    if (!r.finished)
      going.push_back(&r);
    else if (runPassed(r.record))
      ++ok;
    else
      ++failed;
  }
  // The full board is tried first, since it shows each ended run with its own result.
  std::vector<std::string> lines = fitted(all, switches, height, columns);
  if (!lines.empty()) return lines;

  // The ended runs folded into one line; their results follow in the summary.
  size_t ended = ok + failed;
  if (ended > 0)
    lines.push_back(shortenedEnd(std::to_string(ended) + " ended: " + std::to_string(ok) + " ok, " +
                                     std::to_string(failed) + " failed",
                                 usable(columns)));
  // At least one line is asked for, even when the line of ended runs has used up the height.
  size_t room = height > lines.size() ? height - lines.size() : 1;
  std::vector<std::string> rest = fitted(going, switches, room, columns);
  if (rest.empty()) {
    // Not even the runs going fit: as many as leave a line for the others.
    size_t shown = (room - 1) * maxAcross(columns);
    std::vector<const BoardRun*> first(
        going.begin(), going.begin() + static_cast<std::ptrdiff_t>(std::min(shown, going.size())));
    // The number was chosen to fill these lines at the widest layout, so this second try finds
    // room.
    rest = fitted(first, switches, room - 1, columns);
    rest.push_back(
        shortenedEnd("and " + std::to_string(going.size() - first.size()) + " more still going",
                     usable(columns)));
  }
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// Widths are settled before the first row is built, since heading, dashes and runs must share
// them. One pass over the runs then makes the rows and collects the totals and the lists for the
// advice below the table.
std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds, int columns) {
  const std::string portHead = "Port", serialHead = "Serial number", resultHead = "Result",
                    timeHead = "Duration", flashHead = "Flashing / line floor";
  // Shown once a run has flashed enough to be judged against the line.
  bool flashed = std::any_of(runs.begin(), runs.end(), [](const RunRecord& r) {
    return r.floorSeconds >= SLOW_LINE_MIN_FLOOR;
  });
  auto flashText = [](const RunRecord& r) {
    // No floor means nothing was timed, and the empty text leaves the cell out of the row.
    return r.floorSeconds > 0 ? secondsText(r.flashSeconds) + " / " + secondsText(r.floorSeconds)
                              : std::string();
  };
  size_t portWidth = portHead.size(), serialWidth = serialHead.size(),
         resultWidth = resultHead.size(), timeWidth = timeHead.size(),
         flashWidth = flashHead.size();
  for (const RunRecord& r : runs) {
    portWidth = std::max(portWidth, runName(r).size());
    serialWidth = std::max(serialWidth, r.serialNumber.size());
    resultWidth = std::max(resultWidth, resultText(r).size());
    timeWidth = std::max(timeWidth, secondsText(r.seconds).size());
    flashWidth = std::max(flashWidth, flashText(r).size());
  }
  if (columns > 0) {
    // Within the terminal: the results give way first, down to a telling start;
    // then the port names, down to BOARD_PORT_MIN; then the results again.
    constexpr size_t RESULT_MIN = 40;
    // With a serial column of 13, durations of 8 and the flashing column's 21, the four gaps bring
    // this to 50, so 80 columns leave 29 for port and result.
    size_t fixed = serialWidth + timeWidth + 3 * GAP + (flashed ? flashWidth + GAP : 0),
           width = usable(columns);
    // Answers 0 where the unsigned subtraction would wrap around.
    auto room = [&](size_t port) { return width > fixed + port ? width - fixed - port : 0; };
    size_t wanted = std::min(resultWidth, RESULT_MIN);
    // With those 29, a port of 13 leaves 16, far from the 40 a long result wants; the port goes
    // down to 8 and the result takes the other 21.
    if (room(portWidth) < wanted)
      portWidth =
          std::max(std::max(portHead.size(), BOARD_PORT_MIN),
                   std::min(portWidth, width > fixed + wanted ? width - fixed - wanted : 0));
    resultWidth = std::max(resultHead.size(), std::min(resultWidth, room(portWidth)));
  }
  auto right = [](const std::string& text, size_t width) {
    // A text wider than its column gets no padding; min() keeps the count from wrapping around.
    return std::string(width - std::min(width, text.size()), ' ') + text;
  };
  auto row = [&](const std::string& port, const std::string& serial, const std::string& result,
                 const std::string& time, const std::string& flash) {
    std::string line = padded(shortenedMiddle(port, portWidth), portWidth) + "  " +
                       padded(serial, serialWidth) + "  " +
                       padded(shortenedEnd(result, resultWidth), resultWidth) + "  " +
                       right(time, timeWidth);
    // Being last, this cell can be missing without moving the others.
    if (flashed && !flash.empty()) line += "  " + right(flash, flashWidth);
    return line + "\n";
  };
  std::string text = row(portHead, serialHead, resultHead, timeHead, flashHead);
  text +=
      row(std::string(portWidth, '-'), std::string(serialWidth, '-'), std::string(resultWidth, '-'),
          std::string(timeWidth, '-'), std::string(flashWidth, '-'));
  int ok = 0, failed = 0, interrupted = 0;
  std::string inBootloader;
  std::string hints;
  for (const RunRecord& r : runs) {
    text += row(runName(r), r.serialNumber, resultText(r), secondsText(r.seconds), flashText(r));
    // A run lands in one of the three counts, so they add up to the number of runs.
    if (runPassed(r))
      ++ok;
    else if (r.end == RunRecord::End::Interrupted)
      ++interrupted;
    else
      ++failed;
    if (leftInBootloader(r)) inBootloader += (inBootloader.empty() ? "" : ", ") + runName(r);
    if (slowLine(r.flashSeconds, r.floorSeconds)) {
      char percent[16];
      // The share above the floor: 15 s against 10 s is 50%. The division is reached only for a
      // floor slowLine() accepts, so never for 0.
      std::snprintf(percent, sizeof percent, "%.0f%%", (r.flashSeconds / r.floorSeconds - 1) * 100);
      hints += runName(r) + ": flashing took " + percent +
               " longer than the line allows (31.25 ms a record at 9600 baud).\n";
    }
  }
  text += "\n" + std::to_string(runs.size()) + (runs.size() == 1 ? " run: " : " runs: ") +
          std::to_string(ok) + " ok, " + std::to_string(failed) + " failed";
  // Named only when there were some, so an undisturbed job reads as ok and failed alone.
  if (interrupted > 0) text += ", " + std::to_string(interrupted) + " interrupted";
  text += "; " + secondsText(totalSeconds) + " in all\n";
  if (!hints.empty())
    text += "\n" + hints +
            "Most often that is a USB-serial adapter's latency timer (16 ms on common\n"
            "adapters) holding each reply: see readerflash --list.\n";
  // No restart follows a failure after the bootloader was entered (exit 3 to 7).
  if (!inBootloader.empty())
    text +=
        "\n" + wrapped("Still in the bootloader (no restart after the failure): " + inBootloader +
                           ". Such a reader may need switching off and on before its next run.",
                       usable(columns));
  return text;
}

std::string finishedLine(const RunRecord& run, size_t portWidth) {
  std::string time = secondsText(run.seconds);
  // Right-aligned in 8 characters, so "12.5 s" gets two spaces and the results of successive lines
  // start in one column up to "99999.9 s" less one digit.
  if (time.size() < 8) time.insert(0, 8 - time.size(), ' ');
  return padded(runName(run), portWidth) + "  " + time + "  " + resultText(run);
}
