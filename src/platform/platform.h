// The thin OS layer: clock, console and whole-file reading. One implementation
// per OS (platform_posix.cpp, platform_win32.cpp); unit tests link a scripted one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Milliseconds from an arbitrary start; wraps at 2^32, so only unsigned
// differences (now - start) are meaningful.
uint32_t tickMs();

// Pauses the calling thread for at least ms milliseconds.
void sleepMs(uint32_t ms);

// Prepares the console: standard output unbuffered, so every print shows at once.
void consoleInit();

// printf-style output to standard output, visible at once, also without a line end.
void consolePrint(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// One key press: from the console without echo and without Enter when standard
// input is a console; otherwise one byte from standard input. End of input gives 'q'.
int readKey();

enum class FileReadResult { Ok, CannotOpen };

// The largest firmware file read: a HEX file for the reader's 64 KiB flash is
// well under 1 MiB, so anything beyond this is no firmware and is never loaded.
constexpr uint64_t FIRMWARE_FILE_SIZE_LIMIT = 64ull * 1024 * 1024;

// Reads the whole file at path with one read into content (resized to the bytes
// actually delivered). CannotOpen when it cannot be opened, sized or is not a
// regular file, when it is larger than FIRMWARE_FILE_SIZE_LIMIT (refused before
// anything is allocated), or when its buffer cannot be allocated. Never throws.
FileReadResult readWholeFile(const std::string& path, std::vector<uint8_t>& content);
