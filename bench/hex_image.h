// The flash contents a HEX file should leave in the reader, for checking a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HexImage {
  std::vector<uint8_t> flash;  // 64 KiB, 0xFF where the file writes nothing
  uint32_t dataRecords = 0;
  uint32_t firstAddress = 0;
  uint32_t endAddress = 0;  // one past the highest byte written
  uint64_t fileBytes = 0;
};

// Reads an Intel HEX file (types 00, 01, 02; record checksums checked) into image.
// False with a reason in error when the file cannot be read or is malformed.
bool loadHexImage(const std::string& path, HexImage& image, std::string& error);
