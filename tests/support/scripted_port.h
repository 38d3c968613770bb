// A serial port with a scripted reader behind it, on the fake clock. No real I/O.
//
// Usage:
//   ScriptedPort port;
//   setLinkPort(&port);                         // parameterless link calls use it
//   port.answerNext(bootReply({0x00, 0x00}));   // the reply to the next frame written
//   port.answerNext(silence());                 // the frame after it gets no answer
//   port.responder = [](const std::vector<uint8_t>& frame) { return bootReply({0, 0}); };
//   ... run the code under test ...
//   port.frames[0].bytes, port.frames[0].atMs   // what reached the reader, and when
//   setLinkPort(nullptr);
//
// Each frame written successfully takes the next scripted answer (or, when none is
// left, asks the responder; without one the reader stays silent). Answer bytes arrive
// delayMs after the write, then one every byteMs. read() behaves like blocking mode:
// it completes when all requested bytes have arrived, advancing fake::now to the
// arrival of the last one; when they do not arrive within the limit, fake::now
// advances by the limit, nothing is consumed and the result is 1460. purge() drops
// every byte that has arrived so far; bytes still on their way keep coming.
// Past 100,000 frames write() throws, so that a loop that never ends fails its test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "serial/serial_port.h"
#include "support/bytes.h"

struct ScriptedAnswer {
  std::vector<uint8_t> bytes;
  uint32_t delayMs = 0;  // after the write, until the first byte arrives
  uint32_t byteMs = 0;   // between successive bytes
};

// FE FB L payload checksum: a reply frame whose payload is payload (status at [1]).
std::vector<uint8_t> bootReply(const std::vector<uint8_t>& payload);
// An answer that never comes.
ScriptedAnswer silence();
// bytes arriving delayMs after the write, byteMs apart.
ScriptedAnswer answer(std::vector<uint8_t> bytes, uint32_t delayMs = 0, uint32_t byteMs = 0);

class ScriptedPort : public SerialPort {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    uint32_t atMs;         // fake::now when it was written
    uint32_t timeLimitMs;  // the write's time limit
  };
  struct ReadCall {
    uint32_t length;
    uint32_t timeLimitMs;
    bool counterGiven;
    bool recordGiven;
    uint32_t result;
    uint32_t atMs;  // fake::now when the read began
  };

  ScriptedPort();

  // Queues the answer to the next frame written that has none yet.
  void answerNext(ScriptedAnswer answer);
  void answerNext(std::vector<uint8_t> bytes, uint32_t delayMs = 0, uint32_t byteMs = 0);
  // Bytes the reader sends unasked, arriving delayMs from now (0: already waiting).
  void arrive(const std::vector<uint8_t>& bytes, uint32_t delayMs = 0, uint32_t byteMs = 0);
  // From now on every byte beyond the scripted ones is noiseByte, one every
  // intervalMs (at least 1): an endless stream; a purge does not stop it.
  void startNoise(uint8_t noiseByte, uint32_t intervalMs = 1);
  // Bytes the reader has sent that are still in the port or on their way.
  size_t pendingBytes() const { return incoming.size(); }

  uint32_t write(const void* buffer, uint32_t length, uint32_t* transferred,
                 OverlappedRecord* record, uint32_t timeLimitMs) override;
  uint32_t read(void* buffer, uint32_t length, uint32_t* transferred, OverlappedRecord* record,
                uint32_t timeLimitMs) override;
  uint32_t purge() override;
  uint32_t open(const char* devicePath, uint32_t inputQueueSize, uint32_t outputQueueSize) override;
  uint32_t close() override;
  uint32_t setup(int32_t baudRate, int32_t dataBits, int32_t parity, int32_t stopBits) override;
  uint32_t setHandshaking(int32_t mode) override;
  uint32_t setReadTimeouts(int32_t mode) override;

  // Result of every write from now on (0: the frame reaches the reader). A failed
  // write is counted in writeCalls but not recorded in frames and gets no answer.
  uint32_t writeResult = 0;
  // Nonzero: every read fails at once with this code (a lost port).
  uint32_t readFailure = 0;
  // Asked for the answer to a frame when no scripted answer is queued.
  std::function<ScriptedAnswer(const std::vector<uint8_t>& frame)> responder;

  std::vector<Frame> frames;        // frames that reached the reader, in order
  std::vector<ReadCall> reads;      // every read call
  std::vector<uint32_t> purgeAtMs;  // fake::now at each purge
  uint32_t writeCalls = 0;
  uint64_t noiseBytesRead = 0;

 private:
  struct Incoming {
    uint8_t byte;
    uint32_t atMs;
  };
  void schedule(const std::vector<uint8_t>& bytes, uint32_t firstAtMs, uint32_t byteMs);
  // Arrival time of the byte at position index of the input (scripted, then noise).
  uint32_t arrivalOf(size_t index) const;

  std::deque<ScriptedAnswer> answers;
  std::deque<Incoming> incoming;
  bool noise = false;
  uint8_t noiseValue = 0;
  uint32_t noiseIntervalMs = 1;
  uint32_t noiseNextAtMs = 0;
};
