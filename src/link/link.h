// Reader link: request and reply frames, their checksum, the command table and
// the one request/reply exchange.
#pragma once

#include <cstddef>
#include <cstdint>

class SerialPort;

// Request kinds (request byte 1).
constexpr uint8_t BOOT_FRAME = 0x0B;
constexpr uint8_t PROBE_FRAME = 0x02;
constexpr uint8_t BOOT_REQUEST_FRAME = 0x0A;

// Command codes.
constexpr uint8_t CMD_PROBE = 0x0C;
constexpr uint8_t CMD_RESTART = 0x01;
constexpr uint8_t CMD_ENTER_BOOT = 0x82;
constexpr uint8_t CMD_READ_SYSAREA = 0x84;
constexpr uint8_t CMD_ERASE = 0x86;
constexpr uint8_t CMD_WRITE_SYSAREA = 0x88;
constexpr uint8_t CMD_WRITE_FLASH = 0x89;
constexpr uint8_t CMD_BOOT_REQUEST = 0xE5;

// Replies: REPLY_HEAD, then the kind. REPLY_FRAME: a length byte L, then L bytes
// and a checksum. The two fixed kinds: four and three bytes, then a checksum.
// Any other kind: a three-byte reply, its third byte the checksum.
constexpr uint8_t REPLY_HEAD = 0xFE;
constexpr uint8_t REPLY_FRAME = 0xFB;
constexpr uint8_t REPLY_FIXED_4 = 0xFC;
constexpr uint8_t REPLY_FIXED_3 = 0xFD;

// Time limits (ms) for the first part of a reply.
constexpr uint32_t LIMIT_DEFAULT_MS = 250;
constexpr uint32_t LIMIT_ERASE_MS = 12000;
constexpr uint32_t LIMIT_WRITE_FLASH_MS = 1500;
constexpr uint32_t LIMIT_BOOT_REQUEST_WRITE_MS = 50;

// Reply buffer sizes the callers pass.
constexpr size_t REPLY_BUFFER_SIZE = 50;
constexpr size_t RESTART_REPLY_BUFFER_SIZE = 10;

// Result of transact: 0 ok, 1..255 the reader's nonzero status byte, or one of
// the link's own codes.
using LinkResult = int;
constexpr LinkResult LINK_OK = 0;
constexpr LinkResult LINK_BAD_CHECKSUM = 241;
constexpr LinkResult LINK_NO_REPLY = 243;

// 0xFF XOR the first count bytes.
uint8_t frameChecksum(const uint8_t* bytes, size_t count);

// Builds a BOOT_FRAME for the current reader address: address, 0x0B, length,
// command, parameters, checksum. frame must hold paramCount + 5 bytes; returns
// the frame length.
size_t buildBootFrame(uint8_t* frame, uint8_t command, const uint8_t* params, size_t paramCount);

// One exchange: purges the input, writes the whole request (no time limit), then reads, resyncs
// and checks the reply into the caller's buffer (cleared first). timeLimitMs is
// the limit for the reply's first three bytes; without them the port is purged
// and, after 1100 ms, they get 4 x timeLimitMs more (the request is not resent).
// A reply too long for the buffer is read to its end and gives 241; the buffer
// holds only its first replyCapacity bytes.
// A read failing other than by time-out, or 512 bytes of noise without a reply
// head, gives 243.
LinkResult transact(SerialPort& port, const uint8_t* request, size_t requestLength, uint8_t* reply,
                    size_t replyCapacity, uint32_t timeLimitMs);
// The port the parameterless operations use: the program's serialPort, or a
// scripted port that a test puts in its place (nullptr restores serialPort).
SerialPort& linkPort();
void setLinkPort(SerialPort* port);

// The same on linkPort().
LinkResult transact(const uint8_t* request, size_t requestLength, uint8_t* reply,
                    size_t replyCapacity, uint32_t timeLimitMs);

// Brings the reader into bootloader mode and holds it there, prompting for a
// power cycle after each ten seconds without an answer. False when the first
// request cannot be written, the user quits at the prompt, or the hold fails.
bool enterBootloader(SerialPort& port);
bool enterBootloader();

// Sends the restart command; the result is informative only.
LinkResult restartReader(SerialPort& port);
LinkResult restartReader();
