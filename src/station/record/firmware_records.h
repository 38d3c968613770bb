// How many data records a firmware file holds, read by the tool's own HEX rules
// (flash/hex_file.h): the number of write-flash exchanges its run will make.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "station/runs/run_timing.h"

// False when the file cannot be read or is not a HEX file the tool would flash;
// the tool reports that itself, and the run's time is then not estimated.
bool countDataRecords(const std::string& path, size_t& records);

// The count for each file named (0 for a slot without a file or one that cannot
// be counted).
SlotRecords slotRecords(const std::array<std::string, FIRMWARE_SLOTS>& paths);
