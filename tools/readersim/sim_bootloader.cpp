/*
 * Simulates a device that runs either its application or its bootloader and turns each request
 * into an outcome: ignored, handled silently, or answered with reply bytes and a delay. handle()
 * filters by mode and silence, handleCommand() carries out framed commands through execute(), and
 * answer() applies the last faults to the finished reply. Mode, memory and fault counters persist
 * between requests, so the order of requests affects the result.
 */
#include "sim_bootloader.h"

#include <algorithm>
#include <utility>

#include "line_time.h"
#include "request_parser.h"

namespace {

// The length byte counts command, status and data, so an empty reply carries 2 and is 6 bytes
// long. More than 253 data bytes would overflow it. The checksum must come last because it covers
// everything before it.
std::vector<uint8_t> fbReply(uint8_t command, uint8_t status, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> reply;
  reply.reserve(data.size() + 6);
  reply.push_back(SIM_REPLY_HEAD);
  reply.push_back(SIM_REPLY_FRAME);
  reply.push_back(static_cast<uint8_t>(data.size() + 2));
  reply.push_back(command);
  reply.push_back(status);
  for (uint8_t byte : data) reply.push_back(byte);
  reply.push_back(simChecksum(reply.data(), reply.size()));
  return reply;
}

std::vector<uint8_t> defaultSystemArea(uint8_t address) {
  std::vector<uint8_t> area(SIM_SYSTEM_AREA_SIZE, 0xFF);
  const uint8_t record[31] = {0x39, 0x30, 0x00, 0x00, 0x01, address, 0xFE, 0xE2, 0x04, 0x3A, 0x0C,
                              0x00, 0x00, 0x01, 0x00, 0x01, 0x00,    0x01, 0x00, 0x00, 0x03, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x0B, 0x00,    0x00, 0x00, 0x00};
  uint8_t sum = 0;
  for (size_t i = 0; i < sizeof record; ++i) {
    area[i] = record[i];
    sum = static_cast<uint8_t>(sum + record[i]);
  }
  // Makes the first 32 bytes sum to 0 modulo 256, whatever address is stored; the rest of the area
  // stays 0xFF.
  area[31] = static_cast<uint8_t>(0 - sum);
  return area;
}

SimOutcome ignored() {
  return SimOutcome{};
}

}  // namespace

SimBootloader::SimBootloader(const ReaderSimConfig& config)
    : config_(config),
      systemArea_(defaultSystemArea(config.address)),
      flash_(SIM_FLASH_SIZE, 0xFF) {}

// Unlike startBootloader(), this leaves no silent period, so the next probe can be answered at
// once. Memory contents and fault counters are kept.
void SimBootloader::powerCycle() {
  mode_ = SimMode::Bootloader;
  ++counters_.bootloaderStarts;
  silentProbesLeft_ = 0;
  deafUntilNs_ = 0;
}

// The request must be a complete frame as the parser cuts it, because bytes are indexed without a
// size check.
SimOutcome SimBootloader::handle(const std::vector<uint8_t>& request, int64_t atNs) {
  const uint8_t kind = request[1];
  const bool isRestart = kind == SIM_BOOT_FRAME && request[2] == 1 && request[3] == CMD_SIM_RESTART;
  if (mode_ == SimMode::Application) {
    // This blocks restart commands too, leaving powerCycle() as the only way out of application
    // mode.
    if (config_.appIgnoresBootRequests) return ignored();
    if (kind == SIM_BOOT_REQUEST_FRAME) {
      startBootloader(atNs);
      SimOutcome outcome;
      outcome.status = FrameStatus::Handled;
      return outcome;
    }
    if (isRestart) {
      SimOutcome outcome;
      if (config_.appRepliesToRestart) {
        // The restart flag is false because the switch to the bootloader happens right here.
        outcome = answer(CMD_SIM_RESTART, fbReply(CMD_SIM_RESTART, SIM_STATUS_OK, {}), false);
      }
      outcome.status = FrameStatus::Handled;
      startBootloader(atNs);
      return outcome;
    }
    return ignored();
  }

  // Commands and probes alike are dropped in this period; a request exactly at the end time gets
  // through.
  if (atNs < deafUntilNs_) return ignored();
  if (kind == SIM_BOOT_FRAME) return handleCommand(request);
  if (kind != SIM_PROBE_FRAME || request[2] != CMD_SIM_PROBE || mode_ == SimMode::Held) {
    return ignored();
  }
  // Tested before the silent probes, so a probe swallowed by this fault does not use one up.
  if (faultApplies(config_.noReply, noReplyCount_, CMD_SIM_PROBE)) return ignored();
  if (silentProbesLeft_ > 0) {
    --silentProbesLeft_;
    return ignored();
  }
  std::vector<uint8_t> reply;
  if (config_.probeFb) {
    uint8_t status = SIM_STATUS_OK;
    if (faultApplies(config_.statusFault, statusCount_, CMD_SIM_PROBE)) {
      status = config_.faultStatus;
    }
    // The minimum of 2 covers command and status and keeps the subtraction below from wrapping. A
    // length of 5 gives three zero data bytes.
    const size_t length = std::max<size_t>(config_.probeFbLength, 2);
    reply = fbReply(CMD_SIM_PROBE, status, std::vector<uint8_t>(length - 2, 0x00));
  } else {
    reply = {SIM_REPLY_HEAD, CMD_SIM_PROBE, 0};
    reply[2] = simChecksum(reply.data(), 2);
  }
  return answer(CMD_SIM_PROBE, std::move(reply), false);
}

