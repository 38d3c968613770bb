/*
 * Lays out the live board as text lines and keeps no state between calls. boardLines() first hands
 * the whole set of runs to fitted(), which picks a column count and has boardGrid() build the
 * cells; an empty result means they do not fit, and the ended runs are then folded into a count
 * and the rest tried again. Within a cell, boardPortWidth() settles the port column first, because
 * boardTextWidth(), the labels and boardLine() depend on that same width. stageText() and
 * lastFileDone() turn a run's progress into the words shown.
 */
#include "station/job/board.h"

#include <algorithm>

#include "station/report/summary.h"
#include "station/report/text_fit.h"

namespace {

// Both separators count, so "C:\fw/app.hex" gives "app.hex". A path ending in a separator gives
// "", which stageText() replaces with the kind's word.
std::string fileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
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

std::string stageText(const RunProgress& progress, const ToolSwitches& switches) {
  return stageText(progress, switches, std::string::npos);
}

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
      std::transform(region.begin(), region.end(), region.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
      return "erasing " + region;
    }
    case RunStage::Flashing: {
      // The range is tested before the index is used: a negative or too large fileKind gives an
      // empty name, and so the kind's word below.
      std::string name = progress.fileKind >= 0 && progress.fileKind < FIRMWARE_SLOTS
                             ? fileName(switches.firmware[progress.fileKind])
                             : "";
      if (name.empty()) name = fileKindWord(progress.fileKind);
      const std::string head = "flashing ", tail = " " + std::to_string(progress.percent) + "%";
      // Compared before subtracting, since size_t would wrap below zero. For width 26 and 42%, 9 +
      // 4 characters are fixed and 13 remain for the name. The floor of 4 below can make the
      // result longer than width, so a caller must still check or cut it.
      size_t room = head.size() + tail.size() < width ? width - head.size() - tail.size() : 0;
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

// Slots are taken as flashed in rising order, so a file is the last when no higher slot names one.
// With slots 0 and 1 filled, FileDone for kind 0 gives false and for kind 1 true.
bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches) {
  if (progress.stage != RunStage::FileDone) return false;
  for (int k = progress.fileKind + 1; k < FIRMWARE_SLOTS; ++k)
    if (!switches.firmware[k].empty()) return false;
  return true;
}

size_t boardPortWidth(size_t longestPort, int columns, size_t textRoom) {
  size_t fixed = COLUMN_GAP + CLOCK_WIDTH + COLUMN_GAP + textRoom;
  // A narrow terminal gives room 0 instead of a wrapped size_t. The result is then BOARD_PORT_MIN,
  // or the longest port where that is shorter.
  size_t room = usableColumns(columns) > fixed ? usableColumns(columns) - fixed : 0;
  return std::min(longestPort, std::max(room, BOARD_PORT_MIN));
}

size_t boardTextWidth(size_t portColumn, int columns) {
  // Counts the same gaps and clock as boardPortWidth(), so the two must change together with the
  // line boardLine() builds.
  size_t fixed = portColumn + COLUMN_GAP + CLOCK_WIDTH + COLUMN_GAP;
  return usableColumns(columns) > fixed ? usableColumns(columns) - fixed : 0;
}

std::string boardLine(const std::string& port, size_t portColumn, double seconds,
                      const std::string& text, int columns) {
  std::string line = padded(shortenedMiddle(port, portColumn), portColumn) + "  " +
                     clockText(seconds) + "  " + text;
  if (line.size() > usableColumns(columns)) line.resize(usableColumns(columns));
  return line;
}

namespace {

bool allDistinct(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  return std::adjacent_find(labels.begin(), labels.end()) == labels.end();
}

// text's last width characters after "...", when it is longer.
std::string keptEnd(const std::string& text, size_t width) {
  if (text.size() <= width || width < 4) return shortenedEnd(text, width);
  // "/dev/ttyUSB12" at width 8 keeps its last 8 - 3 = 5 characters: "...USB12".
  return "..." + text.substr(text.size() - (width - 3));
}

}  // namespace

std::vector<std::string> boardPortLabels(const std::vector<std::string>& names, size_t width) {
  std::vector<std::string> middle, end, rest;
  // Shrinks to the length of the prefix the names have in common: "/dev/ttyUSB0" and
  // "/dev/ttyACM0" share 8 characters, so where they must be shortened the third form is "...USB0"
  // and "...ACM0".
  size_t shared = names.empty() ? 0 : names[0].size();
  for (const std::string& name : names) {
    size_t k = 0;
    while (k < shared && k < name.size() && name[k] == names[0][k]) ++k;
    shared = k;
  }
  for (const std::string& name : names) {
    middle.push_back(shortenedMiddle(name, width));
    end.push_back(keptEnd(name, width));
    // From the first character not all names share, the end cut off if need be.
    std::string own = name.size() > width && shared > 0 ? "..." + name.substr(shared) : name;
    rest.push_back(shortenedEnd(own, width));
  }
  if (allDistinct(middle)) return middle;
  if (allDistinct(end)) return end;
  if (allDistinct(rest)) return rest;
  // Reached when no form tells the names apart, as with two equal names.
  return middle;
}

namespace {

// The lines of runs in `across` columns side by side, each cell cellWidth wide, the
// runs going down the first column first.
std::vector<std::string> boardGrid(const std::vector<const BoardRun*>& runs,
                                   const ToolSwitches& switches, size_t across, size_t cellWidth) {
  size_t longest = 0, estimate = 0;
  std::vector<std::string> names;
  for (const BoardRun* r : runs) {
    longest = std::max(longest, r->port.size());
    if (!r->finished && !r->waiting) estimate = std::max(estimate, r->estimate.size());
    names.push_back(r->port);
  }
  // The width helpers leave one column of a terminal free; passing one more lets the cell use its
  // full cellWidth.
  int cellColumns = static_cast<int>(cellWidth + 1);
  size_t portColumn = boardPortWidth(longest, cellColumns, BOARD_TEXT_ROOM + estimate);
  size_t textWidth = boardTextWidth(portColumn, cellColumns);
  const std::vector<std::string> labels = boardPortLabels(names, portColumn);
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
      if (!r.estimate.empty() && r.estimate.size() < textWidth) {
        std::string withEstimate =
            stageText(r.progress, switches, textWidth - r.estimate.size()) + r.estimate;
        // stageText() may overrun the smaller width it was given here; the text without the
        // estimate then stays.
        if (withEstimate.size() <= textWidth) text = withEstimate;
      }
    }
    std::string cell = boardLine(labels[i], portColumn, r.seconds, text, cellColumns);
    std::string& line = lines[i % down];
    // Earlier cells may be shorter than cellWidth, so the line is filled up to where this column
    // starts.
    if (i >= down) line = padded(line, (i / down) * (cellWidth + COLUMN_GAP));
    line += cell;
  }
  return lines;
}

