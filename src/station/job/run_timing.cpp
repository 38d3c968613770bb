/*
 * Turns the progress seen in a run into a rate, and the rate into times left and the texts that
 * show them. observe() keeps one span per firmware slot, and the estimates are computed from those
 * spans on request. A negative time means not known, and the estimate texts test for it before
 * calling durationText(). Nothing here locks, so callers on several threads must hold their own
 * lock.
 */
#include "station/job/run_timing.h"

#include <algorithm>
#include <cstdio>

void RunTiming::observe(const RunProgress& progress, double atSeconds) {
  if (progress.stage != RunStage::Flashing && progress.stage != RunStage::FileDone) return;
  int slot = progress.fileKind;
  if (slot < 0 || slot >= FIRMWARE_SLOTS) return;
  double share = progress.stage == RunStage::FileDone ? 1.0 : progress.percent / 100.0;
  share = std::min(std::max(share, 0.0), 1.0);
  FileSpan& span = spans_[slot];
  // The share at first sight is the baseline: records done before it have no measured time, so
  // they stay out of the rate.
  if (!span.seen) {
    span = {true, atSeconds, atSeconds, share, share};
    current_ = std::max(current_, slot);
    lastChangeAt_ = atSeconds;
    return;
  }
  // A repeated percentage moves no time, so lastAt stays at the last real advance and a stall does
  // not stretch the span.
  if (share != span.lastShare) {
    span.lastAt = atSeconds;
    span.lastShare = share;
    lastChangeAt_ = atSeconds;
  }
}

size_t RunTiming::recordsTotal() const {
  size_t total = 0;
  for (size_t n : records_) total += n;
  return total;
}

double RunTiming::recordsDone() const {
  double done = 0;
  // With current_ still -1 the loop does not run and the result is 0.
  for (int slot = 0; slot < FIRMWARE_SLOTS && slot <= current_; ++slot) {
    double share = slot < current_ ? 1.0 : spans_[slot].lastShare;
    done += share * static_cast<double>(records_[slot]);
  }
  return done;
}

double RunTiming::secondsLeft(double nowSeconds) const {
  double total = static_cast<double>(recordsTotal());
  double done = recordsDone();
  double seconds = flashingSeconds();
  // Dividing the floor by the time per record gives back the number of records timed.
  double timed = floorSeconds() / LINE_SECONDS_PER_RECORD;
  if (total <= 0 || done < ESTIMATE_FROM_SHARE * total || seconds <= 0 || timed <= 0) return -1;
  // With 1000 records, 250 done and 200 of them timed over 20 s, 750 * 20 / 200 gives 75 s; 5 s
  // after the last change, 70 are left.
  double left = (total - done) * seconds / timed - (nowSeconds - lastChangeAt_);
  return std::max(left, 0.0);
}

double RunTiming::flashingSeconds() const {
  double seconds = 0;
  for (const FileSpan& span : spans_)
    if (span.seen) seconds += span.lastAt - span.firstAt;
  return seconds;
}

double RunTiming::floorSeconds() const {
  double records = 0;
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
    if (spans_[slot].seen)
      records +=
          (spans_[slot].lastShare - spans_[slot].firstShare) * static_cast<double>(records_[slot]);
  return records * LINE_SECONDS_PER_RECORD;
}

double silentReaderSeconds(const std::string& tool) {
  return tool == "tarnwick" ? 12.0 : 14.5;
}

double busSecondsLeft(double currentLeft, double currentElapsed, double lastOkSeconds,
                      size_t waiting, bool currentSilent) {
  // A silent reader's wait is no measure of a run, so without an earlier good run perRun stays
  // unknown.
  double perRun = lastOkSeconds >= 0                   ? lastOkSeconds
                  : currentLeft >= 0 && !currentSilent ? currentElapsed + currentLeft
                                                       : -1;
  // With lastOkSeconds 60, 20 s elapsed, currentLeft unknown and two waiting, this is 40 and the
  // bus needs 160 s.
  double current = currentLeft >= 0
                       ? currentLeft
                       : (lastOkSeconds >= 0 ? std::max(lastOkSeconds - currentElapsed, 0.0) : -1);
  if (current < 0 || (waiting > 0 && perRun < 0)) return -1;
  return current + static_cast<double>(waiting) * perRun;
}

std::string durationText(double seconds) {
  // Rounding comes before the split, so 59.6 s shows as 1:00.
  long whole = static_cast<long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  return text;
}

std::string runEstimateText(double runLeft, size_t waiting, double busLeft) {
  std::string text;
  if (runLeft >= 0) text += ", " + durationText(runLeft) + " left";
  if (waiting > 0)
    text += "; " + std::to_string(waiting) + " waiting, bus " +
            (busLeft >= 0 ? durationText(busLeft) + " left" : std::string("time not known yet"));
  return text;
}

std::string jobEstimateText(size_t ended, size_t runs, double left) {
  std::string text = "Job: " + std::to_string(ended) + " of " + std::to_string(runs) +
                     (runs == 1 ? " run" : " runs") + " ended";
  if (ended < runs)
    text +=
        left >= 0 ? ", " + durationText(left) + " left" : std::string(", time left not known yet");
  return text;
}
