/*
 * Holds an answer body in one of two forms: sealed memfd parts owned through UniqueFd, or a
 * duplicated file descriptor with an offset and size still to be moved. copy_of and file_range
 * create the two forms. fill turns either form into a new filled body, and read gathers the bytes
 * of a filled body, filling a temporary first for a file range. adopt is the one place that takes
 * ownership of raw descriptors, and release gives them up again, leaving the body with no parts.
 */
#include "framework/sealed_body.hpp"

#include <fcntl.h>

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

Result<SealedBody> SealedBody::file_range(int fd, std::uint64_t at, std::size_t size) {
  SealedBody body;
  // The body takes a close-on-exec duplicate of the descriptor, so the caller may close its own fd
  // at once while the body keeps the file open.
  body.source_ = UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!body.source_) return fail(os_error_text(errno));
  body.at_ = at;
  body.size_ = size;
  return Result<SealedBody>(std::move(body));
}

Result<SealedBody> SealedBody::fill() const {
  std::array<int, max_body_parts> fds{};
  if (source_) {
    std::size_t count = sealed_file_parts("qel-answer", source_.get(), at_, size_, fds.data());
    if (count == 0) return fail(errno == ENODATA ? "failed to fill whole buffer" : os_error_text(errno));
    return adopt(fds.data(), count, size_);
  }
  for (std::size_t i = 0; i < count_; ++i) {
    fds[i] = fcntl(fds_[i].get(), F_DUPFD_CLOEXEC, 0);
    if (fds[i] < 0) {
      // errno is saved before the closes below, which may overwrite it.
      int e = errno;
      for (std::size_t j = 0; j < i; ++j) close(fds[j]);
      return fail(os_error_text(e));
    }
  }
  return adopt(fds.data(), count_, size_);
}

std::size_t SealedBody::release(int* fds) {
  for (std::size_t i = 0; i < count_; ++i) fds[i] = fds_[i].release();
  std::size_t n = count_;
  count_ = 0;
  return n;
}

Result<std::vector<std::uint8_t>> SealedBody::read() const {
  if (source_) {
    auto body = fill();
    if (!body) return fail(body.error());
    return body->read();
  }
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
