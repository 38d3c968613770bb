// One owned OS handle, the one way readerflash holds its descriptors and handles:
// closed by its destructor on every way out, moved and never copied. Traits gives
// the OS's native type, the values that hold nothing and how to close one:
// os/posix_fd.h (a file descriptor), os/win32_handle.h (a HANDLE).
#pragma once

#include <utility>

template <typename Traits>
class OwnedHandle {
 public:
  using Native = typename Traits::Native;

  OwnedHandle() = default;
  explicit OwnedHandle(Native handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  Native get() const { return handle_; }
  // False when it holds nothing.
  explicit operator bool() const { return Traits::valid(handle_); }

  // Gives the handle up without closing it.
  Native release() { return std::exchange(handle_, Traits::none()); }
  // Closes what it holds (a failure ignored: see close()) and takes handle.
  void reset(Native handle = Traits::none()) {
    Native old = std::exchange(handle_, handle);
    if (Traits::valid(old)) Traits::close(old);
  }
  // Closes what it holds; false when the system reports a failure (a write that
  // the close found failing). Holds nothing afterwards either way.
  bool close() {
    Native old = release();
    return !Traits::valid(old) || Traits::close(old);
  }

 private:
  Native handle_ = Traits::none();
};
