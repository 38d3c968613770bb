// The reader's system area: 16 blocks of 16 bytes, the first two holding the
// 32-byte SystemArea record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/link.h"

constexpr int SYSTEM_AREA_BLOCKS = 16;
constexpr int SYSTEM_AREA_BLOCK_SIZE = 16;

// The raw record, little-endian fields at fixed offsets.
struct SystemArea {
  static constexpr size_t SERIAL_NUMBER = 0;       // int32
  static constexpr size_t READER_ADDRESS = 5;      // uint8
  static constexpr size_t HOST_ADDRESS = 6;        // uint8
  static constexpr size_t OS_ERASE_COUNTER = 13;   // uint16
  static constexpr size_t APP_ERASE_COUNTER = 15;  // uint16
  static constexpr size_t DEVICE_CODE = 21;        // uint32
  static constexpr size_t CHECKSUM = 31;           // uint8, over bytes 0..30

  std::array<uint8_t, 32> bytes{};

  int32_t serialNumber() const;
  uint8_t readerAddress() const { return bytes[READER_ADDRESS]; }
  uint8_t hostAddress() const { return bytes[HOST_ADDRESS]; }
  uint16_t osEraseCounter() const;
  uint16_t appEraseCounter() const;
  uint32_t deviceCode() const;
  uint8_t checksum() const { return bytes[CHECKSUM]; }

  void setSerialNumber(int32_t value);
  void setOsEraseCounter(uint16_t value);
  void setAppEraseCounter(uint16_t value);
  void setDeviceCode(uint32_t value);
  // Stores systemAreaChecksum() of the other bytes at CHECKSUM.
  void updateChecksum();
};

// 0 minus the sum of bytes 0..30, modulo 256.
uint8_t systemAreaChecksum(const SystemArea& record);

// Reads block 0, then block 1 (250 ms each, on linkPort()); false at the first
// request that does not give 0 or whose length byte is not 18 (no 16 data bytes),
// which ends the read. Record bytes come from reply bytes 5..20.
bool readSystemArea(SystemArea& record);
// Writes one block (0..15) of 16 bytes (250 ms, on linkPort()); transact's result.
LinkResult writeSystemAreaBlock(int block, const uint8_t* data);
// Writes the record as it is to blocks 0 and 1; false at the first failure.
bool writeSystemAreaRecord(const SystemArea& record);

struct VerifyResult {
  enum Outcome { Ok, ReadFailed, ChecksumMismatch } outcome = ReadFailed;
  SystemArea record;  // as read (Ok, ChecksumMismatch)
  uint8_t computedChecksum = 0;
  uint8_t storedChecksum = 0;
};

// Reads the record and checks its checksum; nothing is written.
VerifyResult verifySystemArea();
// Prints the six-line report (Ok, with the variant's application label) or the
// error message of the outcome (no line end).
void printVerifyResult(const VerifyResult& result);

// The device code stored with a serial number: the 32-bit finalizer of
// MurmurHash3 over the serial number's bits (a fixed bijection, so distinct
// serial numbers get distinct codes).
uint32_t deriveDeviceCode(int32_t serialNumber);
// The record a system area write stores.
SystemArea buildSystemAreaRecord(int32_t serialNumber, uint8_t readerAddress);
// Writes the new record and fourteen blocks of 0xFF; false at the first failure.
bool writeSystemArea(int32_t serialNumber, uint8_t readerAddress);
// Prints the outcome message of writeSystemArea (the failure text has no line end).
void printWriteResult(bool written);
