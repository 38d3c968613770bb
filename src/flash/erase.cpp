/*
 * Erases one flash region of the reader and then adds one to that region's erase counter in the
 * system area. The record is read, changed, given a new checksum and written back only after the
 * erase has succeeded, so a failed erase is not counted. A false result can also mean that the
 * erase was done but its count could not be stored.
 */
#include <cstdint>

#include "flash/flash.h"
#include "link/link.h"
#include "platform/platform.h"
#include "sysarea/system_area.h"

namespace {

// Status with which a reader reports the erase done but not to be counted.
constexpr LinkResult ERASE_STATUS_UNCOUNTED = 128;

const char* regionLabel(FlashRegion region) {
  return region == FlashRegion::OperatingSystem ? "Operating System" : "Application     ";
}

// Stops at the top instead of wrapping to 0: 65534 gives 65535, and 65535 stays 65535.
uint16_t incrementSaturating(uint16_t counter) {
  return counter == UINT16_MAX ? counter : static_cast<uint16_t>(counter + 1);
}

}  // namespace

bool eraseFlashRegion(FlashRegion region) {
  const char* label = regionLabel(region);
  consolePrint("Erasing the %s: Please wait...", label);

  const uint8_t params[1] = {static_cast<uint8_t>(region)};
  // Five bytes of framing and the one region byte.
  uint8_t frame[6];
  size_t length = buildBootFrame(frame, CMD_ERASE, params, sizeof params);
  uint8_t reply[REPLY_BUFFER_SIZE];
  LinkResult result = transact(frame, length, reply, sizeof reply, LIMIT_ERASE_MS);
  // Must come before the LINK_OK test, which would take 128 for a failed erase.
  if (result == ERASE_STATUS_UNCOUNTED) return true;
  if (result != LINK_OK) {
    consolePrint("\nError! Unexpected error while erasing the Flash!\n\n");
    return false;
  }

  SystemArea record;
  if (!readSystemArea(record)) return false;
  if (region == FlashRegion::OperatingSystem)
    record.setOsEraseCounter(incrementSaturating(record.osEraseCounter()));
  else
    record.setAppEraseCounter(incrementSaturating(record.appEraseCounter()));
  // Has to follow the counter change and precede the write, or the stored checksum would belong to
  // the old counter.
  record.updateChecksum();
  if (!writeSystemAreaRecord(record)) return false;

  consolePrint("\rErasing the %s: Ready!            \n", label);
  return true;
}
