// The simulated reader: an addressed reader whose application and bootloader
// speak the reader protocol on the master side of a pseudo-terminal. A program
// under test opens slavePath() as its serial port. ReaderSim is the line: the
// pty, its thread, pacing, the output schedule and the line faults (vanish,
// noise); what the reader does with a request is SimBootloader's
// (sim_bootloader.h), which ReaderSim holds and asks.
//
// Use:
//   ReaderSimConfig config;               // defaults: address 0x31, no faults
//   config.statusFault = {CMD_SIM_ERASE}; // e.g. answer the erase with 0x80
//   config.faultStatus = 0x80;
//   ReaderSim sim(config);
//   sim.setSystemArea(0, record);         // preset before start
//   sim.start();
//   ... run the program on sim.slavePath() ...
//   sim.waitForRestarts(1, 5000);
//   sim.stop();
//   sim.frames(), sim.requests(), sim.flash(), sim.systemArea(), sim.stats()
//
// Every accessor locks the simulator's mutex and returns a copy, so it may be
// called while the reader runs as well as after stop().
//
// The reader keeps its own descriptor of the pty slave open for its whole life.
// So the master never sees EIO or a hang-up between runs of the program, and the
// line settings (raw, set here once) persist from one run to the next. Bytes sent
// while no program has the slave open wait in the slave's input queue, as on a
// real line with a receiver that purges before it listens. Because the reader
// holds the slave, an exclusive mode (TIOCEXCL) set by a program would outlive it
// and lock out its next run; the reader clears it whenever its thread wakes.
//
// A bus: addReader() puts further readers on the same line, each with its own
// configuration (address, faults), system area and flash. A request goes to the
// reader with its address and only that one answers; a request to an address
// that no reader has gets no answer, as on a real bus. The line's settings
// (paced, replyHoldMs) are the first reader's. The accessors that take a reader
// number mean the first reader (number 0) without it.
//
// For benchmarks: stats() has the bytes both ways, turnaroundsUs() the host's
// time per exchange, and lineTimeNs() (line_time.h) the 9600-baud wire floor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader_config.h"
#include "request_parser.h"
#include "sim_bootloader.h"

struct SimFrame {
  std::vector<uint8_t> bytes;
  FrameStatus status = FrameStatus::Ignored;
  // CLOCK_MONOTONIC, microseconds: when the first byte was read, and when the
  // last byte counted as received (on a paced line, when it finished arriving).
  int64_t firstByteUs = 0;
  int64_t lastByteUs = 0;
  // The bytes sent in answer (stray bytes included), and when the last of them
  // was written; empty and 0 while there is none.
  std::vector<uint8_t> reply;
  int64_t replyDoneUs = 0;
  // The reader on this line the frame was for (0 is the first), -1 for none.
  int reader = -1;
};

struct ReaderSimStats {
  size_t frames = 0;      // entries in frames()
  uint32_t requests = 0;  // valid frames to a reader on this line
  uint64_t bytesReceived = 0;
  uint64_t bytesSent = 0;  // replies, stray bytes and noise
  uint32_t bootloaderStarts = 0;
  uint32_t restarts = 0;  // restart commands carried out by the bootloader,
                          // counted once the reply has been written
  uint32_t erases = 0;
  uint32_t flashWrites = 0;         // write-flash requests that reached the bootloader
  uint32_t writesOverUnerased = 0;  // bytes programmed where the flash was not 0xFF
  uint32_t badFrames = 0;           // BadChecksum and Garbage entries
};

class ReaderSim {
 public:
  // Creates the pty; ok() tells whether that worked. The system area starts as
  // a valid record for the configured address, the flash erased (0xFF).
  explicit ReaderSim(const ReaderSimConfig& config = ReaderSimConfig());
  ~ReaderSim();
  ReaderSim(const ReaderSim&) = delete;
  ReaderSim& operator=(const ReaderSim&) = delete;

  bool ok() const { return masterFd_ >= 0; }
  const std::string& error() const { return error_; }
  // The device a program opens as its serial port, e.g. /dev/pts/7.
  const std::string& slavePath() const { return slavePath_; }

