#include "station/tool/tool_output.h"

#include <cstdlib>
#include <cstring>

#include "station/tool/tool_switches.h"

namespace {

// The tool's texts are short; a longer run of bytes without a line end is kept
// only this far, so that output gone wrong costs neither memory nor time.
constexpr size_t MAX_SEGMENT = 512;

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string trimmedRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  return text;
}

// The kind labels of the programming lines: "Flashing <label>   : ...".
struct FileLabel {
  const char* label;
  int kind;
};
const FileLabel fileLabels[] = {{"Operating system", OS_FILE},
                                {"Application     ", APPLICATION_FILE},
                                {"Full image      ", FULL_IMAGE_FILE}};

}  // namespace

void ToolOutput::feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      if (!segment_.empty()) examine(segment_, true);
      segment_.clear();
    } else if (segment_.size() < MAX_SEGMENT) {
      segment_ += c;
    }
  }
  // Texts without a line end ("Please wait...", a percentage) show at once.
  if (!segment_.empty()) examine(segment_, false);
}

void ToolOutput::finish() {
  if (!segment_.empty()) examine(segment_, true);
  segment_.clear();
}

namespace {

// The lines that move a run to the next stage before the work begins; true when
// segment was one.
bool stageLine(RunProgress& p, const std::string& segment) {
  if (startsWith(segment, "Reader with address H")) {
    p.stage = RunStage::Bootloader;
    return true;
  }
  if (startsWith(segment, "Cannot enter bootloader mode!")) {
    p.stage = RunStage::PowerCyclePrompt;
    p.errorMessage = "Cannot enter bootloader mode!";
    return true;
  }
  if (startsWith(segment, "System Area is correct!")) {
    p.stage = RunStage::SystemAreaRead;
    return true;
  }
  return false;
}

// The verify report's lines: true when segment was one. Its numbers are taken from
// whole lines only (complete), a part line may be cut short.
bool reportLine(RunProgress& p, const std::string& segment, bool complete) {
  const char serialHead[] = "  Serial number             : ";
  if (startsWith(segment, serialHead)) {
    p.serialNumber = trimmedRight(segment.substr(sizeof serialHead - 1));
    return true;
  }
  struct ReportLine {
    const char* head;
    int RunProgress::*field;
    int base;
  };
  static const ReportLine reportLines[] = {
      {"  Reader Address (hex)      : ", &RunProgress::readerAddress, 16},
      {"  Host Address (hex)        : ", &RunProgress::hostAddress, 16},
      {"  OS flash erase counter    : ", &RunProgress::osEraseCounter, 10}};
  for (const ReportLine& line : reportLines) {
    if (!startsWith(segment, line.head)) continue;
    if (complete)
      p.*line.field = static_cast<int>(
          std::strtol(segment.c_str() + std::strlen(line.head), nullptr, line.base));
    return true;
  }
  const char appCounterTail[] = " flash erase counter   : ";
  size_t tail = segment.find(appCounterTail);
  if (startsWith(segment, "  ") && tail == 5) {
    if (complete) p.appEraseCounter = std::atoi(segment.c_str() + tail + sizeof appCounterTail - 1);
    return true;
  }
  return false;
}

// The work's lines: the system area written, the erases, the files flashed.
void workLine(RunProgress& p, const std::string& segment, bool complete) {
  if (startsWith(segment, "System Area is flashed correctly!")) {
    p.stage = RunStage::SystemAreaWritten;
    p.systemAreaWritten = true;
    return;
  }
  const char eraseHead[] = "Erasing the ";
  if (startsWith(segment, eraseHead)) {
    size_t colon = segment.find(':', sizeof eraseHead - 1);
    if (colon != std::string::npos) {
      p.stage = RunStage::Erasing;
      p.region = trimmedRight(segment.substr(sizeof eraseHead - 1, colon - (sizeof eraseHead - 1)));
      if (complete && segment.compare(colon, 8, ": Ready!") == 0)
        ++(p.region == "Operating System" ? p.osErases : p.appErases);
    }
    return;
  }
  const char flashHead[] = "Flashing ";
  if (startsWith(segment, flashHead)) {
    for (const FileLabel& f : fileLabels) {
      std::string head = std::string(flashHead) + f.label + "   : ";
      if (!startsWith(segment, head.c_str())) continue;
      std::string rest = segment.substr(head.size());
      if (startsWith(rest, "Ready!")) {
        p.stage = RunStage::FileDone;
        p.fileKind = f.kind;
      } else if (rest.find("% done.") != std::string::npos) {
        p.stage = RunStage::Flashing;
        p.fileKind = f.kind;
        p.percent = std::atoi(rest.c_str());
      }
      return;
    }
  }
}

}  // namespace

void ToolOutput::examine(const std::string& segment, bool complete) {
  RunProgress& p = progress_;
  if (startsWith(segment, "Error!")) {
    p.errorMessage = trimmedRight(segment);
    return;
  }
  // The banner comes first; the port is opened right after it.
  if (p.stage == RunStage::Starting) p.stage = RunStage::Connecting;
  if (stageLine(p, segment) || reportLine(p, segment, complete)) return;
  workLine(p, segment, complete);
}
