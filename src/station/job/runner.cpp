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

  // The job ends in the database first: its last try to send the rows a server
  // did not take, so that the summary says which are still kept.
  std::string databaseError;
  const bool keptBefore = std::any_of(runs_.begin(), runs_.end(), [this](const Run& r) {
    return recorder_.notYetRecorded(r.index);
  });
  bool recorded = recorder_.finish(&databaseError);
  if (live_ && keptBefore) {
    // The rows sent at the end turn their lines on the board back to plain results.
    std::string board;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      board = boardText();
    }
    cursorUpLines(static_cast<int>(boardHeight_));
    print(board);
  }
  std::vector<RunRecord> records;
  for (const Run& r : runs_) records.push_back(shownRecordOf(r));
  print("\n" + summaryText(records, secondsBetween(jobStarted_, jobEnded_),
                           live_ ? terminalColumns() : 0));
  if (!logError_.empty()) {
    recorded = false;
    std::string ports;
    for (const std::string& p : notLogged_) ports += (ports.empty() ? "" : ", ") + p;
    printError("readerflash: cannot write the log '" + options_.logPath + "': " + logError_ +
               " (no row for " + ports + ")\n");
  }
  if (!databaseError.empty()) printError(databaseError);
  for (const Run& r : runs_) {
    if (r.transcriptError.empty()) continue;
    printError("readerflash: the transcript '" + r.transcriptPath +
               "' is incomplete: " + r.transcriptError + "\n");
    recorded = false;
  }

  if (interruptRequested()) return EXIT_INTERRUPTED;
  // A failed run says so first; runs that all passed but whose records could not
  // all be kept have a code of their own: nobody should rely on the records.
  bool allPassed = std::all_of(records.begin(), records.end(), runPassed);
  if (!allPassed) return EXIT_SOME_FAILED;
  return recorded ? EXIT_ALL_OK : EXIT_NOT_RECORDED;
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
      RunRow row;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        r.startTime = isoTimestampNow();
        r.started = r.ended = Clock::now();
        r.startError = portFailed->startError;
        r.output = portFailed->output;
        r.exit = portFailed->exit;
        r.begun = true;
        row = rowOf(r);
      }
      finishRun(r, row, RowKind::Ended);
      continue;
    }
    readBack(r);
    if (!startRun(r, args)) continue;
    if (r.startError.empty()) follow(r);
    std::lock_guard<std::mutex> lock(mutex_);
    bool cannotConnect = !r.interrupted && !r.exit.signalled && r.exit.code == 1;
    // A reader that could not be read back fails alone: the port itself worked.
    if ((!r.startError.empty() && !r.unreadable) || cannotConnect) portFailed = &r;
  }
}

// Starts one run, under the mutex: the main thread ends only runs that have begun,
// no run begins after Ctrl+C, and no two children are started at once. Its
// number's start is recorded before, without the mutex (see finishRun). False
// when it was not started for Ctrl+C.
bool Station::startRun(Run& r, std::vector<std::string>& args) {
  args.assign(1, r.port.toolArgument);
  if (!r.address.empty()) args.push_back("/a:" + r.address);
  args.insert(args.end(), r.toolSwitches.begin(), r.toolSwitches.end());
  std::string startError;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startError = r.startError;
  }
  const bool marked = startError.empty() && !interruptRequested() &&
                      recorder_.runStarting(r.index, r.port.name, startError);
  std::unique_lock<std::mutex> lock(mutex_);
  r.startTime = isoTimestampNow();
  r.started = Clock::now();
  r.begun = true;
  if (interruptRequested()) {
    // A number whose start was recorded stays started: voided at the job's end,
    // never handed out again.
    r.ended = r.started;
    r.interrupted = true;
    RunRow row = rowOf(r);
    lock.unlock();
    // In the database as in the log: a reader that never started is a row of both.
    finishRun(r, row, RowKind::NotStarted);
    return false;
  }
  if (!marked || !r.child.start(toolPath_, args, startError)) {
    r.startError = startError;
    r.ended = r.started;
    RunRow row = rowOf(r);
    lock.unlock();
    finishRun(r, row, RowKind::Ended);
    return true;
  }
  r.toolRan = true;
  return true;
}

// The run's row into the database, then the run counts as finished: so that the
// job never ends with a run unrecorded. Without the mutex: a server slow to answer
// (or gone, until the connection's limits give up on it) holds up this bus's
// thread alone, never the board, Ctrl+C or the other runs' output.
void Station::finishRun(Run& r, const RunRow& row, RowKind kind) {
  const bool recorded = kind == RowKind::Ended ? recorder_.runEnded(r.index, row)
                                               : recorder_.runNotStarted(r.index, row);
  std::lock_guard<std::mutex> lock(mutex_);
  r.notRecorded = !recorded;
  r.finished = true;
  changed_.notify_all();
}

