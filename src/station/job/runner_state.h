// Inside the job's runner (job/runner.h): one run's state, and the Station that
// prepares the runs, starts and follows them and reports them. Split over
// runner.cpp (threads, children, Ctrl+C), runner_records.cpp (preparation,
// transcripts, the log's and the database's rows) and runner_board.cpp (the live
// board and the lines of ended runs). Not for use outside job/.
#pragma once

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
#include "station/job/recorder.h"
#include "station/job/run_timing.h"
#include "station/job/runner.h"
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

namespace runner {

using Clock = std::chrono::steady_clock;

// How often the board is redrawn at most, and at least (its clocks move).
constexpr auto BOARD_REFRESH = std::chrono::milliseconds(100);
constexpr auto BOARD_CLOCK = std::chrono::seconds(1);
// After Ctrl+C a run is asked to end; one that has not ended after this is killed.
constexpr auto TERMINATE_GRACE = std::chrono::seconds(3);

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Unbuffered, each text written in one piece (os/terminal.h: how a console gets it).
inline void print(const std::string& text) {
  if (!text.empty()) printOut(text);
}

// One run of the tool: a port, or one reader on a port's bus. The fields below
// the mutex line are shared between its bus's thread and the main thread.
struct Run {
  // As planned (PlannedRun); bus is the index into Station::buses_.
  PortSpec port;
  std::string address;
  size_t bus = 0;
  size_t index = 0;
  std::vector<std::string> switches, toolSwitches;
  int64_t serial = -1;
  ChildProcess child;
  ChildProcess readBack;  // the tool with /v alone, before the run (Station::readBack)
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
  bool notRecorded = false;  // its row could not be written to the run database
  ChildExit exit;
  Clock::time_point ended;
  RunTiming timing;
  bool begun = false;        // started (or given its bus's result) by its bus's thread
  bool readingBack = false;  // readBack is running
  bool toolRan = false;      // a tool was started for the reader (RunRecord::toolRan)
  bool unreadable = false;   // its read back failed in the bootloader: the run did not start
  // Its output is taken by the output thread (followOutput) until that hands it
  // back to the bus's thread: after the last file, or at the output's end.
  bool followed = false;
  bool outputEnded = false;
};

// How a run is shown and named: the port, with the reader's address on a bus.
inline std::string shownName(const Run& run) {
  return run.address.empty() ? run.port.name : run.port.name + "@" + run.address;
}

class Station {
 public:
  Station(const JobPlan& plan, JobRecorder& recorder)
      : plan_(plan),
        options_(plan.options),
        toolPath_(plan.toolPath),
        switches_(plan.switches),
        firmware_(plan.firmware),
        recorder_(recorder) {}
  ~Station();

  // The runs of the plan; opens the log and the transcripts. False with a refusal
  // when one cannot be written, and nothing of them left behind.
  bool prepare(std::string& refusal);
  // Runs every port to its end; the exit code.
  int run();

 private:
  void startRuns();
  void runBus(size_t bus);
  bool startRun(Run& run, std::vector<std::string>& args);
  enum class RowKind { Ended, NotStarted };
  void finishRun(Run& run, const RunRow& row, RowKind kind);
  void readBack(Run& run);
  bool runReadBack(Run& run, const std::vector<std::string>& switches, ToolOutput& output,
                   ChildExit& exit);
  RunRow readBackRow(const Run& run, const std::vector<std::string>& switches,
                     const ToolOutput& output, const ChildExit& exit) const;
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
  RunRecord shownRecordOf(const Run& run) const;
  RunRow rowOf(const Run& run) const;
  std::string logRowsOfFinished();
  void appendToLog(const std::string& rows);
  bool checkLogPlace(std::string& refusal) const;
  bool openTranscripts(std::string& refusal);
  void removeTranscripts();
  std::string transcriptHeader(const Run& run) const;

  const JobPlan& plan_;
  const StationOptions& options_;
  const std::string& toolPath_;
  const ToolSwitches& switches_;
  const FirmwareCopies& firmware_;
  JobRecorder& recorder_;
  JobLog log_;
  std::string logError_;                   // the first append that failed, "" when none
  std::vector<std::string> notLogged_;     // the ports whose rows are missing from the log
  std::vector<std::string> pendingPorts_;  // the ports of the rows being appended
  std::string jobFolder_;                  // the transcripts' folder of this job, "" until made
  std::list<Run> runs_;  // a list: runs are not moved once their threads hold them
  // The runs of each port in order; one thread per port runs them one after another.
  std::vector<std::vector<Run*>> buses_;
  std::vector<std::thread> busThreads_;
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

}  // namespace runner
