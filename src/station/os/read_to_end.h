// The growing read behind readFirmwareFile, shared by its two OS files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One read of up to `room` bytes into `into`: the bytes read (0 at the end of the
// file), or -1 with why set when the read failed.
using ReadSome = std::function<long long(uint8_t* into, size_t room, std::string& why)>;

// Reads to the end of the file, not to the size seen, starting from a buffer of
// size + 1 bytes: a file still growing is read as it is now, and one that grows
// past limit is refused with tooLarge. False with why (content empty then) when it
// grows past limit or a read fails.
bool readToEnd(size_t size, size_t limit, const std::string& tooLarge, const ReadSome& readSome,
               std::vector<uint8_t>& content, std::string& why);