// A reader whose last run may have given it one of the ledger's numbers without
// ending ok is read back first: the tool with /v alone (it restarts the reader at
// its end, ready for the run's own wake-up), its output into the transcript and a
// row of its own. A number this ledger gave that reader is then written again in
// place of the run's new one; anything else (no number read, a number of another
// ledger or reader) leaves the run its new number.
void Station::readBack(Run& r) {
  if (!switches_.serialFromRange || recorder_.numberToReadBack(r.index) < 0) return;
  std::vector<std::string> switches;
  if (!r.address.empty())
    switches.push_back("/a:" + r.address);
  else if (!switches_.addressSwitch.empty())
    switches.push_back(switches_.addressSwitch);
  switches.push_back("/v");
  const std::string startTime = isoTimestampNow();
  const Clock::time_point started = Clock::now();
  ToolOutput output;
  ChildExit exit;
  if (!runReadBack(r, switches, output, exit)) return;
  RunRow row = readBackRow(r, switches, output, exit);
  row.record.startTime = startTime;
  row.record.seconds = secondsBetween(started, Clock::now());
  recorder_.readBackEnded(row);
  if (row.record.end != RunRecord::End::Exited || row.record.code != 0) {
    // Left in its bootloader (exit 3 to 7, or stopped): the run's own wake-up would
    // only make it leave the bootloader, so the run does not start; switched off and
    // on, the next run gives it a new number. Any other failure (no port, no
    // bootloader) is the run's to report.
    std::lock_guard<std::mutex> lock(mutex_);
    r.toolRan = leftInBootloader(row.record);
    r.unreadable = row.record.end == RunRecord::End::Exited && r.toolRan;
    if (r.unreadable)
      r.startError = "its serial number could not be read back (" + resultText(row.record) +
                     "); switch it off and on, then run the same command again: it gets a new "
                     "number";
    return;
  }
  bool kept = false;
  std::string error;
  bool recorded = recorder_.keepHeldNumber(r.index, r.port.name, r.address,
                                           output.progress().serialNumber, kept, error);
  // The recorder is asked without the mutex: another bus may be writing to it.
  const int64_t serial = recorder_.serialFor(r.index);
  std::vector<std::string> ownSwitches = recorder_.switchesFor(r.index, options_.switches);
  std::vector<std::string> toolSwitches = recorder_.switchesFor(r.index, plan_.runSwitches);
  std::lock_guard<std::mutex> lock(mutex_);
  r.toolRan = false;  // the read back restarted it
  if (!recorded) r.startError = error;
  if (!kept) return;
  // The run now writes the number the reader holds: its switches and its number
  // (what its row says was written) both change.
  r.serial = serial;
  r.switches = ownSwitches;
  r.toolSwitches = toolSwitches;
}

// The read back's tool run, its output into output and the transcript; false when
// it did not start (Ctrl+C came first, or the tool cannot be started: the run then
// says why).
bool Station::runReadBack(Run& r, const std::vector<std::string>& switches, ToolOutput& output,
                          ChildExit& exit) {
  std::vector<std::string> args{r.port.toolArgument};
  args.insert(args.end(), switches.begin(), switches.end());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interruptRequested()) return false;
    std::string error;
    if (!r.readBack.start(toolPath_, args, error)) return false;
    r.readingBack = r.toolRan = true;
  }
  auto toTranscript = [&r](const std::string& text) {
    if (r.transcriptOpen && r.transcriptError.empty())
      r.transcript.write(text.data(), text.size(), r.transcriptError);
  };
  toTranscript("read back before the run: " + options_.tool + " " + switchesText(args) +
               TEXT_LINE_END + TEXT_LINE_END);
  char buffer[4096];
  for (size_t got; (got = r.readBack.read(buffer, sizeof buffer)) > 0;) {
    output.feed(buffer, got);
    toTranscript(std::string(buffer, got));
  }
  exit = r.readBack.wait();
  output.finish();
  toTranscript(std::string(TEXT_LINE_END) + "the run itself:" + TEXT_LINE_END);
  std::lock_guard<std::mutex> lock(mutex_);
  r.readingBack = false;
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
  finishRun(run, row, RowKind::Ended);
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
      for (Run& r : runs_) {
        if (r.begun && !r.finished) r.child.terminate(false);
        if (r.readingBack) r.readBack.terminate(false);
      }
    }
    if (terminating && !forced && now - terminateAt > TERMINATE_GRACE) {
      forced = true;
      for (Run& r : runs_) {
        if (r.begun && !r.finished) r.child.terminate(true);
        if (r.readingBack) r.readBack.terminate(true);
      }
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
