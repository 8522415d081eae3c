#include "framework/sealed_body.hpp"

#include <cerrno>
#include <utility>

namespace qel::fw {

Result<SealedBody> SealedBody::adopt(const int* fds, std::size_t count, std::size_t size) {
  SealedBody body;
  for (std::size_t i = 0; i < count; ++i) body.fds_[i] = UniqueFd(fds[i]);
  body.count_ = count;
  body.size_ = size;
  return Result<SealedBody>(std::move(body));
}

Result<SealedBody> SealedBody::copy_of(const void* data, std::size_t size) {
  std::array<int, max_body_parts> fds{};
  std::size_t count = sealed_memfd_parts("qel-answer", data, size, fds.data());
  if (count == 0) return fail(os_error_text(errno));
  return adopt(fds.data(), count, size);
}

Result<SealedBody> SealedBody::read_file(int fd, std::uint64_t at, std::size_t size) {
  std::array<int, max_body_parts> fds{};
  std::size_t count = sealed_file_parts("qel-answer", fd, at, size, fds.data());
  if (count == 0) return fail(errno == ENODATA ? "failed to fill whole buffer" : os_error_text(errno));
  return adopt(fds.data(), count, size);
}

Result<std::vector<std::uint8_t>> SealedBody::read() const {
  std::array<int, max_body_parts> fds{};
  std::array<std::size_t, max_body_parts> sizes{};
  std::size_t total = 0;
  std::string why;
  for (std::size_t i = 0; i < count_; ++i) fds[i] = fds_[i].get();
  if (!check_sealed_parts(fds.data(), count_, sizes.data(), &total, &why)) return fail(why);
  std::vector<std::uint8_t> out(total);
  if (!read_parts(fds.data(), sizes.data(), count_, out.data())) return fail("body unreadable");
  return out;
}

}  // namespace qel::fw
