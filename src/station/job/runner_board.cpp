#include <algorithm>

#include "station/job/runner_state.h"

namespace runner {

// With mutex_ held. The board, fitted to the terminal: the job's line, then the
// runs; each line covers what the line held before, and a board grown shorter
// blanks the lines it no longer uses.
std::string Station::boardText() {
  Clock::time_point now = Clock::now();
  std::vector<BoardRun> board;
  for (const Run& r : runs_) {
    BoardRun b;
    b.port = shownName(r);
    b.finished = r.finished;
    b.waiting = !r.begun;
    if (r.finished) {
      b.record = shownRecordOf(r);
      b.seconds = b.record.seconds;
    } else if (r.begun) {
      b.progress = r.output.progress();
      b.seconds = secondsBetween(r.started, now);
      b.estimate = estimateOf(r, now);
    }
    board.push_back(b);
  }
  int columns = terminalColumns();
  std::vector<std::string> lines = boardLines(board, switches_, columns, terminalRows() - 1);
  std::string first = jobLine(now);
  if (columns > 1 && first.size() > static_cast<size_t>(columns - 1)) first.resize(columns - 1);
  lines.insert(lines.begin(), first);
  if (lines.size() < boardHeight_) lines.resize(boardHeight_);
  lastBoardHeight_ = lines.size();
  std::string text;
  for (const std::string& line : lines)
    text += "\r" + line + clearToLineEnd(line.size(), columns) + "\n";
  return text;
}

namespace {

// With mutex_ held: the time left of each port's bus, as busSecondsLeft counts it
// (negative when not known); a bus whose runs have all ended has none.
struct BusLeft {
  bool done = true;
  double seconds = 0;
  size_t waiting = 0;
};

// A run whose reader did not answer: it ends when the tool gives up on it.
bool readerSilent(const Run& run) {
  return run.output.progress().stage == RunStage::PowerCyclePrompt;
}

// With mutex_ held: the running run's time left, negative when not known; a
// silent reader's is what is left of the tool's wait, not of a whole run.
double runSecondsLeft(const Run& run, Clock::time_point now, Clock::time_point epoch,
                      double silentSeconds) {
  if (readerSilent(run)) return std::max(silentSeconds - secondsBetween(run.started, now), 0.0);
  return run.timing.secondsLeft(secondsBetween(epoch, now));
}

BusLeft busLeft(const std::vector<Run*>& bus, Clock::time_point now, Clock::time_point epoch,
                double silentSeconds) {
  BusLeft result;
  const Run* current = nullptr;
  double lastOk = -1;
  for (const Run* r : bus) {
    if (!r->begun) {
      ++result.waiting;
    } else if (!r->finished) {
      current = r;
    } else if (!r->exit.signalled && r->exit.code == 0 && r->startError.empty() &&
               !r->interrupted) {
      lastOk = secondsBetween(r->started, r->ended);
    }
  }
  if (!current && result.waiting == 0) return result;
  result.done = false;
  double runLeft = current ? runSecondsLeft(*current, now, epoch, silentSeconds) : -1;
  double elapsed = current ? secondsBetween(current->started, now) : 0;
  result.seconds =
      busSecondsLeft(runLeft, elapsed, lastOk, result.waiting, current && readerSilent(*current));
  return result;
}

}  // namespace

// With mutex_ held: the first line of the board, the whole job's time left.
std::string Station::jobLine(Clock::time_point now) {
  size_t ended = 0;
  for (const Run& r : runs_)
    if (r.finished) ++ended;
  double left = 0;
  bool known = true;
  for (const std::vector<Run*>& bus : buses_) {
    BusLeft b = busLeft(bus, now, jobStarted_, silentReaderSeconds(options_.tool));
    if (b.done) continue;
    if (b.seconds < 0) known = false;
    left = std::max(left, b.seconds);
  }
  return jobEstimateText(ended, runs_.size(), known ? left : -1);
}

// With mutex_ held: what follows the stage of a running run on the board.
std::string Station::estimateOf(const Run& run, Clock::time_point now) {
  const double silent = silentReaderSeconds(options_.tool);
  BusLeft b = busLeft(buses_[run.bus], now, jobStarted_, silent);
  return runEstimateText(runSecondsLeft(run, now, jobStarted_, silent), b.waiting, b.seconds);
}

// With mutex_ held: a line for each run that has ended since the last call.
std::string Station::finishedLines() {
  std::string text;
  for (Run& r : runs_) {
    if (!r.finished || r.reported) continue;
    r.reported = true;
    text += finishedLine(shownRecordOf(r), portWidth_) + "\n";
  }
  return text;
}

}  // namespace runner
