#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool read_all(int fd, void* out, std::size_t size) {
  char* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, p + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qel::fw::gtk
