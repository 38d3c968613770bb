#include "station/job/runner_state.h"

namespace runner {

Station::~Station() {
  stopOutputThread();
  for (std::thread& t : busThreads_)
    if (t.joinable()) t.join();
}

int Station::run() {
  live_ = prepareLiveBoard();
  std::string readers =
      runs_.size() == buses_.size() ? "" : std::to_string(runs_.size()) + " readers on ";
  print("readerflash " READERFLASH_VERSION ": " + options_.tool + " " +
        switchesText(options_.switches) + " on " + readers + std::to_string(buses_.size()) +
        (buses_.size() == 1 ? " port\n\n" : " ports\n\n"));
  {
    std::unique_ptr<QuietTypedInput> quiet;
    if (live_) quiet.reset(new QuietTypedInput);
    startRuns();
    superviseUntilDone();
  }

  std::vector<RunRecord> records;
  for (const Run& r : runs_) records.push_back(recordOf(r));
  print("\n" + summaryText(records, secondsBetween(jobStarted_, jobEnded_),
                           live_ ? terminalColumns() : 0));
  bool recorded = logError_.empty();
  if (!recorded) {
    std::string ports;
    for (const std::string& p : notLogged_) ports += (ports.empty() ? "" : ", ") + p;
    printError("readerflash: cannot write the log '" + options_.logPath + "': " + logError_ +
               " (no row for " + ports + ")\n");
  }
  if (!recorder_.finish()) recorded = false;
  for (const Run& r : runs_) {
    if (r.transcriptError.empty()) continue;
    printError("readerflash: the transcript '" + r.transcriptPath +
               "' is incomplete: " + r.transcriptError + "\n");
    recorded = false;
  }

  if (interruptRequested()) return EXIT_INTERRUPTED;
  // A record that could not be kept fails the job: nobody should rely on it.
  bool allPassed = std::all_of(records.begin(), records.end(), runPassed);
  return allPassed && recorded ? EXIT_ALL_OK : EXIT_SOME_FAILED;
}

void Station::startRuns() {
  jobStarted_ = Clock::now();
  outputThread_ = std::thread([this] { followOutput(); });
  for (size_t bus = 0; bus < buses_.size(); ++bus)
    busThreads_.emplace_back([this, bus] { runBus(bus); });
}

// The thread of one port: its runs strictly one after another, in the order given.
// A reader that fails does not stop the next; a port that cannot be opened (or a
// tool that cannot be started) ends the bus's remaining runs at once with the same
// result, and after Ctrl+C no further run starts.
void Station::runBus(size_t bus) {
  std::vector<std::string> args;
  const Run* portFailed = nullptr;
  for (Run* run : buses_[bus]) {
    Run& r = *run;
    if (portFailed) {
      std::lock_guard<std::mutex> lock(mutex_);
      r.startTime = isoTimestampNow();
      r.started = r.ended = Clock::now();
      r.startError = portFailed->startError;
      r.output = portFailed->output;
      r.exit = portFailed->exit;
      r.begun = true;
      RunRow row = rowOf(r);
      // In the database before the run counts as finished, so that the job never
      // ends with a run unrecorded.
      recorder_.runEnded(r.index, row);
      r.finished = true;
      changed_.notify_all();
      continue;
    }
    if (!startRun(r, args)) continue;
    if (r.startError.empty()) follow(r);
    std::lock_guard<std::mutex> lock(mutex_);
    bool cannotConnect = !r.interrupted && !r.exit.signalled && r.exit.code == 1;
    if (!r.startError.empty() || cannotConnect) portFailed = &r;
  }
}

// Starts one run, under the mutex: the main thread ends only runs that have begun,
// no run begins after Ctrl+C, and no two children are started at once. False when
// it was not started for Ctrl+C.
bool Station::startRun(Run& r, std::vector<std::string>& args) {
  args.assign(1, r.port.toolArgument);
  if (!r.address.empty()) args.push_back("/a:" + r.address);
  args.insert(args.end(), r.toolSwitches.begin(), r.toolSwitches.end());
  std::lock_guard<std::mutex> lock(mutex_);
  r.startTime = isoTimestampNow();
  r.started = Clock::now();
  r.begun = true;
  if (interruptRequested()) {
    r.ended = r.started;
    r.interrupted = true;
    // In the database as in the log: a reader that never started is a row of both.
    recorder_.runNotStarted(r.index, rowOf(r));
    r.finished = true;
    changed_.notify_all();
    return false;
  }
  if (!recorder_.runStarting(r.index, r.port.name, r.startError) ||
      !r.child.start(toolPath_, args, r.startError)) {
    r.ended = r.started;
    recorder_.runEnded(r.index, rowOf(r));
    r.finished = true;
    changed_.notify_all();
  }
  return true;
}

// Output into the transcript and the parser; true once the last file is done.
bool Station::takeOutput(Run& run, const char* data, size_t size) {
  if (run.transcriptOpen && run.transcriptError.empty())
    run.transcript.write(data, size, run.transcriptError);
  std::lock_guard<std::mutex> lock(mutex_);
  run.output.feed(data, size);
  run.timing.observe(run.output.progress(), secondsBetween(jobStarted_, Clock::now()));
  return lastFileDone(run.output.progress(), switches_);
}

// The output thread. The tool prints a line per record; letting a board refresh's
// worth of output gather in the pipes takes it in one read a run instead of one per
// line, and one clock for all runs keeps readerflash's own time small (a pipe read
// is costly under Wine); the board shows no more than that anyway, and at 9600 baud
// a pipe holds far more than a refresh's worth of lines. Without runs to follow it
// sleeps until one comes.
void Station::followOutput() {
  char buffer[4096];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    std::vector<Run*> followed;
    for (Run& r : runs_)
      if (r.followed) followed.push_back(&r);
    if (outputDone_) return;
    if (followed.empty()) {
      followed_.wait(lock);
      continue;
    }
    const Clock::time_point nextPass = Clock::now() + BOARD_REFRESH;
    lock.unlock();
    for (Run* r : followed) {
      bool ended = false, lastFile = false;
      for (size_t got;
           !ended && !lastFile && (got = r->child.readAvailable(buffer, sizeof buffer, ended)) > 0;)
        lastFile = takeOutput(*r, buffer, got);
      if (!ended && !lastFile) continue;
      // Back to its bus's thread, which reads the rest at once.
      std::lock_guard<std::mutex> handBack(mutex_);
      r->followed = false;
      r->outputEnded = ended;
      followed_.notify_all();
    }
    lock.lock();
    followed_.wait_until(lock, nextPass, [this] { return outputDone_; });
  }
}

