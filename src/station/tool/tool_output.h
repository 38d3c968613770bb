// Follows what one run of the tool prints, piece by piece as it arrives, and keeps
// what the board, the summary and the log need: the stage the run has reached, the
// serial number of a verify report, and the tool's last error message. Only the
// tool's own fixed texts are recognised; anything else is passed over.
#pragma once

#include <cstddef>
#include <string>

enum class RunStage {
  Starting,          // nothing printed yet
  Connecting,        // the banner: the port is being opened
  Bootloader,        // the connection line: asking for the bootloader
  PowerCyclePrompt,  // the bootloader did not answer; the tool asks for a power cycle
  SystemAreaRead,    // the verify report
  SystemAreaWritten,
  Erasing,   // region holds "Operating System" or "Application"
  Flashing,  // fileKind and percent
  FileDone,  // fileKind: its "Ready!" line
};

struct RunProgress {
  RunStage stage = RunStage::Starting;
  std::string region;        // Erasing: the region label as printed, trailing spaces removed
  int fileKind = -1;         // Flashing, FileDone: a FirmwareSlot
  int percent = 0;           // Flashing
  std::string serialNumber;  // from the verify report; "" when none was printed
  std::string errorMessage;  // the last "Error! ..." text, or the bootloader prompt's first
                             // sentence; "" when none
  // The rest of the verify report, -1 until its line came: "Reader Address (hex)",
  // "Host Address (hex)", "OS flash erase counter", "<label> flash erase counter".
  int readerAddress = -1;
  int hostAddress = -1;
  int osEraseCounter = -1;
  int appEraseCounter = -1;
  bool systemAreaWritten = false;  // "System Area is flashed correctly!" came
  // Erases the tool counted: each whole "Erasing the <region>: Ready!" line.
  int osErases = 0;
  int appErases = 0;
};

class ToolOutput {
 public:
  // Takes the next bytes of the run's output.
  void feed(const char* data, size_t size);
  // The output has ended: the last unterminated text counts as complete.
  void finish();
  const RunProgress& progress() const { return progress_; }

 private:
  // complete: the segment ended with a line end or the output (it is examined again
  // as it grows until then).
  void examine(const std::string& segment, bool complete);

  RunProgress progress_;
  std::string segment_;  // the text since the last line end or carriage return
};
