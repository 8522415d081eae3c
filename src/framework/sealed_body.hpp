#pragma once
// A raw answer's bytes already in the sealed memfds the bridge sends, so that a large answer is written once, by
// whoever produces it, and never held in this process's memory as well.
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
  // The bytes, copied into the memfds (a large body in parts, side by side).
  static Result<SealedBody> copy_of(const void* data, std::size_t size);
  // size bytes of an open regular file from at, moved by the kernel in parts side by side. A file that ends sooner
  // fails with "failed to fill whole buffer"; anything else with the system's error text.
  static Result<SealedBody> read_file(int fd, std::uint64_t at, std::size_t size);

  std::size_t size() const { return size_; }
  std::size_t parts() const { return count_; }
  // The memfd of part i, consecutive parts in order; sealed against shrinking, growing and writing. Still owned here.
  int fd(std::size_t i) const { return fds_[i].get(); }
  // All the parts read back, for a backend without memfd transport.
  Result<std::vector<std::uint8_t>> read() const;

 private:
  SealedBody() = default;
  static Result<SealedBody> adopt(const int* fds, std::size_t count, std::size_t size);
  std::array<UniqueFd, max_body_parts> fds_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

}  // namespace qel::fw
