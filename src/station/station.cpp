#include "station/station.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "station/host.h"
#include "station/job_commands.h"
#include "station/job_database.h"
#include "station/ports/port_list.h"
#include "station/record/file_hash.h"
#include "station/record/job_log.h"
#include "station/runs/child_process.h"
#include "station/runs/interrupt.h"
#include "station/runs/run_report.h"
#include "station/runs/tool_output.h"
#include "station/runs/tool_switches.h"
#include "station/station_options.h"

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

// Through the platform's console: unbuffered, each text written in one piece.
void print(const std::string& text) {
  if (!text.empty()) consolePrint("%s", text.c_str());
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "readerflash: %s\n", message.c_str());
  return EXIT_REFUSED;
}

// One run of the tool on one port. The fields below the mutex line are shared
// between the run's reader thread and the main thread.
struct Run {
  PortSpec port;
  size_t index = 0;                   // in the job's order
  std::vector<std::string> switches;  // the tool's, with the run's serial number in place
  ChildProcess child;
  std::FILE* transcript = nullptr;
  std::string transcriptPath;
  std::string transcriptError;  // why the transcript is incomplete; "" when it is whole
  std::string startTime;
  Clock::time_point started;
  std::string startError;  // why it did not start
  std::thread reader;
  bool reported = false;  // its line has been printed (no live board)

  // Guarded by Station::mutex.
  ToolOutput output;
  bool finished = false;
  bool interrupted = false;
  ChildExit exit;
  Clock::time_point ended;
};

class Station {
 public:
  Station(const StationOptions& options, const std::string& toolPath, JobRecorder& recorder)
      : options_(options),
        toolPath_(toolPath),
        switches_(readToolSwitches(options.switches)),
        recorder_(recorder) {}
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
  RunRow rowOf(const Run& run) const;
  bool writeLog(const std::vector<RunRecord>& records);

  const StationOptions& options_;
  std::string toolPath_;
  ToolSwitches switches_;
  JobRecorder& recorder_;
  std::array<FirmwareHash, FIRMWARE_SLOTS> hashes_;
  JobLog log_;
  std::list<Run> runs_;  // a list: runs are not moved once their threads hold them
  size_t portWidth_ = 0;
  bool live_ = false;
  Clock::time_point jobStarted_, jobEnded_;

  std::mutex mutex_;
  std::condition_variable changed_;
};

Station::~Station() {
  for (Run& r : runs_) {
    if (r.reader.joinable()) r.reader.join();
    if (r.transcript) std::fclose(r.transcript);
  }
}

bool Station::prepare(std::string& refusal) {
  std::string error;
  if (!options_.logPath.empty() && !log_.open(options_.logPath, error)) {
    refusal = "cannot write the log '" + options_.logPath + "': " + error;
    return false;
  }
  if (!options_.transcriptsDir.empty() && !makeDirectories(options_.transcriptsDir, error)) {
    refusal = "cannot make the transcripts directory '" + options_.transcriptsDir + "': " + error;
    return false;
  }
  std::set<std::string> transcriptNames;
  for (const PortSpec& port : options_.ports) {
    runs_.emplace_back();
    Run& r = runs_.back();
    r.port = port;
    r.index = runs_.size() - 1;
    r.switches = recorder_.switchesFor(r.index, options_.switches);
    portWidth_ = std::max(portWidth_, port.name.size());
    if (options_.transcriptsDir.empty()) continue;
    // Two odd device paths may give one name: the later gets a number.
    const std::string base = transcriptFileName(port.name);
    std::string name = base;
    for (int n = 2; !transcriptNames.insert(name).second; ++n)
      name = base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".txt";
    r.transcriptPath = options_.transcriptsDir + PATH_SEPARATOR + name;
    r.transcript = std::fopen(r.transcriptPath.c_str(), "wb");
    if (!r.transcript) {
      refusal = "cannot write the transcript '" + r.transcriptPath + "': " + std::strerror(errno);
      return false;
    }
  }
  // For the log and the run database.
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    hashes_[slot].path = switches_.firmware[slot];
    // A file that cannot be read is left to the tool to report; its hash stays empty.
    if (!hashes_[slot].path.empty()) fileSha256(hashes_[slot].path, hashes_[slot].sha256, error);
  }
  return true;
}