SimOutcome SimBootloader::handleCommand(const std::vector<uint8_t>& request) {
  // With no command present, byte 3 would be the checksum and the parameter count in execute()
  // would wrap.
  if (request[2] == 0) return ignored();
  const uint8_t command = request[3];
  if (faultApplies(config_.noReply, noReplyCount_, command)) return ignored();
  // Must precede execute(), which uses the counter as this write's attempt number, starting at 1.
  // Refused writes count as well.
  if (command == CMD_SIM_WRITE_FLASH) ++counters_.flashWrites;

  std::vector<uint8_t> data;
  uint8_t status = execute(request, data);
  // Decided before the status fault, so the device still restarts when the reply is made to report
  // a failure.
  const bool restart = command == CMD_SIM_RESTART && status == SIM_STATUS_OK;
  if (faultApplies(config_.statusFault, statusCount_, command)) status = config_.faultStatus;
  // The reply is built afterwards, so its length byte and checksum match the shortened content.
  if (faultApplies(config_.shortReply, shortCount_, command)) data.clear();
  SimOutcome outcome = answer(command, fbReply(command, status, data), restart);
  if (restart) mode_ = SimMode::Application;
  return outcome;
}

uint8_t SimBootloader::execute(const std::vector<uint8_t>& request, std::vector<uint8_t>& data) {
  const uint8_t command = request[3];
  const uint8_t* params = request.data() + 4;
  const size_t paramCount = static_cast<size_t>(request[2]) - 1;
  // Block transfers: count, 16-bit offset or address (high byte first), data.
  const size_t count = paramCount >= 3 ? params[0] : 0;
  // Bytes 0x01 0x20 give 0x0120, or 288. With fewer than three parameters both values are 0, and
  // each block command rejects the request itself.
  const size_t where = paramCount >= 3 ? (static_cast<size_t>(params[1]) << 8 | params[2]) : 0;

  switch (command) {
    case CMD_SIM_ENTER_BOOT:
      if (paramCount != 0) return SIM_STATUS_BAD_PARAMETER;
      mode_ = SimMode::Held;
      return SIM_STATUS_OK;

    case CMD_SIM_RESTART:
      return paramCount == 0 ? SIM_STATUS_OK : SIM_STATUS_BAD_PARAMETER;

    case CMD_SIM_READ_SYSAREA:
      if (paramCount != 3 || count > 253 || where + count > SIM_SYSTEM_AREA_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      data.assign(systemArea_.begin() + static_cast<std::ptrdiff_t>(where),
                  systemArea_.begin() + static_cast<std::ptrdiff_t>(where + count));
      return SIM_STATUS_OK;

    case CMD_SIM_WRITE_SYSAREA: {
      if (paramCount < 3 || paramCount != 3 + count || where + count > SIM_SYSTEM_AREA_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      const int refused = config_.refuseSysareaBlock;
      // One touched 16-byte block refuses the whole write: offset 8 with count 16 spans blocks 0
      // and 1. The count test keeps the end calculation from wrapping, and a negative setting
      // turns this off.
      if (refused >= 0 && count > 0 && static_cast<size_t>(refused) >= where / 16 &&
          static_cast<size_t>(refused) <= (where + count - 1) / 16) {
        return config_.refusalStatus;
      }
      std::copy(params + 3, params + 3 + count,
                systemArea_.begin() + static_cast<std::ptrdiff_t>(where));
      return SIM_STATUS_OK;
    }

    case CMD_SIM_ERASE: {
      if (paramCount != 1 || params[0] > 1) return SIM_STATUS_BAD_PARAMETER;
      const FlashRange range = params[0] == 0 ? config_.osRegion : config_.appRegion;
      // The end is exclusive and clipped to the flash size.
      const size_t end = std::min<size_t>(range.end, SIM_FLASH_SIZE);
      for (size_t a = range.begin; a < end; ++a) flash_[a] = 0xFF;
      ++counters_.erases;
      return SIM_STATUS_OK;
    }

    case CMD_SIM_WRITE_FLASH: {
      if (paramCount < 3 || paramCount != 3 + count) return SIM_STATUS_BAD_PARAMETER;
      const uint32_t attempt = counters_.flashWrites;
      // First 3 with count 2 refuses attempts 3 and 4. Subtracting after the comparison avoids
      // overflow in first plus count.
      if (config_.refuseFlashWriteCount != 0 && attempt >= config_.refuseFlashWriteFirst &&
          attempt - config_.refuseFlashWriteFirst < config_.refuseFlashWriteCount) {
        return config_.refusalStatus;
      }
      // Matches only a write that starts at this address, not one that merely covers it.
      if (config_.refuseFlashAddress >= 0 &&
          static_cast<int64_t>(where) == config_.refuseFlashAddress) {
        return config_.refusalStatus;
      }
      const size_t low = std::min(config_.osRegion.begin, config_.appRegion.begin);
      const size_t high = std::max(config_.osRegion.end, config_.appRegion.end);
      if (where < low || where + count > high || where + count > SIM_FLASH_SIZE) {
        return SIM_STATUS_BAD_PARAMETER;
      }
      for (size_t i = 0; i < count; ++i) {
        uint8_t& cell = flash_[where + i];
        // Counts bytes, not requests. Writing 0xF0 over 0x3C adds one and leaves 0x30.
        if (cell != 0xFF) ++counters_.writesOverUnerased;
        // Programming can only clear bits.
        cell = static_cast<uint8_t>(cell & params[3 + i]);
      }
      return SIM_STATUS_OK;
    }

    default:
      return config_.unknownCommandStatus;
  }
}

SimOutcome SimBootloader::answer(uint8_t command, std::vector<uint8_t> reply, bool restart) {
  // The checksum is spoiled while it is certain to be the last byte; stray bytes then go in front
  // without changing it.
  if (faultApplies(config_.badChecksum, badChecksumCount_, command)) reply.back() ^= 0x01;
  if (faultApplies(config_.strayBytes, strayCount_, command)) {
    reply.insert(reply.begin(), config_.strayData.begin(), config_.strayData.end());
  }
  SimOutcome outcome;
  outcome.status = FrameStatus::Handled;
  outcome.answered = true;
  if (faultApplies(config_.lateReply, lateCount_, command)) {
    outcome.reply.delayNs = static_cast<int64_t>(config_.lateReplyMs) * NS_PER_MS;
  }
  outcome.reply.bytes = std::move(reply);
  outcome.reply.restart = restart;
  return outcome;
}

// Each matching call advances the counter, so a fault must be tested once per request. With after
// 2 and times 3, matches 3 to 5 are hit; times 0 means every match from the third on.
bool SimBootloader::faultApplies(const CommandFault& fault, uint32_t& counter, uint8_t command) {
  if (fault.command == SIM_NO_COMMAND) return false;
  if (fault.command != SIM_ANY_COMMAND && fault.command != command) return false;
  ++counter;
  if (counter <= fault.after) return false;
  return fault.times == 0 || counter - fault.after <= fault.times;
}

void SimBootloader::startBootloader(int64_t atNs) {
  mode_ = SimMode::Bootloader;
  ++counters_.bootloaderStarts;
  silentProbesLeft_ = config_.silentProbes;
  // The two silences follow each other: probes dropped before this time do not reduce the silent
  // probe count.
  deafUntilNs_ = atNs + static_cast<int64_t>(config_.silentAfterBootMs) * NS_PER_MS;
}
