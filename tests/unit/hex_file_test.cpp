/*
 * Checks the reader that turns Intel HEX text held in memory into data records or the first error
 * met, along with the progress percentage and the error texts. record() and dataRecord() build
 * records with correct checksums, so such a case fails for the reason it names; records with
 * broken checksums, missing characters or odd digits are written out by hand. readText() hands the
 * text to readHexFile with an explicit length.
 */
#include "flash/hex_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One record with a correct checksum, upper-case digits, no line end.
std::string record(uint8_t count, uint16_t address, uint8_t type,
                   const std::vector<uint8_t>& data) {
  // The checksum covers count, both address bytes, type and data, so the sum starts with the
  // header and grows with each data byte.
  unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
  char text[16];
  std::snprintf(text, sizeof text, "%02X%04X%02X", count, address, type);
  std::string out = std::string(":") + text;
  for (uint8_t byte : data) {
    std::snprintf(text, sizeof text, "%02X", byte);
    out += text;
    sum += byte;
  }
  // The outer mask matters when the sum is a multiple of 256: 0x100 - 0 would print as three
  // digits, "100", instead of "00".
  std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return out + text;
}

// Data counts up from 0xA0, so each byte shows its own position: the last of 16 is 0xAF.
std::string dataRecord(uint16_t address, size_t count) {
  std::vector<uint8_t> data(count);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  return record(static_cast<uint8_t>(count), address, 0x00, data);
}

// Has no line end, so cases that append it directly also show that records need no line break
// between them.
const std::string EOF_RECORD = ":00000001FF";

HexError readText(const std::string& text, std::vector<HexDataRecord>& records) {
  return readHexFile(reinterpret_cast<const uint8_t*>(text.data()), text.size(), records);
}

struct HexCase {
  const char* name;
  std::string content;
  HexError expected;
};

// The rows also fix the order of the checks. Size comes first: the count 17 rows have a wrong
// checksum or lack their data, yet report RecordTooLarge. The checksum comes before the address,
// as the row with 0x1000 and checksum 46 instead of 45 shows. Reading stops at the first faulty
// record or at the end-of-file record, whatever follows.
TEST(HexFile, ErrorsAndLimits) {
  // A data record is accepted when its address is at least 0x2000 and address plus count is at
  // most 0xEFFF. 0xEFF0 + 15 is 0xEFFF and passes; 0xEFF0 + 16 is 0xF000 and is refused. The rule
  // applies to count 0 too.
  const std::vector<HexCase> cases = {
      {"empty file", "", HexError::UnexpectedEnd},
      {"no colon at all", "hello\r\n00000001FF\r\n", HexError::UnexpectedEnd},
      {"only end-of-file record", EOF_RECORD + "\r\n", HexError::None},
      {"text before first record", "firmware v2\r\n" + EOF_RECORD, HexError::None},
      {"missing end-of-file record", dataRecord(0x2000, 4) + "\r\n", HexError::UnexpectedEnd},
      {"address 0x1FFF refused", dataRecord(0x1FFF, 1) + EOF_RECORD, HexError::AddressNotValid},
      {"address 0x2000 accepted", dataRecord(0x2000, 1) + EOF_RECORD, HexError::None},
      {"0xEFF0 with 15 bytes accepted", dataRecord(0xEFF0, 15) + EOF_RECORD, HexError::None},
      {"0xEFF0 with 16 bytes refused", dataRecord(0xEFF0, 16) + EOF_RECORD,
       HexError::AddressNotValid},
      {"count 0 at 0xEFFF accepted", dataRecord(0xEFFF, 0) + EOF_RECORD, HexError::None},
      {"count 0 at 0xF000 refused", dataRecord(0xF000, 0) + EOF_RECORD, HexError::AddressNotValid},
      {"count 0 at 0x1FFF refused", dataRecord(0x1FFF, 0) + EOF_RECORD, HexError::AddressNotValid},
      {"count 17 data", ":11200000" + std::string(36, '0') + EOF_RECORD, HexError::RecordTooLarge},
      {"count 17 end-of-file", ":11000001EE", HexError::RecordTooLarge},
      {"count 17 segment", ":11000002100000" + EOF_RECORD, HexError::RecordTooLarge},
      {"type 02 accepted", record(2, 0, 0x02, {0x10, 0x00}) + EOF_RECORD, HexError::None},
      {"type 03 refused", record(4, 0, 0x03, {0, 0, 0, 0}) + EOF_RECORD, HexError::UnsupportedType},
      {"type 04 refused", record(2, 0, 0x04, {0, 1}) + EOF_RECORD, HexError::UnsupportedType},
      {"type 05 refused", record(4, 0, 0x05, {0, 0, 0x20, 0}) + EOF_RECORD,
       HexError::UnsupportedType},
      {"records after end-of-file never read",
       EOF_RECORD + "\r\n:zzzz\r\n:FF000000\r\n" + dataRecord(0x0000, 1), HexError::None},
      {"bad data checksum", ":0420000001020304D3" + EOF_RECORD, HexError::BadChecksum},
      {"bad end-of-file checksum", ":00000001FE", HexError::BadChecksum},
      {"bad segment checksum", ":020000021000ED" + EOF_RECORD, HexError::BadChecksum},
      {"checksum fault before address fault", ":01100000AA46" + EOF_RECORD, HexError::BadChecksum},
      {"first faulty record decides (checksum)", ":0420000001020304D3" + std::string(":11000001EE"),
       HexError::BadChecksum},
      {"first faulty record decides (size)", ":11000001EE:0420000001020304D3",
       HexError::RecordTooLarge},
      {"data record cut off", ":0420000001020304", HexError::UnexpectedEnd},
      {"header cut off", dataRecord(0x2000, 1) + ":0000", HexError::UnexpectedEnd},
      {"end-of-file record cut off", ":00000001F", HexError::UnexpectedEnd},
      {"segment record cut off", ":0200000210", HexError::UnexpectedEnd},
      {"lone colon at the end", dataRecord(0x2000, 1) + ":", HexError::UnexpectedEnd},
  };
  for (const HexCase& c : cases) {
    std::vector<HexDataRecord> records;
    EXPECT_EQ(readText(c.content, records), c.expected) << c.name;
  }
}

