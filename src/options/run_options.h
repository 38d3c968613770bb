// What the command line sets, and the program's identity; read by every stage.
#pragma once

#include <cstdint>
#include <string>

struct ProgramVariant {
  const char* programName;       // banner and usage text
  const char* underlineTail;     // end of the banner's underline
  const char* applicationWord;   // documented application switch, "zel" or "kob"
  const char* applicationLabel;  // usage text and verify report, "ZEL" or "KOB"
  const char* usageExample;      // last line of the usage text
  bool sendsBootRequest;         // first bootloader request: 3-byte request, else restart
};

extern const ProgramVariant TARNWICK_VARIANT;
extern const ProgramVariant DOSTREL_VARIANT;

struct RunOptions {
  int32_t comPort = 1;
  std::string portPath;        // POSIX only: /p:/dev/... names the device directly
  int32_t currentAddress = 0;  // only the low 8 bits are used
  int32_t serialToWrite = 0;
  int32_t addressToWrite = 0;  // only the low 8 bits are used
  std::string osFilePath;
  std::string applicationFilePath;
  std::string fullImagePath;
  bool verifyRequested = false;
  bool writeRequested = false;
  bool restartAtEnd = true;
  bool actionRequested = false;
};

extern RunOptions runOptions;
extern const ProgramVariant* programVariant;

// The reader's bus address: the first byte of every request frame.
inline uint8_t readerAddress() {
  return static_cast<uint8_t>(runOptions.currentAddress & 0xFF);
}
