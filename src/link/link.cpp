#include "link/link.h"

#include <cstring>

#include "options/run_options.h"
#include "platform/platform.h"
#include "serial/serial_port.h"

namespace {

constexpr uint32_t RETRY_PAUSE_MS = 1100;
constexpr uint32_t REST_LIMIT_MS = 100;
constexpr size_t MAX_DISCARDED = 512;
// Longest reply a frame can announce: head, kind, length 255, 255 payload bytes, checksum.
constexpr size_t MAX_REPLY = 3 + 256;

SerialPort* currentLinkPort = nullptr;

enum class ReadOutcome { Ok, TimedOut, Failed };

ReadOutcome readExact(SerialPort& port, uint8_t* into, size_t count, uint32_t limitMs) {
  uint32_t result = port.read(into, static_cast<uint32_t>(count), nullptr, nullptr, limitMs);
  if (result == SERIAL_OK) return ReadOutcome::Ok;
  return result == SERIAL_ERROR_TIMEOUT ? ReadOutcome::TimedOut : ReadOutcome::Failed;
}

bool atReplyHead(const uint8_t* window, bool bootFrame) {
  return window[0] == REPLY_HEAD && (!bootFrame || window[1] == REPLY_FRAME);
}

size_t bytesAfterHeader(uint8_t kind, uint8_t lengthByte) {
  switch (kind) {
    case REPLY_FRAME:
      return static_cast<size_t>(lengthByte) + 1;
    case REPLY_FIXED_4:
      return 4;
    case REPLY_FIXED_3:
      return 3;
    default:
      return 0;
  }
}

LinkResult exchange(SerialPort& port, const uint8_t* request, size_t requestLength, uint8_t* frame,
                    size_t replyCapacity, uint32_t timeLimitMs) {
  bool bootFrame = requestLength > 1 && request[1] == BOOT_FRAME;

  // Nothing that arrived before the request can be its reply: a late answer to an
  // earlier request would otherwise be read here and shift every later reply.
  port.purge();
  // The write's outcome is not examined: a request that did not go out shows as
  // a missing reply.
  port.write(request, static_cast<uint32_t>(requestLength), nullptr, nullptr, SERIAL_INFINITE);

  ReadOutcome outcome = readExact(port, frame, 3, timeLimitMs);
  if (outcome == ReadOutcome::TimedOut) {
    port.purge();
    sleepMs(RETRY_PAUSE_MS);
    uint32_t retryLimit = timeLimitMs >= SERIAL_INFINITE / 4 ? SERIAL_INFINITE : timeLimitMs * 4;
    outcome = readExact(port, frame, 3, retryLimit);
  }
  if (outcome != ReadOutcome::Ok) return LINK_NO_REPLY;

  size_t discarded = 0;
  while (!atReplyHead(frame, bootFrame)) {
    if (discarded == MAX_DISCARDED) return LINK_NO_REPLY;
    frame[0] = frame[1];
    frame[1] = frame[2];
    ++discarded;
    if (readExact(port, frame + 2, 1, timeLimitMs) != ReadOutcome::Ok) return LINK_NO_REPLY;
  }

  uint8_t kind = frame[1];
  size_t rest = bytesAfterHeader(kind, frame[2]);
  if (rest > 0 && readExact(port, frame + 3, rest, REST_LIMIT_MS) != ReadOutcome::Ok)
    return LINK_NO_REPLY;

  // A reply that cannot fit the caller's buffer has been read to its end so that it
  // does not linger in the port, and is refused.
  if (rest + 3 > replyCapacity) return LINK_BAD_CHECKSUM;

  LinkResult candidate = kind == REPLY_FRAME ? frame[4] : LINK_OK;
  if (frameChecksum(frame, rest + 2) != frame[rest + 2]) return LINK_BAD_CHECKSUM;
  return candidate;
}

}  // namespace

uint8_t frameChecksum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0xFF;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum;
}

size_t buildBootFrame(uint8_t* frame, uint8_t command, const uint8_t* params, size_t paramCount) {
  frame[0] = readerAddress();
  frame[1] = BOOT_FRAME;
  frame[2] = static_cast<uint8_t>(paramCount + 1);
  frame[3] = command;
  if (paramCount > 0) std::memcpy(frame + 4, params, paramCount);
  size_t length = paramCount + 5;
  frame[length - 1] = frameChecksum(frame, length - 1);
  return length;
}

LinkResult transact(SerialPort& port, const uint8_t* request, size_t requestLength, uint8_t* reply,
                    size_t replyCapacity, uint32_t timeLimitMs) {
  // The reply is assembled in a frame of the longest possible size, so no read can
  // reach past the caller's buffer; the caller gets as much of it as fits.
  uint8_t frame[MAX_REPLY] = {};
  if (replyCapacity > 0) std::memset(reply, 0, replyCapacity);
  LinkResult result = exchange(port, request, requestLength, frame, replyCapacity, timeLimitMs);
  if (replyCapacity > 0)
    std::memcpy(reply, frame, replyCapacity < MAX_REPLY ? replyCapacity : MAX_REPLY);
  return result;
}

SerialPort& linkPort() {
  return currentLinkPort != nullptr ? *currentLinkPort : serialPort;
}

void setLinkPort(SerialPort* port) {
  currentLinkPort = port;
}

LinkResult transact(const uint8_t* request, size_t requestLength, uint8_t* reply,
                    size_t replyCapacity, uint32_t timeLimitMs) {
  return transact(linkPort(), request, requestLength, reply, replyCapacity, timeLimitMs);
}
