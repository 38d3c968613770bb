/*
 * Simulates the port and the reader behind it in memory, on a clock that these calls move instead
 * of really waiting. A successful write stores the frame, picks an answer and lets schedule stamp
 * its bytes with arrival times in incoming; read takes them from the front and purge drops those
 * already due. Noise is not stored: its bytes are worked out from noiseNextAtMs and follow
 * whatever is queued. An answer must be queued before the write it belongs to, since the write
 * picks it at once.
 */
#include "support/scripted_port.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "link/link.h"
#include "support/fake_platform.h"

namespace {
// More frames than any test sends: code under test that gets here loops for ever,
// and the exception ends the test with a failure instead of a hang.
constexpr size_t FRAME_LIMIT = 100000;

// Wrap-safe "a is not later than b" on the 32-bit fake clock.
bool notLater(uint32_t a, uint32_t b) {
  // The signed difference works while the two times are less than 2^31 ms apart: for a =
  // 0xFFFFFFFE and b = 3 it is -5, so a counts as earlier.
  return static_cast<int32_t>(a - b) <= 0;
}
}  // namespace

std::vector<uint8_t> bootReply(const std::vector<uint8_t>& payload) {
  // The length has one byte, so a payload may hold at most 255 bytes.
  std::vector<uint8_t> frame = {REPLY_HEAD, REPLY_FRAME, static_cast<uint8_t>(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return withChecksum(std::move(frame));
}

ScriptedAnswer silence() {
  return ScriptedAnswer{};
}

ScriptedAnswer answer(std::vector<uint8_t> bytes, uint32_t delayMs, uint32_t byteMs) {
  return ScriptedAnswer{std::move(bytes), delayMs, byteMs};
}

ScriptedPort::ScriptedPort() = default;

void ScriptedPort::answerNext(ScriptedAnswer next) {
  answers.push_back(std::move(next));
}

void ScriptedPort::answerNext(std::vector<uint8_t> bytes, uint32_t delayMs, uint32_t byteMs) {
  answerNext(answer(std::move(bytes), delayMs, byteMs));
}

void ScriptedPort::arrive(const std::vector<uint8_t>& bytes, uint32_t delayMs, uint32_t byteMs) {
  schedule(bytes, fake::now + delayMs, byteMs);
}

void ScriptedPort::startNoise(uint8_t noiseByte, uint32_t intervalMs) {
  noise = true;
  noiseValue = noiseByte;
  noiseIntervalMs = intervalMs == 0 ? 1 : intervalMs;
  noiseNextAtMs = fake::now + noiseIntervalMs;
}

void ScriptedPort::schedule(const std::vector<uint8_t>& bytes, uint32_t firstAtMs,
                            uint32_t byteMs) {
  // With the last queued byte due at 100, two new bytes starting at 60 and 5 ms apart arrive at
  // 100 and 105.
  uint32_t at = firstAtMs;
  for (uint8_t byte : bytes) {
    // A byte cannot overtake the one sent before it.
    if (!incoming.empty() && notLater(at, incoming.back().atMs)) at = incoming.back().atMs;
    incoming.push_back(Incoming{byte, at});
    at += byteMs;
  }
}

uint32_t ScriptedPort::arrivalOf(size_t index) const {
  if (index < incoming.size()) return incoming[index].atMs;
  // With two bytes queued and noise next due at 50, then every 10 ms, index 3 is the second noise
  // byte, at 60.
  return noiseNextAtMs + static_cast<uint32_t>(index - incoming.size()) * noiseIntervalMs;
}

uint32_t ScriptedPort::write(const void* buffer, uint32_t length, uint32_t* transferred,
                             OverlappedRecord*, uint32_t timeLimitMs) {
  ++writeCalls;
  if (transferred != nullptr) *transferred = 0;
  // A failed write returns before an answer is taken, so the queued answer waits for the next
  // write that succeeds.
  if (writeResult != 0) {
    if (writeResult == SERIAL_ERROR_TIMEOUT && timeLimitMs != SERIAL_INFINITE)
      fake::now += timeLimitMs;
    lastError = writeResult;
    return lastError;
  }
  if (frames.size() >= FRAME_LIMIT)
    throw std::runtime_error("ScriptedPort: more than 100000 frames written, the code loops");
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  frames.push_back(Frame{std::vector<uint8_t>(bytes, bytes + length), fake::now, timeLimitMs});
  // Stays empty, which means silence, when neither source supplies an answer. A queued silence
  // uses up its turn and keeps the responder from being asked.
  ScriptedAnswer reply;
  if (!answers.empty()) {
    reply = std::move(answers.front());
    answers.pop_front();
  } else if (responder) {
    reply = responder(frames.back().bytes);
  }
  schedule(reply.bytes, fake::now + reply.delayMs, reply.byteMs);
  if (transferred != nullptr) *transferred = length;
  lastError = 0;
  return 0;
}

uint32_t ScriptedPort::read(void* buffer, uint32_t length, uint32_t* transferred,
                            OverlappedRecord* record, uint32_t timeLimitMs) {
  reads.push_back(
      ReadCall{length, timeLimitMs, transferred != nullptr, record != nullptr, 0, fake::now});
  if (transferred != nullptr) *transferred = 0;
  uint32_t result = 0;
  if (readFailure != 0) {
    result = readFailure;
  } else if (length > 0) {
    // Queued arrival times never decrease, so among queued bytes the last one wanted decides. The
    // limit is inclusive: at 1000 with 100 ms allowed, a byte due at 1100 is in time.
    size_t last = length - 1;
    bool available = last < incoming.size() || noise;
    bool inTime = available && (timeLimitMs == SERIAL_INFINITE ||
                                notLater(arrivalOf(last), fake::now + timeLimitMs));
    if (!inTime) {
      // An unlimited read that can never complete reports a time-out at once
      // rather than hang the test.
      if (timeLimitMs != SERIAL_INFINITE) fake::now += timeLimitMs;
      result = SERIAL_ERROR_TIMEOUT;
    } else {
      uint32_t doneAt = arrivalOf(last);
      if (!notLater(doneAt, fake::now)) fake::now = doneAt;
      uint8_t* out = static_cast<uint8_t*>(buffer);
      // Queued bytes go first and noise fills the rest: a read of 5 with 3 queued takes 2 noise
      // bytes.
      size_t scripted = length < incoming.size() ? length : incoming.size();
      for (size_t i = 0; i < scripted; ++i) out[i] = incoming[i].byte;
      incoming.erase(incoming.begin(), incoming.begin() + static_cast<std::ptrdiff_t>(scripted));
      size_t noiseCount = length - scripted;
      std::memset(out + scripted, noiseValue, noiseCount);
      noiseNextAtMs += static_cast<uint32_t>(noiseCount) * noiseIntervalMs;
      noiseBytesRead += noiseCount;
      if (transferred != nullptr) *transferred = length;
    }
  }
  reads.back().result = result;
  lastError = result;
  return result;
}

uint32_t ScriptedPort::purge() {
  purgeAtMs.push_back(fake::now);
  while (!incoming.empty() && notLater(incoming.front().atMs, fake::now)) incoming.pop_front();
  // Noise already due is dropped by restarting it one interval from now; noise not yet due keeps
  // its time.
  if (noise && notLater(noiseNextAtMs, fake::now)) noiseNextAtMs = fake::now + noiseIntervalMs;
  lastError = 0;
  return 0;
}

uint32_t ScriptedPort::open(const char*, uint32_t, uint32_t) {
  return lastError = 0;
}
uint32_t ScriptedPort::close() {
  return lastError = 0;
}
uint32_t ScriptedPort::setup(int32_t, int32_t, int32_t, int32_t) {
  return lastError = 0;
}
uint32_t ScriptedPort::setHandshaking(int32_t) {
  return lastError = 0;
}
uint32_t ScriptedPort::setReadTimeouts(int32_t) {
  return lastError = 0;
}
