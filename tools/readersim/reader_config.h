// The simulated reader's configuration and the codes its bootloader knows, shared
// by the bootloader's behaviour (sim_bootloader.h) and the line (reader_sim.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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
  // Each reply is held this long before its first byte goes out, as a USB-serial
  // adapter's latency timer holds what it has received (16 ms on common adapters).
  uint32_t replyHoldMs = 0;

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
