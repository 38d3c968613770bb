// A firmware file's SHA-256, with the platform's own hashing: OpenSSL's libcrypto
// on POSIX (file_hash_posix.cpp), BCrypt on Windows (file_hash_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The SHA-256 of the file at path in lower-case hex; false with error set when it
// cannot be read.
bool fileSha256(const std::string& path, std::string& hex, std::string& error);

// The SHA-256 of size bytes at data in lower-case hex; false with error set when
// the platform cannot hash.
bool bytesSha256(const uint8_t* data, size_t size, std::string& hex, std::string& error);