TEST(HexFile, WorkedExampleRecordAndProgress) {
  const std::string file = ":0420000001020304D2\r\n:00000001FF\r\n";
  ASSERT_EQ(file.size(), 34u);
  std::vector<HexDataRecord> records;
  ASSERT_EQ(readText(file, records), HexError::None);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].count, 4);
  EXPECT_EQ(records[0].address, 0x2000);
  EXPECT_EQ(records[0].data[0], 0x01);
  EXPECT_EQ(records[0].data[3], 0x04);
  // The offset points just past the checksum, before the line end: one colon and 18 digits make
  // 19.
  EXPECT_EQ(records[0].endOffset, 19u);
  EXPECT_EQ(hexProgressPercent(records[0].endOffset, file.size()), 55);
}

TEST(HexFile, ProgressPercentRounding) {
  // Percentages are cut, not rounded to the nearest: 2 of 3 is 66.7 and gives 66.
  struct {
    size_t offset, size;
    int percent;
  } cases[] = {
      {19, 34, 55},
      {0, 10, 0},
      {10, 10, 100},
      {1, 3, 33},
      {2, 3, 66},
      // 29 / 100 * 100 is 28.999999999999996 in double; the float rounding makes it 29.
      {29, 100, 29},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hexProgressPercent(c.offset, c.size), c.percent) << c.offset << "/" << c.size;
}

TEST(HexFile, SegmentValueLeavesAddressesAlone) {
  std::vector<HexDataRecord> records;
  // By the usual meaning of type 02, the value 0x1000 would be multiplied by 16 and move 0x2100 to
  // 0x12100. This reader checks such records but leaves the addresses as written.
  std::string file = record(2, 0, 0x02, {0x10, 0x00}) + "\r\n" + dataRecord(0x2100, 2) + "\r\n" +
                     record(2, 0, 0x02, {0xF0, 0x00}) + dataRecord(0x3000, 16) + EOF_RECORD;
  ASSERT_EQ(readText(file, records), HexError::None);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].address, 0x2100);
  EXPECT_EQ(records[1].address, 0x3000);
  EXPECT_EQ(records[1].count, 16);
  EXPECT_EQ(records[1].data[15], 0xAF);
  // The last data record touches the end-of-file record, so its end is the file size less those 11
  // characters.
  EXPECT_EQ(records[1].endOffset, file.size() - EOF_RECORD.size());
}

TEST(HexFile, PiecesConvertedLikeStrtoul) {
  // Each field is cut out at its fixed width and converted separately, so a sign, a blank or a 0x
  // prefix uses up one of its characters. The checksum is taken over the converted values: "-1"
  // becomes 0xFF, 01+20+00+00+FF is 0x120, and the low byte 0x20 needs E0. A piece without digits
  // counts as 0 and is not an error.
  struct {
    const char* name;
    const char* content;
    uint8_t firstByte;
  } cases[] = {
      {"lower-case digits", ":04200000aabbccddce:00000001ff", 0xAA},
      {"minus sign negates", ":01200000-1E0:00000001FF", 0xFF},
      {"no digit gives 0", ":01200000zzDF:00000001FF", 0x00},
      {"0x prefix without room for a digit", ":012000000xDF:00000001FF", 0x00},
      {"leading blank, digits stop at non-digit", ": 12000 0 5DA:00000001FF", 0x05},
      {"plus sign in the type", ":012000+011CE:00000001FF", 0x11},
  };
  for (const auto& c : cases) {
    std::vector<HexDataRecord> records;
    std::string text = c.content;
    ASSERT_EQ(readText(text, records), HexError::None) << c.name;
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].data[0], c.firstByte) << c.name;
  }
}

TEST(HexFile, NeverReadsPastTheContent) {
  // Each prefix of a valid file is checked on a buffer of exactly that size, so a
  // sanitizer run catches any read beyond it.
  const std::string file = record(2, 0, 0x02, {0x10, 0x00}) + dataRecord(0x2000, 16) + EOF_RECORD;
  // The file ends with the last checksum digit, so every shorter length, 0 included, lacks part of
  // a record and must give UnexpectedEnd. The full length is left out because it would succeed.
  for (size_t n = 0; n < file.size(); ++n) {
    std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<HexDataRecord> records;
    EXPECT_EQ(readHexFile(prefix.data(), prefix.size(), records), HexError::UnexpectedEnd) << n;
  }
}

TEST(HexFile, Messages) {
  // The texts are compared exactly, since the flash tests expect the same ones on the console. The
  // unsupported type message begins with one line break, the others with two.
  EXPECT_STREQ(hexErrorMessage(HexError::UnexpectedEnd), "\n\nError! Unexpected end of file!\n\n");
  EXPECT_STREQ(hexErrorMessage(HexError::RecordTooLarge), "\n\nError! Record too large!\n\n");
  EXPECT_STREQ(hexErrorMessage(HexError::UnsupportedType), "\nError! Unsupported recordtype!\n\n");
  EXPECT_STREQ(hexErrorMessage(HexError::AddressNotValid),
               "\n\nError! Specified address not valid!\n\n");
  EXPECT_STREQ(hexErrorMessage(HexError::BadChecksum), "\n\nError! Record checksum not valid!\n\n");
}

}  // namespace
