// The simulated reader's behaviour, without I/O: its application and
// bootloader, the system area and flash, and the fault counters. It is given
// each valid request to its address with the time its last byte arrived, and
// says what to answer; ReaderSim moves the bytes and keeps the time.
//
// Use:
//   SimBootloader reader(config);
//   SimOutcome outcome = reader.handle(request, atNs);
//   if (outcome.answered) ... send outcome.reply.bytes after outcome.reply.delayNs ...
//   reader.systemArea(), reader.flash(), reader.counters()
#pragma once

#include <cstdint>
#include <vector>

#include "reader_config.h"

// An answer to send.
struct SimReply {
  std::vector<uint8_t> bytes;  // stray bytes and a spoilt checksum included
  int64_t delayNs = 0;         // after the request's last byte (late-reply fault)
  bool restart = false;        // a restart the bootloader carries out with this reply
};

struct SimOutcome {
  FrameStatus status = FrameStatus::Ignored;  // Handled or Ignored
  bool answered = false;
  SimReply reply;  // when answered
};

struct SimCounters {
  uint32_t bootloaderStarts = 0;
  uint32_t erases = 0;
  uint32_t flashWrites = 0;         // write-flash requests that reached the bootloader
  uint32_t writesOverUnerased = 0;  // bytes programmed where the flash was not 0xFF
};

class SimBootloader {
 public:
  // In its application; the system area a valid record for the configured
  // address, the flash erased (0xFF).
  explicit SimBootloader(const ReaderSimConfig& config = ReaderSimConfig());

  // Replaces the configuration; faults take effect with the next request.
  void setConfig(const ReaderSimConfig& config) { config_ = config; }
  const ReaderSimConfig& config() const { return config_; }

  // One valid request to this reader (bytes[0] is its address), whose last byte
  // arrived at atNs (any monotonic clock, nanoseconds).
  SimOutcome handle(const std::vector<uint8_t>& request, int64_t atNs);

  // Power off and on: the bootloader starts at once, not held, with no silence.
  void powerCycle();
  SimMode mode() const { return mode_; }

  std::vector<uint8_t>& systemArea() { return systemArea_; }  // 256 bytes
  const std::vector<uint8_t>& systemArea() const { return systemArea_; }
  std::vector<uint8_t>& flash() { return flash_; }  // 64 KiB
  const std::vector<uint8_t>& flash() const { return flash_; }
  const SimCounters& counters() const { return counters_; }

 private:
  SimOutcome handleCommand(const std::vector<uint8_t>& request);
  uint8_t execute(const std::vector<uint8_t>& request, std::vector<uint8_t>& data);
  SimOutcome answer(uint8_t command, std::vector<uint8_t> reply, bool restart);
  bool faultApplies(const CommandFault& fault, uint32_t& counter, uint8_t command);
  void startBootloader(int64_t atNs);

  ReaderSimConfig config_;
  SimMode mode_ = SimMode::Application;
  uint32_t silentProbesLeft_ = 0;
  int64_t deafUntilNs_ = 0;
  uint32_t badChecksumCount_ = 0;
  uint32_t strayCount_ = 0;
  uint32_t lateCount_ = 0;
  uint32_t noReplyCount_ = 0;
  uint32_t statusCount_ = 0;
  uint32_t shortCount_ = 0;
  std::vector<uint8_t> systemArea_;
  std::vector<uint8_t> flash_;
  SimCounters counters_;
};
