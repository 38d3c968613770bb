// Byte strings for the tests: frames as the reader and the program exchange them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// bytes followed by their frame checksum: 0xFF XOR every byte. Written out here
// rather than taken from the code under test, so that a test checks it.
inline Bytes withChecksum(Bytes bytes) {
  uint8_t sum = 0xFF;
  for (uint8_t byte : bytes) sum ^= byte;
  bytes.push_back(sum);
  return bytes;
}
