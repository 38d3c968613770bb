// Reading an Intel HEX firmware file held whole in memory. Pure: no I/O, no
// console, never reads at or beyond the content's end.
//
// Records are read by fixed widths after each ':' (bytes before it are skipped):
// count 2, address 4, type 2, then for type 00 count data pairs and a checksum
// pair, for type 01 a checksum pair, for type 02 a segment value of 4 and a
// checksum pair, whatever the count says. Each piece is converted like strtoul
// base 16 on the piece alone (leading blanks, sign, 0x, digits up to the first
// non-digit; no digit gives 0). Scanning stops at the first end-of-file record.
//
// Checksums: the 8-bit sum of the bytes the record actually carries (count,
// address high, address low, type, the data or segment bytes taken, checksum)
// must be 0. For type 01 and 02 records that is the fixed-width layout above,
// even when their count field says otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int HEX_MAX_RECORD_DATA = 16;
constexpr uint16_t HEX_LOWEST_ADDRESS = 0x2000;
constexpr uint32_t HEX_ADDRESS_END_LIMIT = 0xEFFF;  // address + count may not exceed it

enum class HexError {
  None,
  UnexpectedEnd,    // no ':' left, no end-of-file record, or a record cut off by the end
  RecordTooLarge,   // count above 16, any type
  UnsupportedType,  // type other than 00, 01, 02
  AddressNotValid,  // data record below 0x2000, or address + count above 0xEFFF
  BadChecksum,      // record checksum does not match
};

// One data record, with the position just past its checksum characters.
struct HexDataRecord {
  uint8_t count = 0;
  uint16_t address = 0;
  std::array<uint8_t, HEX_MAX_RECORD_DATA> data{};
  size_t endOffset = 0;
};

// Checks the whole content. On None, records holds every data record before the
// end-of-file record, in file order; otherwise the error of the first faulty
// record (records are then unspecified). Within a record the tests run: cut off
// (header), count, type, cut off (rest), checksum, address.
HexError readHexFile(const uint8_t* content, size_t size, std::vector<HexDataRecord>& records);

// The console message of an error ("" for None).
const char* hexErrorMessage(HexError error);

// Progress percentage: offset / size * 100 in double, rounded to float, truncated.
int hexProgressPercent(size_t offset, size_t size);
