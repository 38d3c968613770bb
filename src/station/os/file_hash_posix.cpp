/*
 * Computes SHA-256 through OpenSSL's EVP interface and hands it back as hex text. A file is
 * streamed through one digest context in 64 KiB blocks, so memory use does not grow with its size,
 * while bytes already in memory take a single EVP_Digest call. Both ways end in hexText, and hex
 * is assigned only on success.
 */
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "station/os/file_hash.h"

namespace {

// The digest in lower-case hex.
std::string hexText(const unsigned char* digest, unsigned int length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA5 becomes "a5", and 0x0F keeps its leading zero as "0f".
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace

bool fileSha256(const std::string& path, std::string& hex, std::string& error) {
  // As the tool does: only a regular file is a firmware file (a pipe would block).
  struct stat info {};
  // A failing stat is not reported here: fopen then fails too and gives the reason.
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    error = "not a regular file";
    return false;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 is not available";
    return false;
  }
  unsigned char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
    EVP_DigestUpdate(context.get(), buffer, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(file.get())) {
    error = std::strerror(errno);
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    error = "SHA-256 failed";
    return false;
  }
  hex = hexText(digest, length);
  return true;
}

bool bytesSha256(const uint8_t* data, size_t size, std::string& hex, std::string& error) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 failed";
    return false;
  }
  hex = hexText(digest, length);
  return true;
}