int Station::run() {
  installInterruptHandler();
  live_ = prepareLiveBoard();
  print("readerflash " READERFLASH_VERSION ": " + options_.tool + " " +
        switchesText(options_.switches) + " on " + std::to_string(runs_.size()) +
        (runs_.size() == 1 ? " port\n\n" : " ports\n\n"));
  startRuns();
  superviseUntilDone();

  std::vector<RunRecord> records;
  for (const Run& r : runs_) records.push_back(recordOf(r));
  print("\n" + summaryText(records, secondsBetween(jobStarted_, jobEnded_)));
  bool recorded = options_.logPath.empty() || writeLog(records);
  if (!recorder_.finish()) recorded = false;
  for (const Run& r : runs_) {
    if (r.transcriptError.empty()) continue;
    std::fprintf(stderr, "readerflash: the transcript '%s' is incomplete: %s\n",
                 r.transcriptPath.c_str(), r.transcriptError.c_str());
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
    args.insert(args.end(), r.switches.begin(), r.switches.end());
    r.startTime = isoTimestampNow();
    r.started = Clock::now();
    if (!recorder_.runStarting(r.index, r.port.name, r.startError) ||
        !r.child.start(toolPath_, args, r.startError)) {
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
    if (run.transcript && run.transcriptError.empty() &&
        std::fwrite(buffer, 1, got, run.transcript) != got)
      run.transcriptError = std::strerror(errno);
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
  RunRow row;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run.output.finish();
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
  row.files = hashes_;
  row.transcript = run.transcriptPath;
  row.progress = run.output.progress();
  readSystemAreaSwitch(run.switches, row);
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
    lock.unlock();
    // Over the board drawn before: back up to its first line.
    if (live_ && !text.empty()) cursorUpLines(static_cast<int>(runs_.size()));
    print(text);
    if (done) break;
  }
  for (Run& r : runs_)
    if (r.reader.joinable()) r.reader.join();
  for (Run& r : runs_) {
    if (r.transcript && std::fclose(r.transcript) != 0 && r.transcriptError.empty())
      r.transcriptError = std::strerror(errno);
    r.transcript = nullptr;
  }
}

// With mutex_ held. The board: one line per port, each covering what the line
// held before.
std::string Station::boardText() {
  int columns = terminalColumns();
  std::string text;
  Clock::time_point now = Clock::now();
  for (const Run& r : runs_) {
    std::string line;
    if (r.finished) {
      RunRecord record = recordOf(r);
      line = boardLine(r.port.name, portWidth_, record.seconds, resultText(record), columns);
    } else {
      line = boardLine(r.port.name, portWidth_, secondsBetween(r.started, now),
                       stageText(r.output.progress(), switches_), columns);
    }
    text += "\r" + line + clearToLineEnd(line.size(), columns) + "\n";
  }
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
  // Without a verify report, the serial number the run wrote.
  int64_t handedOut = recorder_.serialFor(run.index);
  if (record.serialNumber.empty() && progress.systemAreaWritten && handedOut >= 0)
    record.serialNumber = std::to_string(handedOut);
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
    if (record.code != 0) record.message = progress.errorMessage;
  }
  return record;
}

bool Station::writeLog(const std::vector<RunRecord>& records) {
  std::string rows;
  const JobStamp job{recorder_.job().name, recorder_.job().sha256};
  // Each run's own switches: a serial number handed out stands in them.
  auto run = runs_.begin();
  for (const RunRecord& r : records)
    rows += logRow(r, options_.tool, switchesText((run++)->switches), hashes_, job);
  std::string error;
  if (log_.append(rows, error)) return true;
  std::fprintf(stderr, "readerflash: cannot write the log '%s': %s\n", options_.logPath.c_str(),
               error.c_str());
  return false;
}

}  // namespace

int stationMain(int argc, char** argv) {
  consoleInit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StationOptions options;
  std::string refusal;
  if (!parseStationCommandLine(args, options, refusal))
    return refuse(refusal + " (see readerflash --help)");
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
    case StationOptions::Action::SaveJob:
      return saveJobFile(options);
    case StationOptions::Action::SerialsStatus:
    case StationOptions::Action::History:
    case StationOptions::Action::Export:
      return queryDatabase(options);
    case StationOptions::Action::Run:
      break;
  }
  JobFile jobFile;
  JobInfo job;
  job.id = newJobId();
  job.host = hostName();
  if (!options.jobPath.empty() && !loadJobFile(options, jobFile, job, refusal))
    return refuse(refusal);
  SerialRange range;
  if (!options.serials.empty() && !readSerialRange(options.serials, range, refusal))
    return refuse(refusal);
  if (!checkSerialSwitches(options.switches, range, refusal)) return refuse(refusal);
  std::string toolPath = findTool(options.tool, argc > 0 ? argv[0] : nullptr);
  if (toolPath.empty())
    return refuse("cannot find " + options.tool + " beside readerflash or on the PATH");
  JobRecorder recorder;
  if (!recorder.prepare(options, job, range, options.ports.size(), refusal)) return refuse(refusal);
  Station station(options, toolPath, recorder);
  if (!station.prepare(refusal)) {
    recorder.finish();  // its numbers back: nothing ran
    return refuse(refusal);
  }
  return station.run();
}
