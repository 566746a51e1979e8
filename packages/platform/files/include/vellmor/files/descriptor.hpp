#pragma once

#include <unistd.h>

#include <utility>

namespace vellmor::files {

// Owns one open file descriptor and closes it when it goes; -1 holds nothing. Moving hands the
// descriptor on, so it is closed exactly once.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // The caller owns the descriptor from here on.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what it holds, if anything, and takes `fd`.
  void reset(int fd = -1) noexcept {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }

  // Closes now and gives close's result, for callers that must see it (a write's late error may
  // show only there). Linux frees the number even when close fails: it is never closed twice.
  int close() noexcept { return fd_ < 0 ? 0 : ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace vellmor::files
