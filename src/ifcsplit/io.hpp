#pragma once
// Plain POSIX file access with large buffers: the splitter reads whole models sequentially and writes many
// piece files at once, so it controls its buffers itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "framework/result.hpp"
#include "ifcsplit/flat_array.hpp"

namespace qel::ifcsplit {

inline constexpr std::size_t kReadBuffer = 8u << 20;     // 8 MiB
inline constexpr std::size_t kWriteBuffer = 1u << 20;    // 1 MiB
inline constexpr std::size_t kDirectWrite = 256u << 10;  // blocks of this size skip the write buffer

// Owns one file descriptor.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  static Result<FileHandle> open_read(const std::filesystem::path& p);
  // A folder the caller names (links followed: a path of its own choosing), open for use relative to it.
  static Result<FileHandle> open_folder(const std::filesystem::path& p);
  // A second descriptor of the same open file.
  static Result<FileHandle> duplicate(int fd);
  // A new plain file `name` in the folder `dir`, open for writing: no link is followed and nothing that was there
  // is written into.
  static Result<FileHandle> create_in(int dir, const std::string& name);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  Status close();

 private:
  int fd_ = -1;
};

// Sequential reader over a file with a fixed buffer.
class BufferedReader {
 public:
  BufferedReader(FileHandle file, std::size_t capacity = kReadBuffer);

  // Bytes that are buffered and not consumed yet; refill() when empty. Answers false at the end of the file.
  Result<bool> refill();
  const char* data() const { return buf_.get() + pos_; }
  std::size_t available() const { return end_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Reads exactly n bytes into out (replacing its contents); the end of the file first is an error.
  Status read_exact(std::size_t n, std::string& out);
  // The same, answering a view: into the buffer when the bytes lie in it whole, else into scratch.
  Result<std::string_view> read_exact_view(std::size_t n, std::string& scratch);
  // Passes over n bytes by reading them; the end of the file ends it early without an error.
  Status discard(std::uint64_t n);

  void close() { file_ = FileHandle(); }
  const FileHandle& file() const { return file_; }

 private:
  FileHandle file_;
  PageBuffer buf_;
  std::size_t cap_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Sequential writer over a file with a fixed buffer.
class BufferedWriter {
 public:
  BufferedWriter(FileHandle file, std::size_t capacity = kWriteBuffer);
  // Over a buffer that the caller owns and keeps alive (reused from file to file: no fresh pages each time).
  BufferedWriter(FileHandle file, char* buffer, std::size_t capacity);
  Status write(std::string_view bytes);
  Status put(char c) {
    if (len_ == cap_) {
      if (auto s = flush(); !s) return s;
    }
    buf_[len_++] = c;
    return {};
  }
  Status flush();
  // Flushes, answers the file's size, and closes it.
  Result<std::uint64_t> finish();

 private:
  FileHandle file_;
  PageBuffer own_;
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

// Text of a short read while a whole record was expected.
inline constexpr const char* kUnexpectedEof = "failed to fill whole buffer";

}  // namespace qel::ifcsplit
