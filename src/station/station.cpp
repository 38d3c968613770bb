#include "station/station.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "station/host.h"
#include "station/ports/port_list.h"
#include "station/record/firmware_copy.h"
#include "station/record/job_log.h"
#include "station/record/record_file.h"
#include "station/runs/child_process.h"
#include "station/runs/interrupt.h"
#include "station/runs/run_report.h"
#include "station/runs/tool_output.h"
#include "station/runs/tool_switches.h"
#include "station/station_options.h"
#include "station/text/open_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int EXIT_ALL_OK = 0;
constexpr int EXIT_SOME_FAILED = 1;
constexpr int EXIT_REFUSED = 2;
constexpr int EXIT_INTERRUPTED = 130;

// How often the board is redrawn at most, and at least (its clocks move).
constexpr auto BOARD_REFRESH = std::chrono::milliseconds(100);
constexpr auto BOARD_CLOCK = std::chrono::seconds(1);
// After Ctrl+C a run is asked to end; one that has not ended after this is killed.
constexpr auto TERMINATE_GRACE = std::chrono::seconds(3);

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Unbuffered, each text written in one piece (host.h: how a console gets it).
void print(const std::string& text) {
  if (!text.empty()) printOut(text);
}

int refuse(const std::string& message) {
  printError("readerflash: " + message + "\n");
  return EXIT_REFUSED;
}

// One run of the tool on one port. The fields below the mutex line are shared
// between the run's reader thread and the main thread.
struct Run {
  PortSpec port;
  ChildProcess child;
  NewRecordFile transcript;
  bool transcriptOpen = false;
  std::string transcriptPath;
  std::string transcriptName;   // relative to the transcripts directory, for the log
  std::string transcriptError;  // why the transcript is incomplete; "" when it is whole
  std::string startTime;
  Clock::time_point started;
  std::string startError;  // why it did not start
  std::thread reader;
  bool reported = false;  // its line has been printed (no live board)
  bool logged = false;    // its row has been appended to the log (or tried)

  // Guarded by Station::mutex.
  ToolOutput output;
  bool finished = false;
  bool interrupted = false;
  ChildExit exit;
  Clock::time_point ended;
};

class Station {
 public:
  Station(const StationOptions& options, const std::string& toolPath)
      : options_(options), toolPath_(toolPath), switches_(readToolSwitches(options.switches)) {}
  ~Station();

  // Opens the log and the transcripts; false with a refusal when one cannot be
  // written.
  bool prepare(std::string& refusal);
  // Runs every port to its end; the exit code.
  int run();

 private:
  void startRuns();
  void follow(Run& run);
  void superviseUntilDone();
  std::string boardText();
  std::string finishedLines();
  RunRecord recordOf(const Run& run) const;
  std::string logRowsOfFinished();
  void appendToLog(const std::string& rows);
  bool checkLogPlace(std::string& refusal) const;
  bool openTranscripts(std::string& refusal);
  void removeTranscripts();
  std::string transcriptHeader(const Run& run) const;

  const StationOptions& options_;
  std::string toolPath_;
  ToolSwitches switches_;
  // Declared before the runs: removed after their children have ended.
  FirmwareCopies firmware_;
  std::vector<std::string> runSwitches_;  // the switches naming the copies
  JobLog log_;
  std::string logError_;                   // the first append that failed, "" when none
  std::vector<std::string> notLogged_;     // the ports whose rows are missing from the log
  std::vector<std::string> pendingPorts_;  // the ports of the rows being appended
  std::string jobFolder_;                  // the transcripts' folder of this job, "" until made
  std::list<Run> runs_;  // a list: runs are not moved once their threads hold them
  size_t portWidth_ = 0;
  bool live_ = false;
  size_t boardHeight_ = 0;      // lines of the board on the screen
  size_t lastBoardHeight_ = 0;  // lines of the board boardText() built last
  Clock::time_point jobStarted_, jobEnded_;

  std::mutex mutex_;
  std::condition_variable changed_;
};

Station::~Station() {
  for (Run& r : runs_)
    if (r.reader.joinable()) r.reader.join();
}

