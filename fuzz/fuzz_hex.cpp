// Intel HEX reading on arbitrary content. The content sits in a heap buffer of
// exactly its size, so any read at or past its end is an AddressSanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "flash/hex_file.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> content(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(content.get(), data, size);
  // An empty file: a valid pointer with nothing behind it.
  const uint8_t* begin = size == 0 ? content.get() + 1 : content.get();

  std::vector<HexDataRecord> records;
  HexError error = readHexFile(begin, size, records);
  require(hexErrorMessage(error) != nullptr);
  require((error == HexError::None) == (hexErrorMessage(error)[0] == '\0'));

  if (error == HexError::None) {
    size_t previousEnd = 0;
    for (const HexDataRecord& record : records) {
      require(record.count <= HEX_MAX_RECORD_DATA);
      require(record.address >= HEX_LOWEST_ADDRESS);
      require(static_cast<uint32_t>(record.address) + record.count <= HEX_ADDRESS_END_LIMIT);
      require(record.endOffset > previousEnd);
      require(record.endOffset <= size);
      // The record's own characters end with its checksum pair, just before endOffset.
      require(record.endOffset >= 11 + 2 * static_cast<size_t>(record.count));
      previousEnd = record.endOffset;
      int percent = hexProgressPercent(record.endOffset, size);
      require(percent >= 0 && percent <= 100);
    }
    // The same content gives the same records.
    std::vector<HexDataRecord> again;
    require(readHexFile(begin, size, again) == HexError::None);
    require(again.size() == records.size());
  }

  // Percentages across the whole content, the ends included; below 100 before the end
  // for every file up to 256 KiB (larger ones may round up in single precision).
  if (size > 0) {
    require(hexProgressPercent(0, size) == 0);
    require(hexProgressPercent(size, size) == 100);
    for (size_t offset = size / 7; offset < size; offset += size / 7 + 1) {
      int percent = hexProgressPercent(offset, size);
      require(percent >= 0 && (percent < 100 || size > 262144));
    }
  }
  return 0;
}
