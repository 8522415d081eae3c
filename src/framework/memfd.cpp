#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "framework/memfd.hpp"

namespace qel::fw {

namespace {

// Closes fd keeping errno: the error that made the caller give up.
int give_up(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

bool seal(int fd) { return fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0; }

bool write_out(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends [at, at + left) of the file to fd; ENODATA when the file ends sooner. The kernel moves the bytes from
// the file's cache into the memfd; a file system that cannot do that is read through a small buffer.
bool append_file(int fd, int file, std::uint64_t at, std::size_t left) {
  auto off = static_cast<off_t>(at);
  while (left > 0) {
    ssize_t n = sendfile(fd, file, &off, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    left -= static_cast<std::size_t>(n);
  }
  if (left == 0) return true;
  constexpr std::size_t chunk = std::size_t{256} << 10;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[chunk]);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  while (left > 0) {
    ssize_t n = pread(file, buf.get(), std::min(chunk, left), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    if (!write_out(fd, buf.get(), static_cast<std::size_t>(n))) return false;
    off += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int sealed_memfd(const char* name, const void* data, std::size_t size) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (!write_out(fd, static_cast<const char*>(data), size) || !seal(fd)) return give_up(fd);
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

// A large body is mostly written into or read into memory allocated for it just before, and most of the time goes
// to the kernel providing those fresh pages one by one. From this size on, parts of a body are moved side by side.
constexpr std::size_t split_from = std::size_t{8} << 20;

// The cores this process may run on (fewer than the machine's when it is pinned to some).
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// One part a core, up to max_body_parts: more threads than that only queue for the same page allocator.
std::size_t parts_for(std::size_t size) {
  if (size < split_from) return 1;
  static const std::size_t cores = usable_cores();
  return std::clamp<std::size_t>(cores, 1, max_body_parts);
}

// Runs job(0) .. job(n - 1), n at most max_body_parts, side by side as far as threads can be had; true when every
// job returned true.
template <class Job>
bool side_by_side(std::size_t n, const Job& job) {
  std::atomic<bool> ok{true};
  std::array<std::thread, max_body_parts> helpers;
  auto run = [&job, &ok](std::size_t i) {
    if (!job(i)) ok = false;
  };
  for (std::size_t i = 1; i < n; ++i) {
    try {
      helpers[i] = std::thread(run, i);
    } catch (const std::exception&) {
      run(i);  // no thread to spare: this one does the part
    }
  }
  if (n > 0) run(0);
  for (auto& h : helpers)
    if (h.joinable()) h.join();
  return ok;
}

// Where part i of n of a size-byte range starting at base ends: on a page boundary of the memory, so that no page
// is shared by two parts.
std::size_t part_end(std::uintptr_t base, std::size_t size, std::size_t i, std::size_t n) {
  if (i + 1 >= n) return size;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t at = (base + size / n * (i + 1) + page - 1) & ~(page - 1);
  return std::min<std::size_t>(at - base, size);
}

// Writes a zero into each page of [from, to) of out: a fresh page is then faulted in by a store of this process,
// which costs the kernel much less than the same fault taken inside its copy into the page (or populating it with
// madvise). For memory already there this is a few thousand stores.
void fault_in(char* out, std::size_t from, std::size_t to) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(out);
  for (std::uintptr_t at = base + from; at < base + to; at = (at | (page - 1)) + 1) *reinterpret_cast<volatile char*>(at) = 0;
}

// Reads [from, to) of the file into out + from, faulting the destination's pages in first.
bool read_part(int fd, char* out, std::size_t from, std::size_t to) {
  fault_in(out, from, to);
  while (from < to) {
    ssize_t n = pread(fd, out + from, to - from, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    from += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool read_all(int fd, void* out, std::size_t size) {
  char* p = static_cast<char*>(out);
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t n = parts_for(size);
  return side_by_side(n, [&](std::size_t i) {
    return read_part(fd, p, i == 0 ? 0 : part_end(base, size, i - 1, n), part_end(base, size, i, n));
  });
}

namespace {

// A size-byte body as parts_for(size) sealed memfds made side by side, part i by make(from, to), which gives the
// memfd or -1 with errno set. The parts end on page boundaries counted from base.
template <class Make>
std::size_t make_parts(std::uintptr_t base, std::size_t size, int* fds, const Make& make) {
  const std::size_t n = parts_for(size);
  std::array<int, max_body_parts> errors{};
  for (std::size_t i = 0; i < n; ++i) fds[i] = -1;
  bool ok = side_by_side(n, [&](std::size_t i) {
    const std::size_t from = i == 0 ? 0 : part_end(base, size, i - 1, n), to = part_end(base, size, i, n);
    fds[i] = make(from, to);
    errors[i] = errno;
    return fds[i] >= 0;
  });
  if (ok) return n;
  int e = EIO;
  for (std::size_t i = 0; i < n; ++i) {
    if (fds[i] >= 0)
      close(fds[i]);
    else
      e = errors[i];
    fds[i] = -1;
  }
  errno = e;
  return 0;
}

}  // namespace

std::size_t sealed_memfd_parts(const char* name, const void* data, std::size_t size, int* fds) {
  const char* p = static_cast<const char*>(data);
  return make_parts(reinterpret_cast<std::uintptr_t>(p), size, fds,
                    [&](std::size_t from, std::size_t to) { return sealed_memfd(name, p + from, to - from); });
}

std::size_t sealed_file_parts(const char* name, int file, std::uint64_t at, std::size_t size, int* fds) {
  return make_parts(0, size, fds, [&](std::size_t from, std::size_t to) {
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!append_file(fd, file, at + from, to - from) || !seal(fd)) return give_up(fd);
    return fd;
  });
}

bool check_sealed_parts(const int* fds, std::size_t count, std::size_t* sizes, std::size_t* total, std::string* error) {
  if (count == 0 || count > max_body_parts) {
    *error = "body missing";
    return false;
  }
  *total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!check_sealed_memfd(fds[i], &sizes[i], error)) return false;
    *total += sizes[i];
    if (*total > max_body) {
      *error = "body too large";
      return false;
    }
  }
  return true;
}

bool read_parts(const int* fds, const std::size_t* sizes, std::size_t count, void* out) {
  char* p = static_cast<char*>(out);
  if (count == 1) return read_all(fds[0], p, sizes[0]);
  std::array<std::size_t, max_body_parts> at{};
  for (std::size_t i = 1; i < count; ++i) at[i] = at[i - 1] + sizes[i - 1];
  return side_by_side(count, [&](std::size_t i) { return read_part(fds[i], p + at[i], 0, sizes[i]); });
}

void close_parts(const int* fds, std::size_t count, std::size_t size, std::function<void()> closed) {
  if (size >= split_from && count <= max_body_parts) {
    std::array<int, max_body_parts> owned{};
    std::copy(fds, fds + count, owned.begin());
    try {
      std::thread([owned, count, closed] {
        for (std::size_t i = 0; i < count; ++i) close(owned[i]);
        if (closed) closed();
      }).detach();
      return;
    } catch (const std::exception&) {
      // no thread to spare: closed here
    }
  }
  for (std::size_t i = 0; i < count; ++i) close(fds[i]);
  if (closed) closed();
}

FaultIn::FaultIn(void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  const auto base = reinterpret_cast<std::uintptr_t>(p);
  const std::size_t n = parts_for(size);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = i == 0 ? 0 : part_end(base, size, i - 1, n), to = part_end(base, size, i, n);
    try {
      threads_[i] = std::thread([p, from, to] { fault_in(p, from, to); });
    } catch (const std::exception&) {
      // no thread to spare: the read faults these pages in itself
    }
  }
}

void FaultIn::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace qel::fw
