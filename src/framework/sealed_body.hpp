#pragma once
// A raw answer's bytes in the sealed memfds the bridge sends, so that a large answer is written once, by whoever
// produces it, and never held in this process's memory as well. A range of a file is moved into them only as the
// answer goes out, after the receiver has been told its size and can make room for it meanwhile.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/fd.hpp"
#include "framework/memfd.hpp"
#include "framework/result.hpp"

namespace qel::fw {

class SealedBody {
 public:
  // The bytes, copied into the memfds now (a large body in parts, side by side).
  static Result<SealedBody> copy_of(const void* data, std::size_t size);
  // size bytes of an open regular file from at, moved into the memfds by fill(). The body holds the file open
  // until then (its own descriptor of the same open file).
  static Result<SealedBody> file_range(int fd, std::uint64_t at, std::size_t size);

  std::size_t size() const { return size_; }
  // False for a file range that has not been moved yet.
  bool filled() const { return !source_; }
  // The bytes in sealed memfds of their own: a file range moved by the kernel in parts side by side, or the
  // parts of a filled body shared. A file that ends sooner fails with "failed to fill whole buffer"; anything else
  // with the system's error text.
  Result<SealedBody> fill() const;
  // How many memfds a filled body has; part i in order, sealed against shrinking, growing and writing. Still owned
  // here: release() hands them over.
  std::size_t parts() const { return count_; }
  int fd(std::size_t i) const { return fds_[i].get(); }
  // Hands the memfds to the caller (room for max_body_parts); returns how many.
  std::size_t release(int* fds);
  // All the bytes, for a backend without memfd transport.
  Result<std::vector<std::uint8_t>> read() const;

 private:
  SealedBody() = default;
  static Result<SealedBody> adopt(const int* fds, std::size_t count, std::size_t size);
  std::array<UniqueFd, max_body_parts> fds_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  UniqueFd source_;  // a file range not moved yet
  std::uint64_t at_ = 0;
};

}  // namespace qel::fw
