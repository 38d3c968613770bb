// windows.h first: bcrypt.h relies on its types.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <vector>

#include "station/os/file_hash.h"
#include "station/os/win32_handle.h"
#include "station/text/wide_text.h"

namespace {

struct AlgorithmTraits {
  using Native = BCRYPT_ALG_HANDLE;
  // The null handle stands for "nothing held", so none() and valid() have to agree on it.
  static Native none() { return nullptr; }
  static bool valid(Native h) { return h != nullptr; }
  // BCrypt calls return an NTSTATUS, where 0 is success; the comparison turns that into a bool.
  static bool close(Native h) { return BCryptCloseAlgorithmProvider(h, 0) == 0; }
};

struct HashTraits {
  using Native = BCRYPT_HASH_HANDLE;
  static Native none() { return nullptr; }
  static bool valid(Native h) { return h != nullptr; }
  static bool close(Native h) { return BCryptDestroyHash(h) == 0; }
};

// What one hash holds, closed on every way out: the hash before its algorithm.
struct HashHandles {
  // Members are destroyed in reverse order of declaration, so algorithm has to stay above hash:
  // the provider must outlive the hash made from it.
  OwnedHandle<AlgorithmTraits> algorithm;
  OwnedHandle<HashTraits> hash;
  OwnedWinHandle file;

  // Opens SHA-256; false when the system does not have it.
  bool open() {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return false;
    algorithm.reset(a);
    BCRYPT_HASH_HANDLE h = nullptr;
    // No buffer is passed for the hash object, so BCrypt allocates its memory and
    // BCryptDestroyHash releases it. The null secret makes this a plain hash, not an HMAC.
    if (BCryptCreateHash(algorithm.get(), &h, nullptr, 0, nullptr, 0, 0) != 0) return false;
    hash.reset(h);
    return true;
  }
};

// The hash's digest in lower-case hex.
bool finish(HashHandles& h, std::string& hex, std::string& error) {
  unsigned char digest[32];
  // The size passed must be exactly the digest's length, 32 bytes for SHA-256, or the call fails.
  // A finished hash takes no more data, so each HashHandles serves one digest.
  if (BCryptFinishHash(h.hash.get(), digest, sizeof digest, 0) != 0) {
    error = "SHA-256 failed";
    return false;
  }
  static const char digits[] = "0123456789abcdef";
  // Cleared only once the digest is there: a failure leaves the caller's hex as it was.
  hex.clear();
  for (unsigned char b : digest) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return true;
}

}  // namespace

bool fileSha256(const std::string& path, std::string& hex, std::string& error) {
  HashHandles h;
  std::wstring widePath;
  if (!wideFromUtf8(path, widePath)) {
    error = "not a valid name";
    return false;
  }
  // Sharing for reading only keeps other programs from opening the file for writing while it is
  // hashed.
  h.file.reset(CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.file) {
    error = "cannot be opened (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // Names such as NUL open without an error but are character devices, and a pipe has a type of
  // its own; both are refused before the first read.
  if (GetFileType(h.file.get()) != FILE_TYPE_DISK) {
    error = "not a regular file";
    return false;
  }
  if (!h.open()) {
    error = "SHA-256 is not available";
    return false;
  }
  std::vector<unsigned char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = "cannot be read (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
    // A successful read of 0 bytes is the end of the file. An empty file gets here at once and
    // yields the digest of no data.
    if (got == 0) break;
    if (BCryptHashData(h.hash.get(), buffer.data(), got, 0) != 0) {
      error = "SHA-256 failed";
      return false;
    }
  }
  return finish(h, hex, error);
}

bool bytesSha256(const uint8_t* data, size_t size, std::string& hex, std::string& error) {
  HashHandles h;
  if (!h.open()) {
    error = "SHA-256 is not available";
    return false;
  }
  // In pieces that a ULONG holds.
  constexpr size_t PIECE = 1u << 30;
  // With 2.5 GiB the pieces are 1, 1 and 0.5 GiB. A size of 0 skips the loop, and data is then not
  // touched.
  for (size_t done = 0; done < size; done += PIECE) {
    size_t piece = size - done < PIECE ? size - done : PIECE;
    // BCryptHashData takes a pointer to non-const but does not change its input, so the cast is
    // only for the signature.
    if (BCryptHashData(h.hash.get(), const_cast<PUCHAR>(data + done), static_cast<ULONG>(piece),
                       0) != 0) {
      error = "SHA-256 failed";
      return false;
    }
  }
  return finish(h, hex, error);
}
