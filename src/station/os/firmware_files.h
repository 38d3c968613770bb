// The file operations of the job's firmware copies, one file per OS:
// firmware_files_posix.cpp, firmware_files_win32.cpp. Paths are UTF-8; errors are short texts for
// people.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file at path into content. False with why ("no such file", "not
// a regular file", "larger than 64 MiB, more than <kind> can be", ...) when it is
// not a regular file, cannot be opened or read, or is larger than limit (also when
// it grows past it while read). Never blocks on a pipe or a device.
bool readFirmwareFile(const std::string& path, size_t limit, std::vector<uint8_t>& content,
                      std::string& why, const char* kind = "a HEX file for this reader");

// Creates a new folder of this user's own in the system's temporary directory,
// with a name no other job has; its path in folder.
bool makeJobFolder(std::string& folder, std::string& error);

// Creates the folder path, which must not exist yet.
bool makeFolder(const std::string& path, std::string& error);

// Creates the file path, which must not exist yet, with content, read-only.
bool writeReadOnlyFile(const std::string& path, const std::vector<uint8_t>& content,
                       std::string& error);

// Removes the file (read-only or not), or the empty folder; what is not there is fine.
void removeFile(const std::string& path);
void removeFolder(const std::string& path);
