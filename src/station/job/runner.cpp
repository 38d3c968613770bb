#include "station/job/runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "station/job/board.h"
#include "station/job/firmware_copies.h"
#include "station/job/plan.h"
#include "station/job/run_timing.h"
#include "station/os/child_process.h"
#include "station/os/interrupt.h"
#include "station/os/open_file.h"
#include "station/os/record_file.h"
#include "station/os/terminal.h"
#include "station/os/tool_program.h"
#include "station/record/job_log.h"
#include "station/report/summary.h"
#include "station/tool/tool_output.h"
#include "station/tool/tool_switches.h"

namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// How often the board is redrawn at most, and at least (its clocks move).
constexpr auto BOARD_REFRESH = std::chrono::milliseconds(100);
constexpr auto BOARD_CLOCK = std::chrono::seconds(1);
// After Ctrl+C a run is asked to end; one that has not ended after this is killed.
constexpr auto TERMINATE_GRACE = std::chrono::seconds(3);

// Creates the directory and its missing parents; false with why.
bool makeDirectories(const std::string& path, std::string& error) {
  std::error_code ec;
  fs::create_directories(fs::u8path(path), ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  if (!fs::is_directory(fs::u8path(path), ec)) {
    error = "not a directory";
    return false;
  }
  return true;
}

// folder/name with this OS's separator.
std::string joined(const std::string& folder, const std::string& name) {
  return (fs::u8path(folder) / fs::u8path(name)).u8string();
}

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Unbuffered, each text written in one piece (os/terminal.h: how a console gets it).
void print(const std::string& text) {
  if (!text.empty()) printOut(text);
}

// One run of the tool: a port, or one reader on a port's bus. The fields below
// the mutex line are shared between its bus's thread and the main thread.
struct Run {
  PortSpec port;
  std::string address;  // "" when the port carries no addresses
  size_t bus = 0;       // index into Station::buses_
  size_t index = 0;     // in the job's order
  // The switches as the technician gave them and as the tool gets them (the
  // firmware files its copies), each with the run's serial number in place of the
  // '*' of /s:*:.
  std::vector<std::string> switches, toolSwitches;
  ChildProcess child;
  NewRecordFile transcript;
  bool transcriptOpen = false;
  std::string transcriptPath;
  std::string transcriptName;   // relative to the transcripts directory, for the log
  std::string transcriptError;  // why the transcript is incomplete; "" when it is whole
  std::string startTime;
  Clock::time_point started;
  std::string startError;  // why it did not start
  bool reported = false;   // its line has been printed (no live board)
  bool logged = false;     // its row has been appended to the log (or tried)

  // Guarded by Station::mutex.
  ToolOutput output;
  bool finished = false;
  bool interrupted = false;
  ChildExit exit;
  Clock::time_point ended;
  RunTiming timing;
  bool begun = false;  // started (or given its bus's result) by its bus's thread
  // Its output is taken by the output thread (followOutput) until that hands it
  // back to the bus's thread: after the last file, or at the output's end.
  bool followed = false;
  bool outputEnded = false;
};

// How a run is shown and named: the port, with the reader's address on a bus.
std::string shownName(const Run& run) {
  return run.address.empty() ? run.port.name : run.port.name + "@" + run.address;
}

class Station {
 public:
  Station(const StationOptions& options, const std::string& toolPath, JobRecorder& recorder,
          const JobFile* jobFile)
      : options_(options),
        toolPath_(toolPath),
        switches_(readToolSwitches(options.switches)),
        recorder_(recorder),
        jobFile_(jobFile) {}
  ~Station();

  // Opens the log and the transcripts; false with a refusal when one cannot be
  // written.
  bool prepare(std::string& refusal);
  // Runs every port to its end; the exit code.
  int run();

 private:
  void startRuns();
  void runBus(size_t bus);
  bool startRun(Run& run, std::vector<std::string>& args);
  void follow(Run& run);
  void followOutput();
  bool takeOutput(Run& run, const char* data, size_t size);
  void stopOutputThread();
  void superviseUntilDone();
  std::string boardText();
  std::string jobLine(Clock::time_point now);
  std::string estimateOf(const Run& run, Clock::time_point now);
  std::string finishedLines();
  RunRecord recordOf(const Run& run) const;
  RunRow rowOf(const Run& run) const;
  std::string logRowsOfFinished();
  void appendToLog(const std::string& rows);
  bool checkLogPlace(std::string& refusal) const;
  bool openTranscripts(std::string& refusal);
  void removeTranscripts();
  std::string transcriptHeader(const Run& run) const;

  const StationOptions& options_;
  std::string toolPath_;
  ToolSwitches switches_;
  JobRecorder& recorder_;
  const JobFile* jobFile_;  // the job file run, or nullptr
  // Declared before the runs: removed after their children have ended.
  FirmwareCopies firmware_;
  std::vector<std::string> runSwitches_;  // the switches naming the copies
  JobLog log_;
  std::string logError_;                   // the first append that failed, "" when none
  std::vector<std::string> notLogged_;     // the ports whose rows are missing from the log
  std::vector<std::string> pendingPorts_;  // the ports of the rows being appended
  std::string jobFolder_;                  // the transcripts' folder of this job, "" until made
  std::list<Run> runs_;  // a list: runs are not moved once their threads hold them
  // The runs of each port in order; one thread per port runs them one after another.
  std::vector<std::vector<Run*>> buses_;
  std::vector<std::thread> busThreads_;
  SlotRecords records_{};
  size_t portWidth_ = 0;
  bool live_ = false;
  size_t boardHeight_ = 0;      // lines of the board on the screen
  size_t lastBoardHeight_ = 0;  // lines of the board boardText() built last
  Clock::time_point jobStarted_, jobEnded_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // The output thread: one for all runs, so that their output is gathered on one
  // clock instead of one per run.
  std::thread outputThread_;
  bool outputDone_ = false;           // guarded by mutex_
  std::condition_variable followed_;  // a run handed to or back from the output thread
};

Station::~Station() {
  stopOutputThread();
  for (std::thread& t : busThreads_)
    if (t.joinable()) t.join();
}

bool Station::prepare(std::string& refusal) {
  // The files first: a file that cannot be flashed leaves no log and no transcript.
  if (!firmware_.make(switches_, refusal)) return false;
  if (jobFile_ && !copiesMatchPins(*jobFile_, firmware_.hashes(), refusal)) return false;
  runSwitches_ = firmware_.runSwitches(options_.switches);
  // The copies live in the system's temporary folder, whose name the technician
  // did not write; on Windows it too must reach the tool unchanged.
  for (const std::string& s : runSwitches_) {
    std::string instead;
    if (toolReceivesUnchanged(s, instead)) continue;
    refusal = "the firmware copy '" + s + "' cannot reach the tool unchanged, it would get " +
              instead + "; set TMP and TEMP to a folder without such characters";
    return false;
  }
  // Ctrl+C while the files were read and copied: nothing has run, nothing is kept.
  if (interruptRequested()) return false;
  std::string error;
  if (!options_.transcriptsDir.empty() && !makeDirectories(options_.transcriptsDir, error)) {
    refusal = "cannot make the transcripts directory '" + options_.transcriptsDir + "': " + error;
    return false;
  }
  if (!checkLogPlace(refusal)) return false;
  // The records of the files the runs flash: what their time left is counted in.
  records_ = firmware_.dataRecords();
  for (const PortSpec& port : options_.ports) {
    buses_.emplace_back();
    std::vector<std::string> addresses = port.addresses;
    if (addresses.empty()) addresses.push_back("");
    for (const std::string& address : addresses) {
      runs_.emplace_back();
      Run& r = runs_.back();
      r.port = port;
      r.address = address;
      r.bus = buses_.size() - 1;
      r.timing = RunTiming(records_);
      r.index = runs_.size() - 1;
      r.switches = recorder_.switchesFor(r.index, options_.switches);
      r.toolSwitches = recorder_.switchesFor(r.index, runSwitches_);
      buses_.back().push_back(&r);
      portWidth_ = std::max(portWidth_, shownName(r).size());
    }
  }
  if (!openTranscripts(refusal)) {
    removeTranscripts();
    return false;
  }
  // The log last: a job refused leaves no log made for it. Its own job folder is
  // the one thing that goes again.
  if (!options_.logPath.empty() && !log_.open(options_.logPath, error)) {
    refusal = "cannot write the log '" + options_.logPath + "': " + error;
    removeTranscripts();
    return false;
  }
  return true;
}

// The job folder and the transcripts this job made, before any run started.
void Station::removeTranscripts() {
  if (jobFolder_.empty()) return;
  for (Run& r : runs_) {
    std::string error;
    if (r.transcriptOpen) r.transcript.close(error);
    r.transcriptOpen = false;
    if (!r.transcriptPath.empty()) removeRecordFile(r.transcriptPath);
  }
  removeJobDirectory(options_.transcriptsDir, jobFolder_);
}

// A log among the transcripts' job folders would stand where a transcript goes.
bool Station::checkLogPlace(std::string& refusal) const {
  if (options_.logPath.empty() || options_.transcriptsDir.empty()) return true;
  fs::path folder = fs::u8path(options_.logPath).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  if (!fs::equivalent(folder / "..", fs::u8path(options_.transcriptsDir), ec)) return true;
  refusal = "the log '" + options_.logPath + "' is in a job folder of the transcripts directory '" +
            options_.transcriptsDir + "': give it a place outside those folders";
  return false;
}

// Each job's transcripts in a folder of its own, named by the job's start, so that
// no job writes over or into another's.
bool Station::openTranscripts(std::string& refusal) {
  if (options_.transcriptsDir.empty()) return true;
  std::string folder, error;
  if (!createJobDirectory(options_.transcriptsDir, jobFolderNameNow(), folder, error)) {
    refusal = "cannot make a job folder in '" + options_.transcriptsDir + "': " + error;
    return false;
  }
  jobFolder_ = folder;
  std::set<std::string> names;
  for (Run& r : runs_) {
    // Two odd device paths may give one name: the later gets a number.
    const std::string base = transcriptFileName(shownName(r));
    std::string name = base;
    for (int n = 2; !names.insert(name).second; ++n)
      name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".txt";
    r.transcriptName = joined(folder, name);
    r.transcriptPath = joined(options_.transcriptsDir, r.transcriptName);
    std::string header = transcriptHeader(r);
    bool created = r.transcript.create(r.transcriptPath, error);
    r.transcriptOpen = created;
    if (!created || !r.transcript.write(header.data(), header.size(), error)) {
      refusal = "cannot write the transcript '" + r.transcriptPath + "': " + error;
      // Only a file this job created goes again.
      if (!created) r.transcriptPath.clear();
      return false;
    }
  }
  return true;
}

// Above the tool's output: what ran, with the names exactly as given (the log may
// show a name with an apostrophe before it), then an empty line.
std::string Station::transcriptHeader(const Run& run) const {
  static const char* const kinds[FIRMWARE_SLOTS] = {"os file", "application file",
                                                    "full image file"};
  std::string text = "readerflash " READERFLASH_VERSION " transcript" + std::string(TEXT_LINE_END);
  text += "port: " + run.port.name + TEXT_LINE_END;
  if (!run.address.empty()) text += "address: " + run.address + TEXT_LINE_END;
  text += "tool: " + options_.tool + TEXT_LINE_END;
  text += "switches: " + switchesText(options_.switches) + TEXT_LINE_END;
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    if (firmware_.hashes()[slot].path.empty()) continue;
    text += std::string(kinds[slot]) + ": " + firmware_.hashes()[slot].path + TEXT_LINE_END;
    if (!firmware_.hashes()[slot].sha256.empty())
      text +=
          std::string(kinds[slot]) + " sha256: " + firmware_.hashes()[slot].sha256 + TEXT_LINE_END;
  }
  return text + TEXT_LINE_END;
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

// With mutex_ held: what the run database keeps of the run.
RunRow Station::rowOf(const Run& run) const {
  RunRow row;
  row.record = recordOf(run);
  row.tool = options_.tool;
  row.switches = switchesText(run.switches);
  row.files = firmware_.hashes();
  row.transcript = run.transcriptName;
  const RunProgress& progress = run.output.progress();
  row.reader.serialNumber = progress.serialNumber;
  row.reader.readerAddress = progress.readerAddress;
  row.reader.hostAddress = progress.hostAddress;
  row.reader.osEraseCounter = progress.osEraseCounter;
  row.reader.appEraseCounter = progress.appEraseCounter;
  row.reader.systemAreaWritten = progress.systemAreaWritten;
  row.reader.osErases = progress.osErases;
  row.reader.appErases = progress.appErases;
  // What /s: asked to write, with the run's own number for /s:*:.
  row.systemAreaSwitch = switches_.systemArea;
  int64_t handedOut = recorder_.serialFor(run.index);
  if (switches_.serialFromRange && handedOut >= 0) row.systemAreaSwitch.serial = handedOut;
  return row;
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

// With mutex_ held: the log rows of the runs that have ended since the last call,
// their ports noted as missing until the rows are written.
std::string Station::logRowsOfFinished() {
  std::string rows;
  if (options_.logPath.empty()) return rows;
  const JobStamp job{recorder_.job().name, recorder_.job().sha256};
  pendingPorts_.clear();
  for (Run& r : runs_) {
    if (!r.finished || r.logged) continue;
    r.logged = true;
    // Each run's own switches: a serial number handed out stands in them.
    rows += logRow(rowOf(r), job);
    pendingPorts_.push_back(shownName(r));
  }
  return rows;
}

// Without mutex_: appends the rows under the log's own lock; a failure is kept
// for the end of the job.
void Station::appendToLog(const std::string& rows) {
  if (rows.empty()) return;
  std::string error;
  if (log_.append(rows, error)) return;
  if (logError_.empty()) logError_ = error;
  notLogged_.insert(notLogged_.end(), pendingPorts_.begin(), pendingPorts_.end());
}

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
      b.record = recordOf(r);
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

// With mutex_ held: the time left of each port's bus, as busSecondsLeft counts it
// (negative when not known); a bus whose runs have all ended has none.

struct BusLeft {
  bool done = true;
  double seconds = 0;
  size_t waiting = 0;
};

BusLeft busLeft(const std::vector<Run*>& bus, Clock::time_point now, Clock::time_point epoch) {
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
  double runLeft = current ? current->timing.secondsLeft(secondsBetween(epoch, now)) : -1;
  double elapsed = current ? secondsBetween(current->started, now) : 0;
  result.seconds = busSecondsLeft(runLeft, elapsed, lastOk, result.waiting);
  return result;
}

// With mutex_ held: the first line of the board, the whole job's time left.
std::string Station::jobLine(Clock::time_point now) {
  size_t ended = 0;
  for (const Run& r : runs_)
    if (r.finished) ++ended;
  double left = 0;
  bool known = true;
  for (const std::vector<Run*>& bus : buses_) {
    BusLeft b = busLeft(bus, now, jobStarted_);
    if (b.done) continue;
    if (b.seconds < 0) known = false;
    left = std::max(left, b.seconds);
  }
  return jobEstimateText(ended, runs_.size(), known ? left : -1);
}

// With mutex_ held: what follows the stage of a running run on the board.
std::string Station::estimateOf(const Run& run, Clock::time_point now) {
  BusLeft b = busLeft(buses_[run.bus], now, jobStarted_);
  return runEstimateText(run.timing.secondsLeft(secondsBetween(jobStarted_, now)), b.waiting,
                         b.seconds);
}

// With mutex_ held: a line for each run that has ended since the last call.
std::string Station::finishedLines() {
  std::string text;
  for (Run& r : runs_) {
    if (!r.finished || r.reported) continue;
    r.reported = true;
    text += finishedLine(recordOf(r), portWidth_) + "\n";
  }
  return text;
}

// With mutex_ held, or after the reader threads have ended.
RunRecord Station::recordOf(const Run& run) const {
  RunRecord record;
  record.port = run.port.name;
  record.address = run.address;
  record.flashSeconds = run.timing.flashingSeconds();
  record.floorSeconds = run.timing.floorSeconds();
  record.startTime = run.startTime;
  record.seconds = secondsBetween(run.started, run.ended);
  const RunProgress& progress = run.output.progress();
  record.serialNumber = progress.serialNumber;
  if (!run.startError.empty()) {
    record.end = RunRecord::End::NotStarted;
    record.message = run.startError;
  } else if (run.interrupted) {
    record.end = RunRecord::End::Interrupted;
  } else if (run.exit.signalled) {
    record.end = RunRecord::End::Signalled;
    record.code = run.exit.code;
  } else {
    record.end = RunRecord::End::Exited;
    record.code = run.exit.code;
    if (record.code != 0) record.message = textFromTool(progress.errorMessage);
  }
  // Without a verify report, the serial number the run wrote.
  int64_t handedOut = recorder_.serialFor(run.index);
  if (record.serialNumber.empty() && progress.systemAreaWritten && handedOut >= 0)
    record.serialNumber = std::to_string(handedOut);
  return record;
}

}  // namespace

int runJob(const StationOptions& options, const std::string& toolPath, JobRecorder& recorder,
           const JobFile* jobFile, std::string& refusal) {
  Station station(options, toolPath, recorder, jobFile);
  if (!station.prepare(refusal)) return -1;
  return station.run();
}

namespace {

int refuse(const std::string& message) {
  printError("readerflash: " + message + "\n");
  return EXIT_REFUSED;
}

}  // namespace

int runJobFromCommandLine(StationOptions& options, const char* argv0) {
  JobFile jobFile;
  JobInfo job;
  SerialRange range;
  std::string refusal;
  if (!planJob(options, jobFile, job, range, refusal)) return refuse(refusal);
  std::string toolPath = findTool(options.tool, argv0);
  if (toolPath.empty())
    return refuse("cannot find " + options.tool + " beside readerflash or on the PATH");
  size_t readers = 0;
  for (const PortSpec& port : options.ports) readers += std::max<size_t>(1, port.addresses.size());
  JobRecorder recorder;
  if (!recorder.prepare(options, job, range, readers, refusal)) return refuse(refusal);
  // From here Ctrl+C ends the job in order: the copies go with it.
  installInterruptHandler();
  int code =
      runJob(options, toolPath, recorder, options.jobPath.empty() ? nullptr : &jobFile, refusal);
  if (code < 0) {
    recorder.finish();  // its numbers back: nothing ran
    if (!interruptRequested()) return refuse(refusal);
    printError("readerflash: interrupted before any run started: nothing was run\n");
    return EXIT_INTERRUPTED;
  }
  return code;
}
