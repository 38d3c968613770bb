/*
 * Programs a firmware file into the reader: reads it, decodes and checks it, erases what its kind
 * calls for, then writes the records in file order. The first failing step ends the work with
 * false. Because the erase waits for the whole check, an unreadable or faulty file leaves the
 * flash as it was, whereas a failed write leaves it erased and partly written.
 */
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "flash/flash.h"
#include "flash/hex_file.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

constexpr int WRITE_ATTEMPTS = 5;
constexpr uint32_t WRITE_RETRY_PAUSE_MS = 1100;

// The labels are padded to 16 characters so that the progress lines have the same width.
const char* kindLabel(FirmwareKind kind) {
  switch (kind) {
    case FirmwareKind::OperatingSystem:
      return "Operating system";
    case FirmwareKind::Application:
      return "Application     ";
    case FirmwareKind::FullImage:
      return "Full image      ";
  }
  return "";
}

bool eraseForKind(FirmwareKind kind) {
  switch (kind) {
    case FirmwareKind::OperatingSystem:
      return eraseFlashRegion(FlashRegion::OperatingSystem);
    case FirmwareKind::Application:
      return eraseFlashRegion(FlashRegion::Application);
    case FirmwareKind::FullImage:
      // The && stops after a failed first erase, leaving the application region untouched.
      return eraseFlashRegion(FlashRegion::OperatingSystem) &&
             eraseFlashRegion(FlashRegion::Application);
  }
  return false;
}

// Sends count, address high, address low and the data. Two bytes AB CD for 0x2000 become the
// parameters 02 20 00 AB CD, in a frame of 10 bytes.
bool writeRecord(const HexDataRecord& record) {
  uint8_t params[3 + HEX_MAX_RECORD_DATA];
  params[0] = record.count;
  params[1] = static_cast<uint8_t>(record.address >> 8);
  params[2] = static_cast<uint8_t>(record.address & 0xFF);
  // Relies on count being at most 16, which the file scan has ensured.
  std::memcpy(params + 3, record.data.data(), record.count);
  uint8_t frame[sizeof params + 5];
  size_t length = buildBootFrame(frame, CMD_WRITE_FLASH, params, 3 + record.count);
  // The same frame is sent again after any result but LINK_OK, a reader status included. Five
  // failures add 5.5 seconds of pauses to the waiting for replies.
  for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
    uint8_t reply[REPLY_BUFFER_SIZE];
    if (transact(frame, length, reply, sizeof reply, LIMIT_WRITE_FLASH_MS) == LINK_OK) return true;
    sleepMs(WRITE_RETRY_PAUSE_MS);
  }
  return false;
}

}  // namespace

namespace {

void printCannotFindFile(const std::string& path) {
  consolePrint("Error! Cannot find file '%s'\n\n", path.c_str());
}

}  // namespace

bool programFirmwareFile(FirmwareKind kind, const std::string& path) {
  std::vector<uint8_t> content;
  if (readWholeFile(path, content) != FileReadResult::Ok) {
    printCannotFindFile(path);
    return false;
  }

  std::vector<HexDataRecord> records;
  HexError error = HexError::None;
  // The records of a file within the size limit still take a few times its size;
  // storage that cannot be had fails the file like one that cannot be read.
  try {
    error = readHexFile(content.data(), content.size(), records);
  } catch (const std::bad_alloc&) {
    printCannotFindFile(path);
    return false;
  } catch (const std::length_error&) {
    printCannotFindFile(path);
    return false;
  }
  if (error != HexError::None) {
    consolePrint("%s", hexErrorMessage(error));
    return false;
  }

  const char* label = kindLabel(kind);
  // A file with an end-of-file record but no data is valid: nothing is erased or written, and it
  // is reported as ready.
  if (!records.empty() && !eraseForKind(kind)) return false;
  for (const HexDataRecord& record : records) {
    // Records written before the failure stay in the flash, and the remaining ones are not sent.
    if (!writeRecord(record)) {
      consolePrint("\nError! Unexpected error while writing the Flash!\n\n");
      return false;
    }
    // The whole progress line in one print: one console write per record.
    consolePrint("\rFlashing %s   : %d%% done.        ", label,
                 hexProgressPercent(record.endOffset, content.size()));
  }
  consolePrint("\rFlashing %s   : Ready!            \n", label);
  return true;
}
