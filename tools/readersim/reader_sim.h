// The simulated reader: an addressed reader whose application and bootloader
// speak the reader protocol on the master side of a pseudo-terminal. A program
// under test opens slavePath() as its serial port.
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

#include "request_parser.h"

// Command codes the bootloader knows.
constexpr uint8_t CMD_SIM_RESTART = 0x01;
constexpr uint8_t CMD_SIM_PROBE = 0x0C;
constexpr uint8_t CMD_SIM_ENTER_BOOT = 0x82;
constexpr uint8_t CMD_SIM_READ_SYSAREA = 0x84;
constexpr uint8_t CMD_SIM_ERASE = 0x86;
constexpr uint8_t CMD_SIM_WRITE_SYSAREA = 0x88;
constexpr uint8_t CMD_SIM_WRITE_FLASH = 0x89;

constexpr uint8_t SIM_REPLY_HEAD = 0xFE;
constexpr uint8_t SIM_REPLY_FRAME = 0xFB;

// Reply status bytes of the simulated bootloader.
constexpr uint8_t SIM_STATUS_OK = 0x00;
constexpr uint8_t SIM_STATUS_UNKNOWN_COMMAND = 0x01;
constexpr uint8_t SIM_STATUS_BAD_PARAMETER = 0x02;
constexpr uint8_t SIM_STATUS_REFUSED = 0x03;

constexpr size_t SIM_SYSTEM_AREA_SIZE = 256;
constexpr size_t SIM_FLASH_SIZE = 0x10000;

// Matches no command / every command in a CommandFault.
constexpr int SIM_NO_COMMAND = -1;
constexpr int SIM_ANY_COMMAND = 0x100;

// A fault tied to one command code (the probe is 0x0C). The first `after`
// requests with that code that reach the bootloader are left alone; it applies
// to the next `times` of them, or to every later one when times is 0.
struct CommandFault {
  int command = SIM_NO_COMMAND;
  uint32_t times = 0;
  uint32_t after = 0;
};

// A flash address range [begin, end).
struct FlashRange {
  uint32_t begin;
  uint32_t end;
};

struct ReaderSimConfig {
  uint8_t address = 0x31;  // requests to any other address are ignored

  // Line: pace both directions at 9600 baud (10 bits a byte). Without pacing a
  // request counts as received when its last byte is read, and a reply goes out
  // in one write() at once.
  bool paced = false;

  // Application: whether it ignores the bootloader request and the restart
  // (then only powerCycle() starts the bootloader), and whether it answers the
  // restart with a status-0 reply before starting its bootloader.
  bool appIgnoresBootRequests = false;
  bool appRepliesToRestart = false;

  // Probe answer: FE 0C 0D, or with probeFb a 0xFB reply (command echo 0x0C,
  // status 0, then filler) whose length byte is probeFbLength (13 is the length
  // that a host takes as the bootloader's answer; at least 2).
  bool probeFb = false;
  uint8_t probeFbLength = 13;

  // Erase regions: selector 0x00 and 0x01. Write-flash requests outside
  // [osRegion.begin, appRegion.end) are refused with SIM_STATUS_BAD_PARAMETER.
  FlashRange osRegion{0x2000, 0x8000};
  FlashRange appRegion{0x8000, 0xF000};

  uint8_t unknownCommandStatus = SIM_STATUS_UNKNOWN_COMMAND;

  // Faults. Silence starts again each time the bootloader is asked for:
  // the first silentProbes probes get no answer, and for silentAfterBootMs after
  // the request the bootloader ignores everything.
  uint32_t silentProbes = 0;
  uint32_t silentAfterBootMs = 0;

  CommandFault badChecksum;  // reply's last byte XOR 0x01 (FE 0C 0D becomes FE 0C 0C)
  CommandFault strayBytes;   // strayData is sent right before the reply
  std::vector<uint8_t> strayData{0x00, 0x31};
  CommandFault lateReply;  // the reply starts lateReplyMs after the request
  uint32_t lateReplyMs = 0;
  CommandFault noReply;      // the request is lost: not carried out, no reply
  CommandFault statusFault;  // carried out, but the reply's status is faultStatus
  uint8_t faultStatus = 0x80;
  CommandFault shortReply;  // carried out, but the reply carries no data (length byte 2)

