/*
 * Turns the text of an Intel HEX file into the 64 KiB of flash that it describes, with the record
 * count and address bounds that the benchmarks print and check against. loadHexImage finds each
 * record by its colon, decodes it through hexByte and hexDigit, checks its sum and copies its data
 * until the end record. After a failure the image may be partly filled.
 */
#include "hex_image.h"

#include <cstdio>

#include "support/files.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hexByte(const std::string& text, size_t at, uint8_t& value) {
  if (at + 2 > text.size()) return false;
  int high = hexDigit(text[at]);
  int low = hexDigit(text[at + 1]);
  if (high < 0 || low < 0) return false;
  value = static_cast<uint8_t>(high << 4 | low);
  return true;
}

}  // namespace

bool loadHexImage(const std::string& path, HexImage& image, std::string& error) {
  std::string text;
  if (!readFile(path, text)) {
    error = "cannot read " + path;
    return false;
  }
  image = HexImage();
  image.flash.assign(0x10000, 0xFF);
  image.fileBytes = text.size();
  // Above any valid address, so the first data record lowers it.
  image.firstAddress = 0x10000;
  size_t at = 0;
  for (;;) {
    at = text.find(':', at);
    if (at == std::string::npos) {
      error = "no end-of-file record";
      return false;
    }
    uint8_t head[4];
    for (size_t i = 0; i < 4; ++i) {
      if (!hexByte(text, at + 1 + 2 * i, head[i])) {
        error = "malformed record at offset " + std::to_string(at);
        return false;
      }
    }
    const size_t count = head[0];
    const uint32_t address = static_cast<uint32_t>(head[1]) << 8 | head[2];
    uint8_t sum = static_cast<uint8_t>(head[0] + head[1] + head[2] + head[3]);
    // One extra place for the checksum byte, which brings the sum to 0 modulo 256: 01 00 10 00 05
    // needs EA.
    std::vector<uint8_t> data(count + 1);
    for (size_t i = 0; i <= count; ++i) {
      if (!hexByte(text, at + 9 + 2 * i, data[i])) {
        error = "malformed record at offset " + std::to_string(at);
        return false;
      }
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    if (sum != 0) {
      error = "record checksum wrong at offset " + std::to_string(at);
      return false;
    }
    // Colon, eight header digits and two checksum digits make 11; two data bytes advance 15.
    at += 11 + 2 * count;
    if (head[3] == 0x01) return true;
    if (head[3] == 0x02) continue;
    if (head[3] != 0x00 || address + count > image.flash.size()) {
      error = "record not for this reader at offset " + std::to_string(at);
      return false;
    }
    for (size_t i = 0; i < count; ++i) image.flash[address + i] = data[i];
    ++image.dataRecords;
    if (address < image.firstAddress) image.firstAddress = address;
    if (address + count > image.endAddress)
      image.endAddress = static_cast<uint32_t>(address + count);
  }
}
