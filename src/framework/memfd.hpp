#pragma once
// Raw bodies as sealed memfds: made by one side, checked and read by the other (the program and its web-process
// extension both build this file; keep it free of anything but the C and C++ libraries).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qel::fw {

// The largest body the bridge carries either way. The commands' own limits are lower (32 MiB pieces); this one
// only keeps a broken or hostile peer from making the other side allocate without bound.
inline constexpr std::size_t max_body = std::size_t{64} << 20;
// The most parts a raw body comes in, either way.
inline constexpr std::size_t max_body_parts = 8;

// A sealed memfd holding the bytes (shrink, grow, write and seal sealed), or -1 with errno set.
int sealed_memfd(const char* name, const void* data, std::size_t size);
// Reads a memfd that the peer sent: refuses one whose size could still change or whose content could still be
// written, and one larger than max_body. On success fills *size and returns true; the error text otherwise.
bool check_sealed_memfd(int fd, std::size_t* size, std::string* error);
// Reads exactly size bytes from offset 0 into out; a large body in parts, side by side.
bool read_all(int fd, void* out, std::size_t size);
// The bytes as one sealed memfd, or, when large, as up to max_body_parts of them holding consecutive parts, written
// side by side. Fills fds (room for max_body_parts) and returns how many; 0 with errno set, and nothing open, on
// failure.
std::size_t sealed_memfd_parts(const char* name, const void* data, std::size_t size, int* fds);
// The same for size bytes of an open file from at, moved by the kernel without passing through this process's
// memory. A file that ends sooner fails with errno set to ENODATA.
std::size_t sealed_file_parts(const char* name, int file, std::uint64_t at, std::size_t size, int* fds);
// check_sealed_memfd for each of count parts (1 to max_body_parts), their sum at most max_body: fills sizes and
// *total, or the error text.
bool check_sealed_parts(const int* fds, std::size_t count, std::size_t* sizes, std::size_t* total, std::string* error);
// Reads checked parts one after the other into out, side by side.
bool read_parts(const int* fds, const std::size_t* sizes, std::size_t count, void* out);
// Closes count memfds holding size bytes in all. The last close of a large body gives its pages back, which takes
// milliseconds: that is done on a thread of its own, so that the caller need not wait. closed, when given, runs
// once all are closed (on that thread, or on this one).
void close_parts(const int* fds, std::size_t count, std::size_t size, std::function<void()> closed = {});

// The pages of a buffer that a large body will be read into, faulted in beforehand on threads of their own while the
// caller goes on (read_parts does the same for memory it is given, in its own time). join() waits for them, and so
// does the destructor: the buffer must outlive both.
class FaultIn {
 public:
  FaultIn() = default;
  FaultIn(void* data, std::size_t size);
  FaultIn(const FaultIn&) = delete;
  FaultIn& operator=(const FaultIn&) = delete;
  ~FaultIn() { join(); }
  void join();

 private:
  std::array<std::thread, max_body_parts> threads_;
};

}  // namespace qel::fw
