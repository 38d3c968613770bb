#include "station/runs/run_report.h"

#include <algorithm>
#include <cstdio>

#include "station/runs/run_timing.h"

namespace {

// The tool's exit codes.
const char* exitMeaning(int code) {
  switch (code) {
    case 0:
      return "ok";
    case 1:
      return "cannot connect to the port";
    case 2:
      return "no bootloader";
    case 3:
      return "system area write failed";
    case 4:
      return "system area verify failed";
    case 5:
      return "operating-system file failed";
    case 6:
      return "application file failed";
    case 7:
      return "full image failed";
    default:
      return "failed";
  }
}

std::string fileName(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string padded(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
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

std::string runName(const RunRecord& run) {
  return run.address.empty() ? run.port : run.port + "@" + run.address;
}

bool runPassed(const RunRecord& run) {
  return run.end == RunRecord::End::Exited && run.code == 0;
}

std::string resultText(const RunRecord& run) {
  switch (run.end) {
    case RunRecord::End::Interrupted:
      return "interrupted";
    case RunRecord::End::NotStarted:
      return "not started: " + run.message;
    case RunRecord::End::Signalled:
      return "ended by signal " + std::to_string(run.code);
    case RunRecord::End::Exited:
      break;
  }
  if (run.code == 0) return "ok";
  std::string text =
      std::string(exitMeaning(run.code)) + " (exit " + std::to_string(run.code) + ")";
  if (!run.message.empty()) text += ": " + run.message;
  return text;
}

std::string stageText(const RunProgress& progress, const ToolSwitches& switches) {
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
      std::string name = progress.fileKind >= 0 && progress.fileKind < FIRMWARE_SLOTS
                             ? fileName(switches.firmware[progress.fileKind])
                             : "";
      if (name.empty()) name = fileKindWord(progress.fileKind);
      return "flashing " + name + " " + std::to_string(progress.percent) + "%";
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

bool lastFileDone(const RunProgress& progress, const ToolSwitches& switches) {
  if (progress.stage != RunStage::FileDone) return false;
  for (int k = progress.fileKind + 1; k < FIRMWARE_SLOTS; ++k)
    if (!switches.firmware[k].empty()) return false;
  return true;
}

std::string boardLine(const std::string& port, size_t portWidth, double seconds,
                      const std::string& text, int columns) {
  long whole = static_cast<long>(seconds);
  char time[32];
  std::snprintf(time, sizeof time, "%3ld:%02ld", whole / 60, whole % 60);
  std::string line = padded(port, portWidth) + "  " + time + "  " + text;
  size_t limit = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  if (line.size() > limit) line.resize(limit);
  return line;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string summaryText(const std::vector<RunRecord>& runs, double totalSeconds) {
  const std::string portHead = "Port", serialHead = "Serial number", resultHead = "Result",
                    timeHead = "Duration", flashHead = "Flashing / line floor";
  // Shown once a run has flashed enough to be judged against the line.
  bool flashed = std::any_of(runs.begin(), runs.end(), [](const RunRecord& r) {
    return r.floorSeconds >= SLOW_LINE_MIN_FLOOR;
  });
  auto flashText = [](const RunRecord& r) {
    return r.floorSeconds > 0 ? secondsText(r.flashSeconds) + " / " + secondsText(r.floorSeconds)
                              : std::string();
  };
  size_t portWidth = portHead.size(), serialWidth = serialHead.size(),
         resultWidth = resultHead.size(), timeWidth = timeHead.size(),
         flashWidth = flashHead.size();
  for (const RunRecord& r : runs) {
    portWidth = std::max(portWidth, runName(r).size());
    serialWidth = std::max(serialWidth, r.serialNumber.size());
    resultWidth = std::max(resultWidth, resultText(r).size());
    timeWidth = std::max(timeWidth, secondsText(r.seconds).size());
    flashWidth = std::max(flashWidth, flashText(r).size());
  }
  auto right = [](const std::string& text, size_t width) {
    return std::string(width - std::min(width, text.size()), ' ') + text;
  };
  auto row = [&](const std::string& port, const std::string& serial, const std::string& result,
                 const std::string& time, const std::string& flash) {
    std::string line = padded(port, portWidth) + "  " + padded(serial, serialWidth) + "  " +
                       padded(result, resultWidth) + "  " + right(time, timeWidth);
    if (flashed && !flash.empty()) line += "  " + right(flash, flashWidth);
    return line + "\n";
  };
  std::string text = row(portHead, serialHead, resultHead, timeHead, flashHead);
  text +=
      row(std::string(portWidth, '-'), std::string(serialWidth, '-'), std::string(resultWidth, '-'),
          std::string(timeWidth, '-'), std::string(flashWidth, '-'));
  int ok = 0, failed = 0, interrupted = 0;
  std::string hints;
  for (const RunRecord& r : runs) {
    text += row(runName(r), r.serialNumber, resultText(r), secondsText(r.seconds), flashText(r));
    if (runPassed(r))
      ++ok;
    else if (r.end == RunRecord::End::Interrupted)
      ++interrupted;
    else
      ++failed;
    if (slowLine(r.flashSeconds, r.floorSeconds)) {
      char percent[16];
      std::snprintf(percent, sizeof percent, "%.0f%%", (r.flashSeconds / r.floorSeconds - 1) * 100);
      hints += runName(r) + ": flashing took " + percent +
               " longer than the line allows (31.25 ms a record at 9600 baud).\n";
    }
  }
  text += "\n" + std::to_string(runs.size()) + (runs.size() == 1 ? " run: " : " runs: ") +
          std::to_string(ok) + " ok, " + std::to_string(failed) + " failed";
  if (interrupted > 0) text += ", " + std::to_string(interrupted) + " interrupted";
  text += "; " + secondsText(totalSeconds) + " in all\n";
  if (!hints.empty())
    text += "\n" + hints +
            "Most often that is a USB-serial adapter's latency timer (16 ms on common\n"
            "adapters) holding each reply: see readerflash --list.\n";
  return text;
}

std::string finishedLine(const RunRecord& run, size_t portWidth) {
  std::string time = secondsText(run.seconds);
  if (time.size() < 8) time.insert(0, 8 - time.size(), ' ');
  return padded(runName(run), portWidth) + "  " + time + "  " + resultText(run);
}
