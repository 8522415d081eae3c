/*
 * Wraps POSIX descriptors and buffered sequential input and output. `FileHandle` owns one
 * descriptor and closes it when destroyed or assigned over. `BufferedReader` refills its
 * `PageBuffer` with `read` only once every buffered byte has been consumed. `BufferedWriter`
 * gathers bytes in its own buffer or in one the caller lends, writes them with `fw::write_all`,
 * and answers the file's size from `finish`.
 */
#include "ifcsplit/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "documents/beneath.hpp"
#include "framework/fd.hpp"

namespace qel::ifcsplit {

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    // The descriptor already held is closed before `o`'s is taken; the self-move check keeps a
    // handle from closing its own descriptor.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<FileHandle> FileHandle::open_read(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::open_folder(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  return FileHandle(fd);
}

Result<FileHandle> FileHandle::duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(os_error_text(errno));
  return FileHandle(copy);
}

Result<FileHandle> FileHandle::create_in(int dir, const std::string& name) {
  int fd = documents::create_fresh_beneath(dir, name.c_str(), 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return FileHandle(fd);
}

Status FileHandle::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  // `fd_` is already -1 here, so no second close is attempted, and an EINTR counts as success.
  if (rc != 0 && errno != EINTR) return fail(os_error_text(errno));
  return {};
}

BufferedReader::BufferedReader(FileHandle file, std::size_t capacity)
    : file_(std::move(file)), buf_(capacity), cap_(capacity) {
  // Read front to back once: the kernel reads further ahead.
  if (file_.is_open()) ::posix_fadvise(file_.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

Result<bool> BufferedReader::refill() {
  // Nothing is read while bytes remain, so a caller must consume the whole buffer before a new
  // `read` happens.
  if (pos_ < end_) return true;
  pos_ = end_ = 0;
  if (!file_.is_open()) return false;
  for (;;) {
    // Each read fills the buffer from its start; 0 bytes means the end of the file and answers
    // false.
    ssize_t n = ::read(file_.fd(), buf_.get(), cap_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

Status BufferedReader::read_exact(std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    auto more = refill();
    if (!more) return fail(more.error());
    if (!*more) return fail(kUnexpectedEof);
    // Example: n = 10 with 4 bytes buffered copies 4, then refills and copies the remaining 6.
    std::size_t take = std::min(available(), n - got);
    std::memcpy(out.data() + got, data(), take);
    consume(take);
    got += take;
  }
  return {};
}

Result<std::string_view> BufferedReader::read_exact_view(std::size_t n, std::string& scratch) {
  if (available() == 0) {
    auto more = refill();
    if (!more) return fail(more.error());
  }
  // A view into the buffer holds only until the next refill overwrites it; a shorter tail falls
  // back to copying into scratch.
  if (available() >= n) {
    std::string_view v(data(), n);
    consume(n);
    return v;
  }
  if (auto st = read_exact(n, scratch); !st) return fail(st.error());
  return std::string_view(scratch);
}

Status BufferedReader::discard(std::uint64_t n) {
  while (n > 0) {
    auto more = refill();
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available(), n));
    consume(take);
    n -= take;
  }
  return {};
}

BufferedWriter::BufferedWriter(FileHandle file, std::size_t capacity)
    : file_(std::move(file)), own_(capacity), buf_(own_.get()), cap_(capacity) {}

BufferedWriter::BufferedWriter(FileHandle file, char* buffer, std::size_t capacity)
    : file_(std::move(file)), buf_(buffer), cap_(capacity) {}

Status BufferedWriter::write(std::string_view bytes) {
  // Example with 1 MiB capacity and 900 KiB held: a 300 KiB block does not fit, so the buffer is
  // flushed, and since 300 KiB ≥ 256 KiB it is written directly; a 100 KiB block would be copied
  // in.
  if (bytes.size() > cap_ - len_) {
    if (auto s = flush(); !s) return s;
    // Large blocks go straight to the file: copying them through the buffer gains nothing.
    if (bytes.size() >= std::min(cap_, kDirectWrite)) return fw::write_all(file_.fd(), bytes.data(), bytes.size());
  }
  std::memcpy(buf_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  return {};
}

Status BufferedWriter::flush() {
  auto s = fw::write_all(file_.fd(), buf_, len_);
  // `len_` is reset even when the write fails, so buffered bytes are not written a second time.
  len_ = 0;
  return s;
}

Result<std::uint64_t> BufferedWriter::finish() {
  if (auto s = flush(); !s) return fail(s.error());
  struct stat st {};
  // Taken after the flush, so the size counts every byte passed to this writer.
  if (::fstat(file_.fd(), &st) != 0) return fail(os_error_text(errno));
  if (auto s = file_.close(); !s) return fail(s.error());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qel::ifcsplit
