/*
 * Reads a firmware file whole into memory and counts the data records readHexFile() finds in it,
 * for one file or for each named slot.
 */
#include "station/record/firmware_records.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "flash/hex_file.h"

bool countDataRecords(const std::string& path, size_t& records) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<uint8_t> content((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  std::vector<HexDataRecord> parsed;
  if (readHexFile(content.data(), content.size(), parsed) != HexError::None) return false;
  records = parsed.size();
  return true;
}

SlotRecords slotRecords(const std::array<std::string, FIRMWARE_SLOTS>& paths) {
  SlotRecords records{};
  // A slot without a path keeps its initial zero, so it looks the same as one whose count failed.
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot)
    if (!paths[slot].empty() && !countDataRecords(paths[slot], records[slot])) records[slot] = 0;
  return records;
}