  // Refusals (status refusalStatus, nothing stored): the write of one system
  // area block (its number 0..15); write-flash requests number
  // refuseFlashWriteFirst .. refuseFlashWriteFirst + refuseFlashWriteCount - 1
  // (counted from 1 over all write-flash requests that reached the bootloader);
  // every write-flash request at refuseFlashAddress.
  int refuseSysareaBlock = -1;
  uint32_t refuseFlashWriteFirst = 0;
  uint32_t refuseFlashWriteCount = 0;
  int64_t refuseFlashAddress = -1;
  uint8_t refusalStatus = SIM_STATUS_REFUSED;

  // Counted in requests (valid frames to this address, from 1; 0 = never):
  // when request vanishAfterRequest arrives, the reader closes the pty without
  // answering; from request noiseAfterRequest on, it answers nothing and sends
  // noise bytes (never 0xFE) without pause until stop().
  uint32_t vanishAfterRequest = 0;
  uint32_t noiseAfterRequest = 0;
};

enum class SimMode { Application, Bootloader, Held };

enum class FrameStatus {
  Handled,       // carried out (answered unless the command gets no answer)
  Ignored,       // for this reader, but not acted on in its mode or lost by a fault
  OtherAddress,  // a valid frame for another reader
  BadChecksum,   // a frame of a known kind whose checksum (or E5 byte) is wrong
  Garbage,       // bytes skipped while looking for a frame start
};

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
};

struct ReaderSimStats {
  size_t frames = 0;      // entries in frames()
  uint32_t requests = 0;  // valid frames to this address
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

  // Replaces the configuration; faults take effect with the next request.
  void setConfig(const ReaderSimConfig& config);
  ReaderSimConfig config() const;
  // Also writes every frame and reply, with times, to stream (nullptr: off).
  void setLogStream(FILE* stream);

  // Power off and on: the bootloader starts at once, not held, with no silence.
  void powerCycle();
  SimMode mode() const;
  // True once the reader has closed the pty by the vanish fault.
  bool vanished() const;

  std::vector<uint8_t> systemArea() const;  // 256 bytes
  std::vector<uint8_t> flash() const;       // 64 KiB
  // Copy bytes in; anything past the end is dropped.
  void setSystemArea(size_t offset, const std::vector<uint8_t>& bytes);
  void setFlash(size_t address, const std::vector<uint8_t>& bytes);

  std::vector<SimFrame> frames() const;
  // The bytes of every valid frame to this address, in order of arrival.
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
  FrameStatus handleRequest(const std::vector<uint8_t>& request, int64_t atNs, int frameIndex);
  FrameStatus handleCommand(const std::vector<uint8_t>& request, int64_t atNs, int frameIndex);
  uint8_t execute(const std::vector<uint8_t>& request, std::vector<uint8_t>& data);
  void sendReply(uint8_t command, std::vector<uint8_t> reply, int64_t atNs, int frameIndex,
                 bool restart);
  bool faultApplies(const CommandFault& fault, uint32_t& counter, uint8_t command);
  void startBootloader(int64_t atNs);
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

  ReaderSimConfig config_;
  std::string error_;
  std::string slavePath_;
  int masterFd_ = -1;
  int slaveFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  FILE* log_ = nullptr;
  int64_t epochNs_ = 0;

  SimMode mode_ = SimMode::Application;
  bool vanished_ = false;
  bool babbling_ = false;
  uint32_t silentProbesLeft_ = 0;
  int64_t deafUntilNs_ = 0;
  uint32_t badChecksumCount_ = 0;
  uint32_t strayCount_ = 0;
  uint32_t lateCount_ = 0;
  uint32_t noReplyCount_ = 0;
  uint32_t statusCount_ = 0;
  uint32_t shortCount_ = 0;

  std::vector<uint8_t> systemArea_;
  std::vector<uint8_t> flash_;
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
