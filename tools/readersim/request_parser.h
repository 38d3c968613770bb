// Splits the byte stream the reader receives into request frames by their kind
// byte, whatever the chunking of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// Request kinds (request byte 1) and the bootloader request's command byte.
constexpr uint8_t SIM_BOOT_FRAME = 0x0B;
constexpr uint8_t SIM_PROBE_FRAME = 0x02;
constexpr uint8_t SIM_BOOT_REQUEST_FRAME = 0x0A;
constexpr uint8_t SIM_BOOT_REQUEST_CODE = 0xE5;

// 0xFF XOR the first count bytes: the checksum that ends requests and replies.
uint8_t simChecksum(const uint8_t* bytes, size_t count);

struct ParsedFrame {
  std::vector<uint8_t> bytes;
  // Bytes skipped while looking for a frame start (no known kind byte at
  // position 1); such a run is emitted on its own, before the frame after it.
  bool garbage = false;
  // For a frame: the checksum matches (the bootloader request: its third byte
  // is 0xE5).
  bool valid = false;
  int64_t firstNs = 0;  // when the first byte was read
  int64_t lastNs = 0;   // when the last byte counts as received
};

class RequestParser {
 public:
  // Appends one received byte: readNs is when it was read, doneNs when it
  // counts as received (later than readNs only on a paced line).
  void push(uint8_t byte, int64_t readNs, int64_t doneNs);

  // Takes the next complete frame or run of skipped bytes. A frame is complete
  // only when all the bytes its kind and length byte announce have arrived;
  // false while none is. A frame with a bad checksum is consumed whole.
  bool next(ParsedFrame& out);

  // Number of bytes held that do not yet form a complete frame.
  size_t pending() const { return held_.size(); }

 private:
  struct HeldByte {
    uint8_t value;
    int64_t readNs;
    int64_t doneNs;
  };
  bool takeGarbage(ParsedFrame& out);

  std::deque<HeldByte> held_;
  ParsedFrame garbage_;
};
