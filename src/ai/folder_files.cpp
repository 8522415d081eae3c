/*
 * Opens an AI folder's files through the folder's descriptor, and keeps one writer per folder with
 * flock on its lock file. A registry of the locks this program holds, keyed by the file's device
 * and inode and guarded by held_mu, lets a second writer of this program be told which writer
 * holds the lock. lock_ai_folder takes the flock and registers it under held_mu;
 * FolderLock::release closes the descriptor and unregisters it under the same mutex.
 */
#include "ai/folder_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "ai/folder.hpp"
#include "documents/beneath.hpp"

namespace qel::ai {

fw::UniqueFd open_file_at(int dir, const std::string& name, int flags, unsigned mode) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the kind of file is judged on
  // the descriptor afterwards.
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
  // A failed fstat and a negative size both read as 0.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {

// The folder locks this program holds, by the lock file's identity: flock tells only that someone holds one.
struct Held {
  unsigned long long dev, ino;
  FolderWriter who;
};
std::mutex held_mu;
std::vector<Held> held_locks;

// With held_mu held.
std::optional<std::string_view> held_here(const struct stat& st) {
  for (const auto& h : held_locks)
    if (h.dev == st.st_dev && h.ino == st.st_ino)
      return h.who == FolderWriter::download ? folder_download_text : folder_adoption_text;
  return std::nullopt;
}

}  // namespace

FolderLock::FolderLock(fw::UniqueFd fd, unsigned long long dev, unsigned long long ino)
    : fd_(std::move(fd)), dev_(dev), ino_(ino) {}
FolderLock::FolderLock(FolderLock&& o) noexcept : fd_(std::move(o.fd_)), dev_(o.dev_), ino_(o.ino_) {}
FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::move(o.fd_);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}
FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (!fd_) return;
  // Unlocked and forgotten in one step for the writers of this program.
  std::lock_guard lock(held_mu);
  // Closing the descriptor drops the flock; doing so while held_mu is held means no writer of this
  // program sees the file unlocked while it is still registered.
  fd_ = fw::UniqueFd();
  auto it =
      std::find_if(held_locks.begin(), held_locks.end(), [&](const Held& h) { return h.dev == dev_ && h.ino == ino_; });
  if (it != held_locks.end()) held_locks.erase(it);
}

Result<FolderLock> lock_ai_folder(int dir, FolderWriter who) {
  fw::UniqueFd lock = open_file_at(dir, std::string(download_lock_name), O_RDWR | O_CREAT, 0644);
  if (!lock) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return fail(os_error_text(errno));
  // The lock is taken, or its holder looked up, in one step with the registry: it never waits.
  std::lock_guard held(held_mu);
  // LOCK_NB fails at once with EWOULDBLOCK. When the file is in the registry, a writer of this
  // program holds it and its text is answered; otherwise another program holds it.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      if (auto here = held_here(st)) return fail(std::string(*here));
    }
    errno = err;
    return fail(errno == EWOULDBLOCK ? std::string(folder_busy_text) : lock_error_text(errno));
  }
  // Registered while held_mu is still held, so a writer of this program that fails to lock always
  // finds the holder registered.
  held_locks.push_back({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), who});
  return FolderLock(std::move(lock), st.st_dev, st.st_ino);
}

}  // namespace qel::ai
