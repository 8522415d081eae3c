#include "framework/gtk/extension/spill.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qel::fw::gtk {

namespace {

constexpr std::uint64_t page = 4096;

}  // namespace

// As the program words a system error; the extension links nothing of the program's own.
std::string system_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

Spill::~Spill() {
  if (fd_ >= 0) ::close(fd_);
}

// Made once, unlinked from the start: nobody else can open it, and it is gone with the process however that ends.
bool Spill::open_file(std::string& why) {
  if (fd_ >= 0) return true;
  if (folder_.empty()) {
    why = "no folder to keep it in";
    return false;
  }
  const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    why = folder_ + ": " + system_text(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(dir);
    why = folder_ + ": it belongs to another user";
    return false;
  }
  int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a fresh name, unlinked at once.
    unsigned char r[8] = {};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r[0] = static_cast<unsigned char>(::getpid());
    char name[40];
    std::snprintf(name, sizeof name, ".qel-waiting-%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                  r[5], r[6], r[7]);
    fd = ::openat(dir, name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlinkat(dir, name, 0);
  }
  const int e = errno;
  ::close(dir);
  if (fd < 0) {
    why = folder_ + ": " + system_text(e);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Spill::keep(const void* data, std::size_t size, std::uint64_t& at, std::string& why) {
  if (!open_file(why)) return false;
  at = end_;
  // The room first, so that a full disk is known before anything is written (where the file system can say so).
  if (size > 0 && ::fallocate(fd_, 0, static_cast<off_t>(at), static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
    why = system_text(errno);
    give_back(at, size);
    return false;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = system_text(n < 0 ? errno : ENOSPC);
      give_back(at, size);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  end_ = (at + size + page - 1) / page * page;
  ++slots_;
  return true;
}

const void* Spill::map(std::uint64_t at, std::size_t size) const {
  if (size == 0) return "";
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(at));
  return p == MAP_FAILED ? nullptr : p;
}

void Spill::unmap(const void* data, std::size_t size) {
  if (size > 0 && data) ::munmap(const_cast<void*>(data), size);
}

void Spill::forget(std::uint64_t at, std::size_t size) {
  if (fd_ < 0) return;
  if (slots_ > 0) --slots_;
  give_back(at, size);
}

void Spill::give_back(std::uint64_t at, std::size_t size) {
  if (size > 0)
    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(size));
  // Nothing waits any more: the file starts over.
  if (slots_ == 0 && ::ftruncate(fd_, 0) == 0) end_ = 0;
}

std::uint64_t Spill::disk_bytes() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace qel::fw::gtk
