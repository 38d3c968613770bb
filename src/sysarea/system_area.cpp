/*
 * Reads, checks, builds and writes the record at the start of the reader's system area, and prints
 * the outcome. The raw bytes are the only copy of the fields; getters and setters convert at fixed
 * offsets, so a record that was read needs no decoding step. Blocks travel one at a time through
 * buildBootFrame and transact, and the first failure ends the sequence. verifySystemArea feeds
 * printVerifyResult, and the result of writeSystemArea is worded by printWriteResult.
 */
#include "sysarea/system_area.h"

#include <cstring>

#include "options/run_options.h"
#include "platform/platform.h"

namespace {

constexpr uint8_t SYSTEM_AREA_TRANSFER_SIZE = 0x10;
constexpr size_t SYSTEM_AREA_DATA_OFFSET = 5;  // first data byte of a read reply
// Length byte of a read reply that carries its block: status, command and 16 data bytes.
constexpr uint8_t SYSTEM_AREA_READ_LENGTH = 2 + SYSTEM_AREA_TRANSFER_SIZE;

uint16_t getLe16(const std::array<uint8_t, 32>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t getLe32(const std::array<uint8_t, 32>& bytes, size_t at) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
         (static_cast<uint32_t>(bytes[at + 2]) << 16) |
         (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void putLe16(std::array<uint8_t, 32>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value & 0xFF);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void putLe32(std::array<uint8_t, 32>& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
}

}  // namespace

int32_t SystemArea::serialNumber() const {
  uint32_t raw = getLe32(bytes, SERIAL_NUMBER);
  int32_t value;
  // Copies the bits unchanged, so FF FF FF FF reads back as -1.
  std::memcpy(&value, &raw, sizeof value);
  return value;
}

uint16_t SystemArea::osEraseCounter() const {
  return getLe16(bytes, OS_ERASE_COUNTER);
}
uint16_t SystemArea::appEraseCounter() const {
  return getLe16(bytes, APP_ERASE_COUNTER);
}
uint32_t SystemArea::deviceCode() const {
  return getLe32(bytes, DEVICE_CODE);
}

// The setters leave the checksum stale; updateChecksum must run after the last of them.
void SystemArea::setSerialNumber(int32_t value) {
  uint32_t raw;
  std::memcpy(&raw, &value, sizeof raw);
  putLe32(bytes, SERIAL_NUMBER, raw);
}

void SystemArea::setOsEraseCounter(uint16_t value) {
  putLe16(bytes, OS_ERASE_COUNTER, value);
}
void SystemArea::setAppEraseCounter(uint16_t value) {
  putLe16(bytes, APP_ERASE_COUNTER, value);
}
void SystemArea::setDeviceCode(uint32_t value) {
  putLe32(bytes, DEVICE_CODE, value);
}
void SystemArea::updateChecksum() {
  bytes[CHECKSUM] = systemAreaChecksum(*this);
}

uint8_t systemAreaChecksum(const SystemArea& record) {
  unsigned sum = 0;
  for (size_t i = 0; i < SystemArea::CHECKSUM; ++i) sum += record.bytes[i];
  // Makes all 32 bytes add up to 0 modulo 256: a sum of 0x123 gives 0x100 - 0x23 = 0xDD. The outer
  // mask turns 0x100 into 0 when the sum's low byte is 0.
  return static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF);
}

// The record is filled block by block, so a failure on block 1 leaves new bytes 0..15 beside the
// old 16..31; use the record only on true.
bool readSystemArea(SystemArea& record) {
  for (int block = 0; block < 2; ++block) {
    const uint8_t params[3] = {SYSTEM_AREA_TRANSFER_SIZE, 0x00,
                               static_cast<uint8_t>(block * SYSTEM_AREA_BLOCK_SIZE)};
    uint8_t frame[8];
    size_t length = buildBootFrame(frame, CMD_READ_SYSAREA, params, sizeof params);
    uint8_t reply[REPLY_BUFFER_SIZE];
    if (transact(frame, length, reply, sizeof reply, LIMIT_DEFAULT_MS) != LINK_OK) return false;
    // A reply without its 16 data bytes is no read: its bytes must not become the record.
    if (reply[2] != SYSTEM_AREA_READ_LENGTH) return false;
    std::memcpy(record.bytes.data() + block * SYSTEM_AREA_BLOCK_SIZE,
                reply + SYSTEM_AREA_DATA_OFFSET, SYSTEM_AREA_BLOCK_SIZE);
  }
  return true;
}

// block must stay within 0..15: its offset travels in one byte, so 15 gives 0xF0, but 16 would
// wrap to 0 and hit the record.
LinkResult writeSystemAreaBlock(int block, const uint8_t* data) {
  uint8_t params[3 + SYSTEM_AREA_BLOCK_SIZE] = {
      SYSTEM_AREA_TRANSFER_SIZE, 0x00, static_cast<uint8_t>(block * SYSTEM_AREA_BLOCK_SIZE)};
  std::memcpy(params + 3, data, SYSTEM_AREA_BLOCK_SIZE);
  uint8_t frame[sizeof params + 5];
  size_t length = buildBootFrame(frame, CMD_WRITE_SYSAREA, params, sizeof params);
  uint8_t reply[REPLY_BUFFER_SIZE];
  return transact(frame, length, reply, sizeof reply, LIMIT_DEFAULT_MS);
}

// The checksum lies in block 1, so a failure there can leave a new block 0 under the old checksum.
bool writeSystemAreaRecord(const SystemArea& record) {
  for (int block = 0; block < 2; ++block) {
    if (writeSystemAreaBlock(block, record.bytes.data() + block * SYSTEM_AREA_BLOCK_SIZE) !=
        LINK_OK)
      return false;
  }
  return true;
}

VerifyResult verifySystemArea() {
  VerifyResult result;
  if (!readSystemArea(result.record)) {
    result.outcome = VerifyResult::ReadFailed;
    return result;
  }
  result.computedChecksum = systemAreaChecksum(result.record);
  result.storedChecksum = result.record.checksum();
  result.outcome = result.computedChecksum == result.storedChecksum
                       ? VerifyResult::Ok
                       : VerifyResult::ChecksumMismatch;
  return result;
}

void printVerifyResult(const VerifyResult& result) {
  switch (result.outcome) {
    case VerifyResult::ReadFailed:
      consolePrint("Error! The System Area cannot be read!");
      return;
    case VerifyResult::ChecksumMismatch:
      consolePrint(
          "Error! The System Area checksum is not correct! Checksum = %02x and should be %02x",
          result.computedChecksum, result.storedChecksum);
      return;
    case VerifyResult::Ok:
      break;
  }
  const SystemArea& record = result.record;
  // ToolOutput matches these line heads character for character, spaces included, so a change here
  // needs one in its reportLine.
  consolePrint("System Area is correct!\n");
  // long is 32 bits on Windows and 64 on Linux; going through int32_t keeps the sign the same.
  consolePrint("  Serial number             : %ld\n", static_cast<long>(record.serialNumber()));
  consolePrint("  Reader Address (hex)      : %02X\n", record.readerAddress());
  consolePrint("  Host Address (hex)        : %02X\n", record.hostAddress());
  consolePrint("  OS flash erase counter    : %d\n", record.osEraseCounter());
  // reportLine wants the text after the label at position 5: two spaces and a label of three
  // characters.
  consolePrint("  %s flash erase counter   : %d\n\n", programVariant->applicationLabel,
               record.appEraseCounter());
}

// Each step can be undone (a xor with the value's own right shift, a multiplication by an odd
// constant modulo 2^32), which keeps distinct inputs distinct. 0 stays 0 and 1 gives 0x514E28B7.
uint32_t deriveDeviceCode(int32_t serialNumber) {
  uint32_t h;
  std::memcpy(&h, &serialNumber, sizeof h);
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

SystemArea buildSystemAreaRecord(int32_t serialNumber, uint8_t readerAddress) {
  // Bytes not set below keep the 0 from SystemArea's initializer.
  SystemArea record;
  record.setSerialNumber(serialNumber);
  record.bytes[4] = 0x01;
  record.bytes[SystemArea::READER_ADDRESS] = readerAddress;
  record.bytes[SystemArea::HOST_ADDRESS] = REPLY_HEAD;  // the host's address is the reply head byte
  // 1250 is 0x04E2, so byte 7 gets 0xE2 and byte 8 gets 0x04.
  putLe16(record.bytes, 7, 1250);
  record.bytes[9] = 0x3A;
  record.bytes[10] = 0x0C;
  record.setOsEraseCounter(1);
  record.setAppEraseCounter(1);
  record.bytes[17] = 0x01;
  record.bytes[20] = 0x03;
  record.setDeviceCode(deriveDeviceCode(serialNumber));
  record.bytes[26] = 0x0B;
  record.updateChecksum();
  return record;
}

// Replaces what the area held, so the erase counters restart at 1. A failure partway leaves the
// blocks already written in place; true means that each block gave LINK_OK, without reading
// anything back.
bool writeSystemArea(int32_t serialNumber, uint8_t readerAddress) {
  if (!writeSystemAreaRecord(buildSystemAreaRecord(serialNumber, readerAddress))) return false;
  uint8_t blank[SYSTEM_AREA_BLOCK_SIZE];
  std::memset(blank, 0xFF, sizeof blank);
  for (int block = 2; block < SYSTEM_AREA_BLOCKS; ++block) {
    if (writeSystemAreaBlock(block, blank) != LINK_OK) return false;
  }
  return true;
}

void printWriteResult(bool written) {
  if (written)
    consolePrint("System Area is flashed correctly!\n");
  else
    consolePrint("Error! The System Area cannot be written!");
}
