/*
 * Queues received bytes with their two timestamps and lets next() cut frames from the front,
 * taking the length from the bytes already held. Bytes that cannot start a frame gather in a
 * separate run, which goes out before the frame behind it, so output keeps arrival order.
 */
#include "request_parser.h"

uint8_t simChecksum(const uint8_t* bytes, size_t count) {
  uint8_t x = 0xFF;
  for (size_t i = 0; i < count; ++i) x ^= bytes[i];
  return x;
}

void RequestParser::push(uint8_t byte, int64_t readNs, int64_t doneNs) {
  held_.push_back(HeldByte{byte, readNs, doneNs});
}

bool RequestParser::takeGarbage(ParsedFrame& out) {
  if (garbage_.bytes.empty()) return false;
  out = garbage_;
  garbage_ = ParsedFrame();
  return true;
}

bool RequestParser::next(ParsedFrame& out) {
  for (;;) {
    if (held_.size() < 2) return takeGarbage(out);
    const uint8_t kind = held_[1].value;
    size_t length = 0;
    if (kind == SIM_BOOT_FRAME) {
      if (held_.size() < 3) return takeGarbage(out);
      // The length byte leaves out head, kind, itself and checksum, hence the 4: a value of 2
      // makes a 6-byte frame.
      length = static_cast<size_t>(held_[2].value) + 4;
    } else if (kind == SIM_PROBE_FRAME) {
      length = 4;
    } else if (kind == SIM_BOOT_REQUEST_FRAME) {
      length = 3;
    } else {
      // Dropping one byte per pass lets the following byte be tried as a frame start.
      const HeldByte skipped = held_.front();
      held_.pop_front();
      if (garbage_.bytes.empty()) {
        garbage_.garbage = true;
        garbage_.firstNs = skipped.readNs;
      }
      garbage_.bytes.push_back(skipped.value);
      garbage_.lastNs = skipped.doneNs;
      continue;
    }
    if (held_.size() < length) return takeGarbage(out);
    // The complete frame stays queued for the next call.
    if (takeGarbage(out)) return true;

    out = ParsedFrame();
    out.firstNs = held_.front().readNs;
    out.lastNs = held_[length - 1].doneNs;
    out.bytes.reserve(length);
    for (size_t i = 0; i < length; ++i) out.bytes.push_back(held_[i].value);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
    if (kind == SIM_BOOT_REQUEST_FRAME) {
      out.valid = out.bytes[2] == SIM_BOOT_REQUEST_CODE;
    } else {
      out.valid = simChecksum(out.bytes.data(), length - 1) == out.bytes[length - 1];
    }
    return true;
  }
}
