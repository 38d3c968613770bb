// Helpers for the programming and system area end-to-end tests: Intel HEX files
// written by hand or by other tools (srec_cat, objcopy), the console text a file
// produces, and runs of a program against the simulated reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "reader_sim.h"
#include "support/bytes.h"
#include "support/files.h"

// Data placed at a flash address.
struct Piece {
  uint32_t address = 0;
  Bytes data;
};

// One record line without its line end; the checksum makes the byte sum 0, plus
// checksumDelta to spoil it.
std::string hexRecord(uint8_t type, uint16_t address, const Bytes& data, uint8_t checksumDelta = 0);
// A data record for each piece (one record per piece, at most 16 bytes), then the
// end-of-file record; every line ends in "\r\n".
std::string hexFile(const std::vector<Piece>& pieces);

// count bytes from a fixed seed, the same on every run.
Bytes randomBytes(size_t count, uint32_t seed);

// Writes the pieces as binaries into dir and has srec_cat join them into an
// Intel HEX file at hexPath with 16-byte records and the given extra options.
// On failure error holds the tool's message.
bool srecCatHex(const std::string& dir, const std::vector<Piece>& pieces,
                const std::vector<std::string>& options, const std::string& hexPath,
                std::string& error);
// Writes data as a binary into dir and has objcopy turn it into an Intel HEX file
// with the data at address; extra objcopy options before the file names.
bool objcopyHex(const std::string& dir, const Piece& piece, const std::vector<std::string>& options,
                const std::string& hexPath, std::string& error);

// 64 KiB of base with the pieces laid over it.
Bytes flashImage(const std::vector<Piece>& pieces, uint8_t base = 0xFF);
// "" when equal, else the first differing address with both bytes.
std::string firstDifference(const Bytes& actual, const Bytes& expected);

// What programming the file prints after its erase: one percentage line per data
// record (the share of the file consumed up to the record's checksum) and the
// "Ready!" line at the end-of-file record. label is the 16-character kind label.
std::string flashingText(const std::string& label, const std::string& content);
// The erase lines of a counted erase ("Operating System" or "Application     ").
std::string erasedText(const std::string& label);
// The open erase line of an erase answered with status 128.
std::string eraseWaitText(const std::string& label);

// A reader at address that answers the restart in its application, so that
// bootloader entry of the second variant costs no time-out.
ReaderSimConfig readerConfig(uint8_t address);

// head followed by tail.
Bytes joined(Bytes head, const Bytes& tail);
// A BOOT_FRAME request: address, 0x0B, length, command, params, checksum.
Bytes bootFrame(uint8_t address, uint8_t command, const Bytes& params);
// Bytes as "00 0B 02 86 01 71".
std::string hexText(const Bytes& bytes);
// The requests the stages sent after bootloader entry (everything after the
// first hold command), as hexText.
std::vector<std::string> stageRequests(const ReaderSim& sim);

struct ReaderRun {
  ProcessResult process;
  std::string head;  // banner and connection line that every run begins with
};

// Starts sim, runs program of the build with the port, "/a:<address hex>" and
// args, and stops sim once the program has ended (or timeoutMs has passed).
ReaderRun runAgainstReader(Build build, ReaderSim& sim, const std::string& program,
                           unsigned address, const std::vector<std::string>& args,
                           int timeoutMs = 60000);
