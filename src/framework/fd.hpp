#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "framework/result.hpp"

namespace qel::fw {

// Owns a file descriptor and closes it on every path out. Where close() errors matter, release() it and close
// by hand.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// Writes all n bytes, again after a signal or a short write; the system's error text otherwise.
inline Status write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace qel::fw
