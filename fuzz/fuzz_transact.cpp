// One request/reply exchange against a reader whose bytes come from the input, on
// the scripted port and the fake clock. The reply buffer is a heap block of exactly
// the capacity passed, so a store past it is an AddressSanitizer report.
//
// Input: six setting bytes, then the reader's bytes.
//   [0] bit 0: reply capacity 10 (else 50); bit 1: probe request (else the hold
//       command, a BOOT_FRAME); bits 2-3: time limit 250/1500/12000/250 ms;
//       bit 4: endless noise of byte [1] after the scripted bytes; bit 5: reads fail
//       (a lost port) from read number [2] on; bit 6: the write fails.
//   [3] delay of the answer after the write, in 10 ms; [4] ms between its bytes
//   (low 7 bits); [5] how many of the reader's bytes already wait in the port
//   before the write (stale bytes, purged); the rest is the answer to the request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "link/link.h"
#include "options/run_options.h"
#include "support/fake_platform.h"
#include "support/scripted_port.h"

namespace {

constexpr size_t SETTINGS = 6;
constexpr uint32_t LIMITS_MS[4] = {LIMIT_DEFAULT_MS, LIMIT_WRITE_FLASH_MS, LIMIT_ERASE_MS,
                                   LIMIT_DEFAULT_MS};
// Resynchronisation gives up after this many discarded bytes.
constexpr size_t MAX_DISCARDED = 512;

void require(bool condition) {
  if (!condition) std::abort();
}

// A port that is lost after a number of reads.
class FailingPort : public ScriptedPort {
 public:
  uint32_t failFromRead = 0;
  bool failing = false;
  uint32_t read(void* buffer, uint32_t length, uint32_t* transferred, OverlappedRecord* record,
                uint32_t timeLimitMs) override {
    if (failing && reads.size() >= failFromRead) readFailure = 1167;
    return ScriptedPort::read(buffer, length, transferred, record, timeLimitMs);
  }
};

// Bytes a reply of this kind and length byte has in all.
size_t replyLength(uint8_t kind, uint8_t lengthByte) {
  switch (kind) {
    case REPLY_FRAME:
      return static_cast<size_t>(lengthByte) + 4;
    case REPLY_FIXED_4:
      return 7;
    case REPLY_FIXED_3:
      return 6;
    default:
      return 3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t settings[SETTINGS] = {};
  for (size_t i = 0; i < SETTINGS && i < size; ++i) settings[i] = data[i];
  const uint8_t* script = size > SETTINGS ? data + SETTINGS : nullptr;
  size_t scriptSize = size > SETTINGS ? size - SETTINGS : 0;

  const size_t capacity = (settings[0] & 0x01) ? RESTART_REPLY_BUFFER_SIZE : REPLY_BUFFER_SIZE;
  const bool probe = (settings[0] & 0x02) != 0;
  const uint32_t limitMs = LIMITS_MS[(settings[0] >> 2) & 0x03];
  const size_t waiting = settings[5] < scriptSize ? settings[5] : scriptSize;

  fake::reset();
  fake::now = 0xFFFFF000u;  // close to the wrap of the 32-bit clock
  runOptions = RunOptions();
  runOptions.currentAddress = 0x31;

  FailingPort port;
  port.failFromRead = settings[2];
  port.failing = (settings[0] & 0x20) != 0;
  if (settings[0] & 0x40) port.writeResult = SERIAL_ERROR_TIMEOUT;
  if (waiting > 0) port.arrive(std::vector<uint8_t>(script, script + waiting));
  if (scriptSize > waiting)
    port.answerNext(std::vector<uint8_t>(script + waiting, script + scriptSize),
                    static_cast<uint32_t>(settings[3]) * 10, settings[4] & 0x7F);
  if (settings[0] & 0x10) port.startNoise(settings[1]);

  const uint8_t hold[] = {0x31, BOOT_FRAME, 0x01, CMD_ENTER_BOOT, 0x46};
  const uint8_t probeFrame[] = {0x31, PROBE_FRAME, CMD_PROBE, 0xC0};
  const uint8_t* request = probe ? probeFrame : hold;
  const size_t requestLength = probe ? sizeof probeFrame : sizeof hold;

  std::unique_ptr<uint8_t[]> reply(new uint8_t[capacity]);
  const uint32_t startMs = fake::now;
  LinkResult result = transact(port, request, requestLength, reply.get(), capacity, limitMs);

  require(result >= 0 && result <= 255);
  // The input is purged before the request: the bytes waiting there are never its reply.
  require(!port.purgeAtMs.empty() && port.purgeAtMs[0] == startMs);
  // The request goes out once and is never resent.
  require(port.writeCalls == 1);
  require(port.frames.size() == (port.writeResult == 0 ? 1u : 0u));
  // Bounded: the first read and its retry, the resynchronisation, the rest.
  require(port.reads.size() <= 2 + MAX_DISCARDED + 1);
  const uint64_t boundMs = 5ull * limitMs + 1100 + MAX_DISCARDED * uint64_t{limitMs} + 100;
  require(static_cast<uint32_t>(fake::now - startMs) <= boundMs);

  // A result that is not one of the link's own codes comes from a reply that the
  // buffer holds whole, whose checksum is right and whose head fits the request.
  if (result != LINK_BAD_CHECKSUM && result != LINK_NO_REPLY) {
    require(reply[0] == REPLY_HEAD);
    if (!probe || result != LINK_OK) require(reply[1] == REPLY_FRAME);
    size_t length = replyLength(reply[1], reply[2]);
    require(length <= capacity);
    require(frameChecksum(reply.get(), length - 1) == reply[length - 1]);
    require(result == (reply[1] == REPLY_FRAME ? reply[4] : LINK_OK));
  }
  return 0;
}