bool Station::prepare(std::string& refusal) {
  // The files first: a file that cannot be flashed leaves no log and no transcript.
  if (!firmware_.make(switches_, refusal)) return false;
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
  for (const PortSpec& port : options_.ports) {
    runs_.emplace_back();
    runs_.back().port = port;
    portWidth_ = std::max(portWidth_, port.name.size());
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
  const char* separators = PATH_SEPARATOR == '\\' ? "/\\" : "/";
  size_t cut = options_.logPath.find_last_of(separators);
  std::string folder = cut == std::string::npos ? "." : options_.logPath.substr(0, cut + 1);
  if (!samePlace(folder + "..", options_.transcriptsDir)) return true;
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
    const std::string base = transcriptFileName(r.port.name);
    std::string name = base;
    for (int n = 2; !names.insert(name).second; ++n)
      name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".txt";
    r.transcriptName = folder + PATH_SEPARATOR + name;
    r.transcriptPath = options_.transcriptsDir + PATH_SEPARATOR + r.transcriptName;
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
  print("readerflash " READERFLASH_VERSION ": " + options_.tool + " " +
        switchesText(options_.switches) + " on " + std::to_string(runs_.size()) +
        (runs_.size() == 1 ? " port\n\n" : " ports\n\n"));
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
  std::vector<std::string> args;
  for (Run& r : runs_) {
    args.assign(1, r.port.toolArgument);
    args.insert(args.end(), runSwitches_.begin(), runSwitches_.end());
    r.startTime = isoTimestampNow();
    r.started = Clock::now();
    if (!r.child.start(toolPath_, args, r.startError)) {
      std::lock_guard<std::mutex> lock(mutex_);
      r.finished = true;
      r.ended = r.started;
      continue;
    }
    r.reader = std::thread([this, &r] { follow(r); });
  }
}

// The reader thread of one run: its output into the transcript and the parser,
// then how it ended.
void Station::follow(Run& run) {
  char buffer[4096];
  for (;;) {
    size_t got = run.child.read(buffer, sizeof buffer);
    if (got == 0) break;
    if (run.transcriptOpen && run.transcriptError.empty())
      run.transcript.write(buffer, got, run.transcriptError);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run.output.feed(buffer, got);
    }
    // The tool prints a line per record. Letting a board refresh's worth of
    // output gather in the pipe takes it in one read instead of one per line,
    // which keeps readerflash's own time small (a pipe read is costly under
    // Wine); the board shows no more than that anyway, and at 9600 baud the pipe
    // holds far more than a refresh's worth of lines.
    std::this_thread::sleep_for(BOARD_REFRESH);
  }
  ChildExit exit = run.child.wait();
  std::lock_guard<std::mutex> lock(mutex_);
  run.output.finish();
  run.exit = exit;
  run.ended = Clock::now();
  run.finished = true;
  // A run that ends after Ctrl+C was ended by it, unless it made it to exit code 0.
  run.interrupted = interruptRequested() && (exit.signalled || exit.code != 0);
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
        if (!r.finished) r.child.terminate(false);
    }
    if (terminating && !forced && now - terminateAt > TERMINATE_GRACE) {
      forced = true;
      for (Run& r : runs_)
        if (!r.finished) r.child.terminate(true);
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
  for (Run& r : runs_)
    if (r.reader.joinable()) r.reader.join();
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
  const std::string switches = switchesText(options_.switches);
  pendingPorts_.clear();
  for (Run& r : runs_) {
    if (!r.finished || r.logged) continue;
    r.logged = true;
    rows += logRow(recordOf(r), options_.tool, switches, firmware_.hashes(), r.transcriptName);
    pendingPorts_.push_back(r.port.name);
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

// With mutex_ held. The board, fitted to the terminal; each line covers what the
// line held before, and a board grown shorter blanks the lines it no longer uses.
std::string Station::boardText() {
  Clock::time_point now = Clock::now();
  std::vector<BoardRun> board;
  for (const Run& r : runs_) {
    BoardRun b;
    b.port = r.port.name;
    b.finished = r.finished;
    if (r.finished) {
      b.record = recordOf(r);
      b.seconds = b.record.seconds;
    } else {
      b.progress = r.output.progress();
      b.seconds = secondsBetween(r.started, now);
    }
    board.push_back(b);
  }
  int columns = terminalColumns();
  std::vector<std::string> lines = boardLines(board, switches_, columns, terminalRows());
  if (lines.size() < boardHeight_) lines.resize(boardHeight_);
  lastBoardHeight_ = lines.size();
  std::string text;
  for (const std::string& line : lines)
    text += "\r" + line + clearToLineEnd(line.size(), columns) + "\n";
  return text;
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
  return record;
}

}  // namespace

int stationMain(int argc, char** argv) {
  consoleInit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StationOptions options;
  std::string refusal;
  // A switch the tool would receive changed could flash, or log, another file than
  // the one named. Said before what readerflash makes of the switch ('/a:３1' is
  // no address to it either): the name is what the technician must change.
  std::string unreceivable;
  auto dashes = std::find(args.begin(), args.end(), "--");
  for (auto s = dashes == args.end() ? dashes : dashes + 1; s != args.end() && unreceivable.empty();
       ++s) {
    std::string instead;
    if (!toolReceivesUnchanged(*s, instead))
      unreceivable = "'" + *s + "' after '--': the tool cannot receive such a name, it would get " +
                     instead + "; rename the file or use a folder without such characters";
  }
  if (!parseStationCommandLine(args, options, refusal)) {
    if (!unreceivable.empty()) return refuse(unreceivable);
    return refuse(refusal + " (see readerflash --help)");
  }
  switch (options.action) {
    case StationOptions::Action::Help:
      print("readerflash " READERFLASH_VERSION
            ": flashes several readers at once, one run of the tool per port.\n\n" +
            stationUsage());
      return EXIT_ALL_OK;
    case StationOptions::Action::Version:
      print("readerflash " READERFLASH_VERSION "\n");
      return EXIT_ALL_OK;
    case StationOptions::Action::List:
      print(portListText());
      return EXIT_ALL_OK;
    case StationOptions::Action::Run:
      break;
  }
  if (!unreceivable.empty()) return refuse(unreceivable);
  std::string toolPath = findTool(options.tool, argc > 0 ? argv[0] : nullptr);
  if (toolPath.empty())
    return refuse("cannot find " + options.tool + " beside readerflash or on the PATH");
  // From here Ctrl+C ends the job in order: the copies go with it.
  installInterruptHandler();
  Station station(options, toolPath);
  if (!station.prepare(refusal)) {
    if (!interruptRequested()) return refuse(refusal);
    printError("readerflash: interrupted before any run started: nothing was run\n");
    return EXIT_INTERRUPTED;
  }
  return station.run();
}