  // Starts the reader's thread (in its application). False if the pty is not
  // there or the thread already runs.
  bool start();
  // Stops and joins the thread; the pty stays open and the state readable.
  void stop();

  // Another reader on this line (with its own address; a second reader with an
  // address already on the line never gets a request); its number.
  size_t addReader(const ReaderSimConfig& config);
  size_t readerCount() const;

  // Replaces a reader's configuration; faults take effect with the next request.
  void setConfig(const ReaderSimConfig& config, size_t reader = 0);
  ReaderSimConfig config(size_t reader = 0) const;
  // Also writes every frame and reply, with times, to stream (nullptr: off).
  void setLogStream(FILE* stream);

  // Power off and on: the bootloader starts at once, not held, with no silence.
  void powerCycle(size_t reader = 0);
  SimMode mode(size_t reader = 0) const;
  // True once the reader has closed the pty by the vanish fault.
  bool vanished() const;

  std::vector<uint8_t> systemArea(size_t reader = 0) const;  // 256 bytes
  std::vector<uint8_t> flash(size_t reader = 0) const;       // 64 KiB
  // Copy bytes in; anything past the end is dropped.
  void setSystemArea(size_t offset, const std::vector<uint8_t>& bytes, size_t reader = 0);
  void setFlash(size_t address, const std::vector<uint8_t>& bytes, size_t reader = 0);

  std::vector<SimFrame> frames() const;
  // The bytes of every valid frame to a reader on this line, in order of arrival.
  std::vector<std::vector<uint8_t>> requests() const;
  ReaderSimStats stats() const;
  // Host turnaround for each answered request followed by another frame: the
  // time from the reply's last byte written to the next frame's first byte.
  std::vector<int64_t> turnaroundsUs() const;

  // Waits until done(stats) holds or timeoutMs passes (negative: no limit);
  // returns whether it holds.
  bool waitUntil(const std::function<bool(const ReaderSimStats&)>& done, int timeoutMs) const;
  bool waitForFrames(size_t count, int timeoutMs) const;
  bool waitForRequests(uint32_t count, int timeoutMs) const;
  bool waitForRestarts(uint32_t count, int timeoutMs) const;

 private:
  struct Output {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    int64_t startNs = 0;  // byte k is due at startNs + lineTimeNs(k + 1) when paced
    int frameIndex = -1;  // the frame answered, -1 for noise
    bool restart = false;
    bool endless = false;
  };

  void run();
  void receive(const uint8_t* data, size_t count, int64_t readNs);
  void processDueFrames(int64_t nowNs);
  void handleFrame(const ParsedFrame& parsed);
  void sendReply(const SimReply& reply, int64_t atNs, int frameIndex);
  ReaderSimStats statsLocked() const;
  void serviceOutput(int64_t nowNs, bool& wantWrite, int64_t& nextDueNs);
  void finishOutput(const Output& out, int64_t atNs);
  void vanish();
  void logBytes(const char* what, const std::vector<uint8_t>& bytes, int64_t atNs,
                const char* note);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::thread thread_;
  bool running_ = false;
  bool stopRequested_ = false;

  // One reader on the line: its behaviour and the requests it has had.
  struct BusReader {
    SimBootloader bootloader;
    uint32_t requests = 0;
  };
  // The first reader's configuration holds the line's settings.
  const ReaderSimConfig& lineConfig() const { return readers_.front().bootloader.config(); }
  int readerFor(uint8_t address) const;

  std::vector<BusReader> readers_;  // never empty
  std::string error_;
  std::string slavePath_;
  int masterFd_ = -1;
  int slaveFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  FILE* log_ = nullptr;
  int64_t epochNs_ = 0;

  bool vanished_ = false;
  bool babbling_ = false;

  RequestParser parser_;
  std::vector<ParsedFrame> due_;  // complete frames waiting for their line time
  int64_t lineFreeNs_ = 0;        // paced input: when the last byte finished arriving
  int64_t lineBurstStartNs_ = 0;
  uint64_t lineBurstBytes_ = 0;
  std::vector<Output> output_;
  int64_t outputFreeNs_ = 0;  // when the queued output will have been sent
  std::vector<SimFrame> frames_;
  ReaderSimStats stats_;
};
