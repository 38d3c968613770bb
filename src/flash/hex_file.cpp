/*
 * Decodes Intel HEX text into data records. readHexFile runs the same scan twice: the first pass
 * checks and counts, the second stores, so a faulty file leaves the list empty. Within a pass,
 * Scan carries the read position and the scan asks has() before each take(). The other functions
 * give an error its console text and an offset its percentage.
 */
#include "flash/hex_file.h"

namespace {

constexpr uint16_t TYPE_DATA = 0x00;
constexpr uint16_t TYPE_END_OF_FILE = 0x01;
constexpr uint16_t TYPE_SEGMENT = 0x02;

constexpr size_t HEADER_WIDTH = 8;  // count, address, type after the ':'

// Space and the codes 9 to 13, the blanks strtoul skips in the C locale.
bool isSpace(uint8_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtoul(piece, nullptr, 16) on a copy of width characters; only the low 16
// bits are ever used, so 32-bit wrap-around gives the same result.
uint32_t convertPiece(const uint8_t* piece, size_t width) {
  size_t i = 0;
  while (i < width && isSpace(piece[i])) ++i;
  bool negative = false;
  if (i < width && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  // The prefix is skipped only when a hex digit follows inside the piece: "0x1F" gives 31, while
  // "0xG1" gives 0 from its leading zero. A two-character piece is too short to have one.
  if (i + 2 < width && piece[i] == '0' && (piece[i + 1] == 'x' || piece[i + 1] == 'X') &&
      hexDigit(piece[i + 2]) >= 0)
    i += 2;
  uint32_t value = 0;
  for (; i < width && hexDigit(piece[i]) >= 0; ++i)
    value = value * 16 + static_cast<uint32_t>(hexDigit(piece[i]));
  // Negation wraps as in strtoul: a count piece "-1" becomes 65535 in 16 bits and is refused as
  // too large.
  return negative ? 0u - value : value;
}

struct Scan {
  const uint8_t* content;
  size_t size;
  size_t pos = 0;

  // pos never passes size, so the subtraction cannot wrap.
  bool has(size_t width) const { return width <= size - pos; }
  // Needs has(width) to be true. pos moves by the full width even when the conversion stopped
  // early, which keeps the later columns aligned.
  uint32_t take(size_t width) {
    uint32_t value = convertPiece(content + pos, width);
    pos += width;
    return value;
  }
};

// One pass over the content; stores data records when records is not null.
HexError scanHexRecords(const uint8_t* content, size_t size, std::vector<HexDataRecord>* records,
                        size_t& dataRecordCount) {
  Scan scan{content, size};
  dataRecordCount = 0;
  for (;;) {
    while (scan.pos < size && content[scan.pos] != ':') ++scan.pos;
    // Only an end-of-file record ends a scan with success, so empty content also ends here.
    if (scan.pos >= size) return HexError::UnexpectedEnd;
    ++scan.pos;
    if (!scan.has(HEADER_WIDTH)) return HexError::UnexpectedEnd;
    uint16_t count = static_cast<uint16_t>(scan.take(2));
    uint16_t address = static_cast<uint16_t>(scan.take(4));
    uint16_t type = static_cast<uint16_t>(scan.take(2));
    // This limit keeps the data loop below within the 16 bytes of record.data.
    if (count > HEX_MAX_RECORD_DATA) return HexError::RecordTooLarge;
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;

    if (type == TYPE_END_OF_FILE) {
      if (!scan.has(2)) return HexError::UnexpectedEnd;
      sum += scan.take(2) & 0xFF;
      return (sum & 0xFF) == 0 ? HexError::None : HexError::BadChecksum;
    }
    if (type == TYPE_SEGMENT) {
      if (!scan.has(6)) return HexError::UnexpectedEnd;
      // The segment value enters the checksum only; the addresses of later records are used as
      // they are read.
      uint16_t segment = static_cast<uint16_t>(scan.take(4));
      sum += (segment >> 8) + (segment & 0xFF) + (scan.take(2) & 0xFF);
      if ((sum & 0xFF) != 0) return HexError::BadChecksum;
      continue;
    }
    if (type != TYPE_DATA) return HexError::UnsupportedType;

    // Two characters for each data byte and two for the checksum: a count of 16 needs 34.
    if (!scan.has(2 * static_cast<size_t>(count) + 2)) return HexError::UnexpectedEnd;
    HexDataRecord record;
    record.count = static_cast<uint8_t>(count);
    record.address = address;
    for (size_t i = 0; i < count; ++i) {
      record.data[i] = static_cast<uint8_t>(scan.take(2) & 0xFF);
      sum += record.data[i];
    }
    sum += scan.take(2) & 0xFF;
    record.endOffset = scan.pos;
    // Example: ":02200000ABCD66" adds up to 02+20+00+00+AB+CD+66 = 200 hex, whose low byte is 0,
    // and at the start of a file its endOffset is 15.
    if ((sum & 0xFF) != 0) return HexError::BadChecksum;
    // Added in 32 bits so that the end cannot wrap: 0xEFF0 with count 15 ends at 0xEFFF and
    // passes, with count 16 it gives 0xF000 and is refused.
    if (address < HEX_LOWEST_ADDRESS ||
        static_cast<uint32_t>(address) + count > HEX_ADDRESS_END_LIMIT)
      return HexError::AddressNotValid;
    ++dataRecordCount;
    if (records) records->push_back(record);
  }
}

}  // namespace

HexError readHexFile(const uint8_t* content, size_t size, std::vector<HexDataRecord>& records) {
  records.clear();
  size_t dataRecordCount = 0;
  HexError error = scanHexRecords(content, size, nullptr, dataRecordCount);
  if (error != HexError::None) return error;
  // Second pass into storage sized once by the first.
  records.reserve(dataRecordCount);
  return scanHexRecords(content, size, &records, dataRecordCount);
}

const char* hexErrorMessage(HexError error) {
  switch (error) {
    case HexError::None:
      return "";
    case HexError::UnexpectedEnd:
      return "\n\nError! Unexpected end of file!\n\n";
    case HexError::RecordTooLarge:
      return "\n\nError! Record too large!\n\n";
    case HexError::UnsupportedType:
      return "\nError! Unsupported recordtype!\n\n";
    case HexError::AddressNotValid:
      return "\n\nError! Specified address not valid!\n\n";
    case HexError::BadChecksum:
      return "\n\nError! Record checksum not valid!\n\n";
  }
  return "";
}

// The zero test avoids a division by zero. Fractions are dropped: offset 15 of 40 is 37.5 and
// gives 37.
int hexProgressPercent(size_t offset, size_t size) {
  if (size == 0) return 0;
  return static_cast<int>(
      static_cast<float>(static_cast<double>(offset) / static_cast<double>(size) * 100.0));
}
