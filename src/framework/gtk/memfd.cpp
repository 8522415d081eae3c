#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

#include "framework/gtk/protocol.hpp"

namespace qel::fw::gtk {

int sealed_memfd(const char* name, const void* data, std::size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      errno = e;
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool check_sealed_memfd(int fd, std::size_t* size, std::string* error) {
  int seals = fcntl(fd, F_GET_SEALS);
  constexpr int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & needed) != needed) {
    *error = "body not sealed";
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < 0) {
    *error = "body unreadable";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_body) {
    *error = "body too large";
    return false;
  }
  *size = static_cast<std::size_t>(st.st_size);
  return true;
}

namespace {

// Reads [from, to) of the file into out + from.
bool read_part(int fd, char* out, std::size_t from, std::size_t to) {
  while (from < to) {
    ssize_t n = pread(fd, out + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

// A large body is mostly read into memory allocated for it just before, and most of the read goes to the kernel
// providing those fresh pages one by one. From this size on, parts of the destination are read side by side.
constexpr std::size_t read_in_parts_from = std::size_t{8} << 20;
constexpr std::size_t max_parts = 4;

}  // namespace

bool read_all(int fd, void* out, std::size_t size) {
  char* p = static_cast<char*>(out);
  std::size_t parts = 1;
  if (size >= read_in_parts_from) parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, max_parts);
  if (parts == 1) return read_part(fd, p, 0, size);

  // Part boundaries fall on page boundaries of the destination, so that no page is shared by two readers.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  auto boundary = [&](std::size_t i) -> std::size_t {
    if (i >= parts) return size;
    std::uintptr_t at = (base + size / parts * i + page - 1) & ~(page - 1);
    return std::min<std::size_t>(at - base, size);
  };
  std::atomic<bool> ok{true};
  std::array<std::thread, max_parts> readers;
  for (std::size_t i = 1; i < parts; ++i) {
    const std::size_t from = boundary(i), to = boundary(i + 1);
    auto read = [fd, p, from, to, &ok] {
      if (!read_part(fd, p, from, to)) ok = false;
    };
    try {
      readers[i] = std::thread(read);
    } catch (const std::exception&) {
      read();  // no thread to spare: this one reads the part
    }
  }
  if (!read_part(fd, p, 0, boundary(1))) ok = false;
  for (auto& r : readers)
    if (r.joinable()) r.join();
  return ok;
}

}  // namespace qel::fw::gtk
