// Flash programming: region erase with its counted erase, and Intel HEX files.
#pragma once

#include <cstdint>
#include <string>

enum class FlashRegion : uint8_t { OperatingSystem = 0x00, Application = 0x01 };

enum class FirmwareKind { OperatingSystem = 0, Application = 1, FullImage = 2 };

// Erases the region and counts the erase in the system area. Prints its own
// progress and error messages.
bool eraseFlashRegion(FlashRegion region);

// Programs one Intel HEX file; the whole file is checked before anything is
// erased. Prints its own progress and error messages.
bool programFirmwareFile(FirmwareKind kind, const std::string& path);
