// How long a run's flashing takes, how long it has left, and what the line allows.
// The tool prints a percentage after each record; readerflash knows how many data
// records each file holds, so from the progress seen and when it was seen it has
// the rate so far, the time left, and the line's floor for the records timed.
// Pure: the caller gives the times (seconds on any one clock).
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "station/report/line_floor.h"
#include "station/tool/tool_output.h"
#include "station/tool/tool_switches.h"

// The data records of each firmware file of the job, by slot (0 for none).
using SlotRecords = std::array<size_t, FIRMWARE_SLOTS>;

// An estimate is shown once this share of the run's records is done.
constexpr double ESTIMATE_FROM_SHARE = 0.03;
class RunTiming {
 public:
  explicit RunTiming(const SlotRecords& records = SlotRecords{}) : records_(records) {}

  // The run's progress as it stood at atSeconds; later calls carry later times.
  void observe(const RunProgress& progress, double atSeconds);

  // The data records of the run's files, and those done (a file's share by its
  // percentage; the files before the one being flashed whole).
  size_t recordsTotal() const;
  double recordsDone() const;

  // Seconds left of the flashing: the records left at the rate so far, counted
  // down from the last progress to nowSeconds (never below 0). Negative while not
  // known: less than ESTIMATE_FROM_SHARE done, or no time measured yet.
  double secondsLeft(double nowSeconds) const;

  // Each file from its first to its last progress seen, summed: the time taken and
  // the line's floor for the records in those spans.
  double flashingSeconds() const;
  double floorSeconds() const;

 private:
  struct FileSpan {
    bool seen = false;
    double firstAt = 0, lastAt = 0;
    double firstShare = 0, lastShare = 0;  // 0..1 of the file's records
  };

  SlotRecords records_;
  std::array<FileSpan, FIRMWARE_SLOTS> spans_{};
  int current_ = -1;  // the slot being flashed, -1 before the first
  double lastChangeAt_ = 0;
};

// How long the tool takes from its start to give up on a reader that does not
// answer (a bus address with no reader behind it, a bootloader that stays silent):
// its requests around the ten-second window. 14.5 s for dostrel, 12 s for tarnwick.
double silentReaderSeconds(const std::string& tool);

// The time left for a bus: the running reader's, then each waiting reader at the
// time one run takes (the last run on this bus that ended ok, or else the running
// one's elapsed time plus its time left). currentLeft and lastOkSeconds negative
// when not known; so is the result when it cannot be told. currentSilent: the
// running reader did not answer, and its time left (currentLeft) is what the tool
// waits before it gives up (silentReaderSeconds), which says nothing of a run's.
double busSecondsLeft(double currentLeft, double currentElapsed, double lastOkSeconds,
                      size_t waiting, bool currentSilent = false);

// "1:05", "12:00", "1:02:03".
std::string durationText(double seconds);

// What follows a running run's stage on the board: ", 1:05 left" once its time
// left is known (runLeft not negative), and with readers waiting on its bus
// "; 2 waiting, bus 4:10 left" (or "bus time not known yet").
std::string runEstimateText(double runLeft, size_t waiting, double busLeft);

// The board's first line: "Job: 2 of 6 runs ended, 3:10 left", "..., time left not
// known yet" while left is negative, and no time once every run has ended.
std::string jobEstimateText(size_t ended, size_t runs, double left);