void Station::stopOutputThread() {
  if (!outputThread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputDone_ = true;
  }
  followed_.notify_all();
  outputThread_.join();
}

// The bus's thread for one run: its output followed, then how it ended.
void Station::follow(Run& run) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    run.followed = true;
    followed_.notify_all();
    followed_.wait(lock, [&run] { return !run.followed; });
  }
  // After the last file only the restart and the exit are left: read on at once,
  // so that the next reader on the bus starts without waiting for a refresh.
  char buffer[4096];
  if (!run.outputEnded)
    for (size_t got; (got = run.child.read(buffer, sizeof buffer)) > 0;)
      takeOutput(run, buffer, got);
  ChildExit exit = run.child.wait();
  RunRow row;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run.output.finish();
    run.timing.observe(run.output.progress(), secondsBetween(jobStarted_, Clock::now()));
    run.exit = exit;
    run.ended = Clock::now();
    // A run that ends after Ctrl+C was ended by it, unless it made it to exit code 0.
    run.interrupted = interruptRequested() && (exit.signalled || exit.code != 0);
    row = rowOf(run);
  }
  // In the database before the run counts as finished, so that the job never ends
  // with a run unrecorded.
  recorder_.runEnded(run.index, row);
  std::lock_guard<std::mutex> lock(mutex_);
  run.finished = true;
  changed_.notify_all();
}

// Printing happens with the mutex released: a terminal that holds its output
// (Ctrl+S, a selection in a console) must not hold up the reader threads and so
// the runs.
void Station::superviseUntilDone() {
  bool terminating = false, forced = false;
  Clock::time_point terminateAt{}, lastDrawn = Clock::now();
  std::string text, lastBoard;
  if (live_) {
    std::lock_guard<std::mutex> lock(mutex_);
    text = lastBoard = boardText();
  }
  print(text);
  boardHeight_ = lastBoardHeight_;
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto allDone = [this] {
      return std::all_of(runs_.begin(), runs_.end(), [](const Run& r) { return r.finished; });
    };
    if (!allDone()) changed_.wait_for(lock, BOARD_REFRESH);
    bool done = allDone();
    Clock::time_point now = Clock::now();
    if (interruptRequested() && !terminating) {
      terminating = true;
      terminateAt = now;
      for (Run& r : runs_)
        if (r.begun && !r.finished) r.child.terminate(false);
    }
    if (terminating && !forced && now - terminateAt > TERMINATE_GRACE) {
      forced = true;
      for (Run& r : runs_)
        if (r.begun && !r.finished) r.child.terminate(true);
    }
    text.clear();
    if (!live_) {
      text = finishedLines();
    } else if (done || now - lastDrawn >= BOARD_REFRESH) {
      // Drawn again only when a line has changed (a stage, a clock's second).
      std::string board = boardText();
      if (board != lastBoard) text = lastBoard = board;
      lastDrawn = now;
    }
    if (done) jobEnded_ = now;
    std::string rows = logRowsOfFinished();
    lock.unlock();
    // Each run's row as soon as it has ended: a readerflash that is killed later
    // still leaves the rows of the runs that had finished.
    appendToLog(rows);
    // Over the board drawn before: back up to its first line.
    if (live_ && !text.empty()) cursorUpLines(static_cast<int>(boardHeight_));
    print(text);
    if (live_ && !text.empty()) boardHeight_ = lastBoardHeight_;
    if (done) break;
  }
  for (std::thread& t : busThreads_)
    if (t.joinable()) t.join();
  stopOutputThread();
  for (Run& r : runs_) {
    std::string error;
    if (r.transcriptOpen && !r.transcript.close(error) && r.transcriptError.empty())
      r.transcriptError = error;
    r.transcriptOpen = false;
  }
}

}  // namespace runner

using runner::Station;

int runJob(const JobPlan& plan, JobRecorder& recorder, std::string& refusal) {
  Station station(plan, recorder);
  if (!station.prepare(refusal)) return -1;
  return station.run();
}

namespace {

int refuse(const std::string& message) {
  printError("readerflash: " + message + "\n");
  return EXIT_REFUSED;
}

int interrupted() {
  printError("readerflash: interrupted before any run started: nothing was run\n");
  return EXIT_INTERRUPTED;
}

}  // namespace

int runJobFromCommandLine(const StationOptions& options, const char* argv0) {
  JobRecorder recorder;
  JobPlan plan;
  std::string refusal;
  switch (makeJobPlan(options, argv0, recorder, plan, refusal)) {
    case PlanResult::Refused:
      return refuse(refusal);
    case PlanResult::Interrupted:
      return interrupted();
    case PlanResult::Planned:
      break;
  }
  int code = runJob(plan, recorder, refusal);
  if (code < 0) {
    recorder.finish();  // its numbers back: nothing ran
    return interruptRequested() ? interrupted() : refuse(refusal);
  }
  return code;
}