// The most columns side by side that leave each cell BOARD_CELL_MIN; at least 1.
size_t maxAcross(int columns) {
  size_t across = 1;
  while (usableColumns(columns) >= across * COLUMN_GAP &&
         (usableColumns(columns) - across * COLUMN_GAP) / (across + 1) >= BOARD_CELL_MIN)
    ++across;
  return across;
}

// The fewest columns side by side that fit `count` runs into `height` lines; 0 when
// even maxAcross does not.
size_t columnsAcross(size_t count, size_t height, int columns) {
  // Trying few columns first keeps the cells wide. For 7 runs and height 3, one column needs 7
  // lines, two need 4 and three need 3, so the answer is 3 if the terminal is wide enough.
  for (size_t across = 1; across <= maxAcross(columns); ++across)
    if ((count + across - 1) / across <= height) return across;
  return 0;
}

std::vector<std::string> fitted(const std::vector<const BoardRun*>& runs,
                                const ToolSwitches& switches, size_t height, int columns) {
  size_t across = columnsAcross(runs.size(), height, columns);
  if (across == 0) return {};
  size_t cellWidth = across == 1 ? usableColumns(columns)
                                 : (usableColumns(columns) - (across - 1) * COLUMN_GAP) / across;
  return boardGrid(runs, switches, across, cellWidth);
}

}  // namespace

std::vector<std::string> boardLines(const std::vector<BoardRun>& runs, const ToolSwitches& switches,
                                    int columns, int rows) {
  // One line even for rows of 0 or less, where casting rows - 1 would give a huge height.
  size_t height = rows > 2 ? static_cast<size_t>(rows - 1) : 1;
  std::vector<const BoardRun*> all, going;
  size_t ok = 0, failed = 0;
  for (const BoardRun& r : runs) {
    all.push_back(&r);
    if (!r.finished)
      going.push_back(&r);
    else if (runPassed(r.record))
      ++ok;
    else
      ++failed;
  }
  std::vector<std::string> lines = fitted(all, switches, height, columns);
  if (!lines.empty()) return lines;

  // The ended runs folded into one line; their results follow in the summary.
  size_t ended = ok + failed;
  if (ended > 0)
    lines.push_back(shortenedEnd(std::to_string(ended) + " ended: " + std::to_string(ok) + " ok, " +
                                     std::to_string(failed) + " failed",
                                 usableColumns(columns)));
  size_t room = height > lines.size() ? height - lines.size() : 1;
  std::vector<std::string> rest = fitted(going, switches, room, columns);
  if (rest.empty()) {
    // Not even the runs going fit: as many as leave a line for the others.
    size_t shown = (room - 1) * maxAcross(columns);
    std::vector<const BoardRun*> first(
        going.begin(), going.begin() + static_cast<std::ptrdiff_t>(std::min(shown, going.size())));
    rest = fitted(first, switches, room - 1, columns);
    rest.push_back(
        shortenedEnd("and " + std::to_string(going.size() - first.size()) + " more still going",
                     usableColumns(columns)));
  }
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}
