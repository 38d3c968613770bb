/*
 * Takes a job's firmware from the given paths to read-only copies in two phases: read() loads,
 * hashes, pin-checks and HEX-checks the bytes, and write() puts those same bytes on disk.
 * contents_ carries the bytes from one to the other and a non-empty hashes_[slot].path marks the
 * kinds that take part, so read() must succeed before write(). runSwitches() then swaps in the
 * copies' paths. The destructor deletes the copies, so the object has to outlive the runs that use
 * them.
 */
#include "station/job/firmware_copies.h"

#include <cstdint>
#include <filesystem>

#include "flash/hex_file.h"
#include "station/os/file_hash.h"
#include "station/os/firmware_files.h"

namespace fs = std::filesystem;

namespace {

// The folder of each kind's copy, below the job's folder.
const char* const SLOT_FOLDERS[FIRMWARE_SLOTS] = {"os", "application", "full"};

// "\n\nError! Record checksum not valid!\n\n" as "Record checksum not valid".
std::string hexFault(HexError error) {
  std::string text = hexErrorMessage(error);
  while (!text.empty() && (text.front() == '\n')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '!')) text.pop_back();
  const std::string prefix = "Error! ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

}  // namespace

FirmwareCopies::~FirmwareCopies() {
  remove();
}

bool FirmwareCopies::make(const ToolSwitches& switches, std::string& refusal,
                          const std::vector<PinnedFile>& pins) {
  return read(switches, refusal, pins) && write(refusal);
}

bool FirmwareCopies::read(const ToolSwitches& switches, std::string& refusal,
                          const std::vector<PinnedFile>& pins) {
  std::array<std::vector<uint8_t>, FIRMWARE_SLOTS>& contents = contents_;
  std::array<bool, FIRMWARE_SLOTS> wasRead{};
  std::array<std::string, FIRMWARE_SLOTS> unread;  // why a kind's file could not be read
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    const std::string& path = hashes_[slot].path = switches.firmware[slot];
    if (path.empty()) continue;
    // A failed read is noted, not refused yet, so that checkPin() below can answer first with the
    // hash the job expects.
    wasRead[slot] = readFirmwareFile(path, FIRMWARE_FILE_LIMIT, contents[slot], unread[slot]);
    std::string why;
    if (wasRead[slot] &&
        !bytesSha256(contents[slot].data(), contents[slot].size(), hashes_[slot].sha256, why)) {
      refusal = "'" + path + "' cannot be hashed: " + why;
      return false;
    }
  }
  for (const PinnedFile& pin : pins) {
    FirmwareSlot slot;
    size_t length = 0;
    // A pin holds the bare switch, so "x" stands where a path would; a pin that names no kind is
    // passed over.
    if (!firmwareSwitch(pin.switchText + "x", slot, length)) continue;
    const PinCheck found{wasRead[slot], contents[slot].size(), hashes_[slot].sha256, unread[slot]};
    if (!checkPin(pin, found, refusal)) return false;
  }
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    const std::string& path = hashes_[slot].path;
    if (path.empty()) continue;
    if (!wasRead[slot]) {
      refusal = "'" + path + "' cannot be flashed: " + unread[slot];
      return false;
    }
    std::vector<HexDataRecord> records;
    HexError fault = readHexFile(contents[slot].data(), contents[slot].size(), records);
    if (fault != HexError::None) {
      refusal = "'" + path + "' cannot be flashed: " + hexFault(fault);
      return false;
    }
    records_[slot] = records.size();
  }
  return true;
}

bool FirmwareCopies::write(std::string& refusal) {
  // The bytes go once they are copied, whatever the outcome.
  const std::array<std::vector<uint8_t>, FIRMWARE_SLOTS> contents = std::move(contents_);
  // A second write() would find no bytes: read() has to come before it again.
  contents_ = {};
  std::string error;
  for (int slot = 0; slot < FIRMWARE_SLOTS; ++slot) {
    if (hashes_[slot].path.empty()) continue;
    // Made at the first kind with a file, so a job without firmware makes no folder.
    if (folder_.empty() && !makeJobFolder(folder_, error)) {
      folder_.clear();
      refusal = "cannot make a folder for the job's firmware copies: " + error;
      return false;
    }
    const std::string slotFolder = (fs::u8path(folder_) / SLOT_FOLDERS[slot]).u8string();
    std::string copy =
        (fs::u8path(slotFolder) / fs::u8path(hashes_[slot].path).filename()).u8string();
    bool made = makeFolder(slotFolder, error);
    // Recorded before the file is written, so that remove() knows the folder if the write fails.
    if (made) madeFolders_.push_back(slotFolder);
    if (!made || !writeReadOnlyFile(copy, contents[slot], error)) {
      // copies_ does not name this file yet, so remove() alone would miss a half-written copy.
      removeFile(copy);
      remove();
      refusal = "cannot copy '" + hashes_[slot].path + "' for the job: " + error;
      return false;
    }
    copies_[slot] = copy;
  }
  return true;
}

std::vector<std::string> FirmwareCopies::runSwitches(
    const std::vector<std::string>& switches) const {
  std::vector<std::string> result;
  for (const std::string& s : switches) {
    FirmwareSlot slot;
    size_t length = 0;
    // The order matters: slot is used only once the switch is known to be a firmware one.
    // "/kob:app.hex" keeps its first 5 characters, followed by the copy's path; before write() it
    // passes unchanged.
    if (firmwareSwitch(s, slot, length) && !copies_[slot].empty())
      result.push_back(s.substr(0, length) + copies_[slot]);
    else
      result.push_back(s);
  }
  return result;
}

void FirmwareCopies::remove() {
  for (std::string& copy : copies_) {
    if (!copy.empty()) removeFile(copy);
    copy.clear();
  }
  // The slot folders go before the folder that holds them. The paths are cleared as well, so a
  // second call finds nothing to do.
  for (auto f = madeFolders_.rbegin(); f != madeFolders_.rend(); ++f) removeFolder(*f);
  madeFolders_.clear();
  if (!folder_.empty()) removeFolder(folder_);
  folder_.clear();
}
