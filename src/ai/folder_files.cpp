#include "ai/folder_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "ai/folder.hpp"
#include "documents/beneath.hpp"

namespace qel::ai {

fw::UniqueFd open_file_at(int dir, const std::string& name, int flags, unsigned mode) {
  fw::UniqueFd fd(documents::open_beneath(dir, name.c_str(), flags | O_NONBLOCK, mode));
  if (!fd) return fd;
  struct stat st {};
  int err = 0;
  if (::fstat(fd.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
  if (err == 0) return fd;
  fd = fw::UniqueFd();
  errno = err;
  return fd;
}

std::uint64_t open_file_length(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<fw::UniqueFd> lock_ai_folder(int dir) {
  fw::UniqueFd lock = open_file_at(dir, std::string(download_lock_name), O_RDWR | O_CREAT, 0644);
  if (!lock) return fail(os_error_text(errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(errno == EWOULDBLOCK ? std::string(folder_busy_text) : lock_error_text(errno));
  return lock;
}

}  // namespace qel::ai
