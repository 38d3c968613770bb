// The firmware files of a job, read once. Each file the switches name is read
// whole (a regular file of at most FIRMWARE_FILE_LIMIT bytes, opened without
// blocking), checked with the tool's own HEX reader, hashed, and written read-only
// into a folder of readerflash's own in the system's temporary directory, under
// its own file name (a folder per kind, so that two kinds may share a name). The
// runs are given switches that name the copies: every run flashes the bytes that
// were hashed, whatever happens to the file meanwhile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/job/job_file.h"
#include "station/job/run_timing.h"
#include "station/record/job_log.h"
#include "station/tool/tool_switches.h"

// Larger than any HEX file for this reader can be: the tool refuses such a file too.
constexpr size_t FIRMWARE_FILE_LIMIT = size_t{64} << 20;

class FirmwareCopies {
 public:
  FirmwareCopies() = default;
  // Removes the copies and their folder.
  ~FirmwareCopies();
  FirmwareCopies(const FirmwareCopies&) = delete;
  FirmwareCopies& operator=(const FirmwareCopies&) = delete;

  // Reads the file of every kind the switches name once, then checks the pins
  // against those bytes (in the pins' order, checkPin's refusals), then checks,
  // hashes and copies the same bytes. False with a one-line refusal when a pin
  // does not match, a file cannot be flashed (named as given: "'app.hex' cannot
  // be flashed: Record checksum not valid") or the copy cannot be made; nothing is
  // left behind then.
  bool make(const ToolSwitches& switches, std::string& refusal,
            const std::vector<PinnedFile>& pins = {});
  // make() in two steps: read() reads and checks the files and keeps their bytes
  // (nothing is written); write() then copies the bytes kept. Each false with
  // make()'s refusals.
  bool read(const ToolSwitches& switches, std::string& refusal,
            const std::vector<PinnedFile>& pins = {});
  bool write(std::string& refusal);

  // Each kind's file as the technician gave it, with the SHA-256 of its copy.
  const std::array<FirmwareHash, FIRMWARE_SLOTS>& hashes() const { return hashes_; }

  // Each kind's number of data records, read by the tool's own HEX rules: the
  // write-flash exchanges its run will make (0 for a kind without a file).
  const SlotRecords& dataRecords() const { return records_; }

  // The switches with the path of every file switch replaced by its kind's copy
  // (the switch text, in its own case, kept); every other switch unchanged.
  std::vector<std::string> runSwitches(const std::vector<std::string>& switches) const;

  // Removes the copies and the folder now; also done by the destructor.
  void remove();

 private:
  std::array<FirmwareHash, FIRMWARE_SLOTS> hashes_;
  SlotRecords records_{};
  std::array<std::vector<uint8_t>, FIRMWARE_SLOTS> contents_;  // from read() until write()
  std::array<std::string, FIRMWARE_SLOTS> copies_;             // "" for a kind without a file
  std::string folder_;                                         // "" until made
  std::vector<std::string> madeFolders_;                       // below folder_, in order made
};
