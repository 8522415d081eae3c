/*
 * Makes folders of a random name inside a folder held open by descriptor and locks them for use.
 * make_locked_folder makes a folder with make_fresh_folder, then hands its name to lock_folder.
 * lock_folder opens it without following links, opens or creates the lock file, takes a
 * non-blocking exclusive flock, and only then checks that both descriptors are still what their
 * names hold. A folder removed before the lock was taken therefore fails with ENOENT, and a new
 * one is made.
 */
#include "framework/fresh_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qel::fw {

std::string fresh_name(std::string_view prefix) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  std::string name(prefix);
  // sizeof alphabet counts the closing NUL, so each byte is taken modulo 62; a byte of 200 gives
  // 200 % 62 = 14, which picks 'O'.
  for (auto b : bytes) name += alphabet[b % (sizeof alphabet - 1)];
  return name;
}

namespace {

// Whether `fd` is still what `name` in `at` holds.
bool still_named(int at, const char* name, int fd) {
  struct stat held {};
  struct stat named {};
  // A link count of 0 means the open object has been unlinked since it was opened.
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Same device and inode means the name still leads to the very object held open.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

}  // namespace

Result<std::string> make_fresh_folder(int at, std::string_view prefix, mode_t mode) {
  for (int taken = 0;; ++taken) {
    std::string name = fresh_name(prefix);
    if (::mkdirat(at, name.c_str(), mode) == 0) return name;
    // Only a name clash is retried; any other error returns at once. After 100 clashes the EEXIST
    // text is returned, so at most 101 names are tried.
    if (errno != EEXIST || taken == 100) return fail(os_error_text(errno));
  }
}

std::optional<LockedFolder> lock_folder(int at, const std::string& name, std::string_view lock_name) {
  LockedFolder f{name, UniqueFd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), {}};
  if (!f.dir) return std::nullopt;
  const std::string lock(lock_name);
  f.lock = UniqueFd(::openat(f.dir.get(), lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!f.lock) return std::nullopt;
  int err = 0;
  struct stat st {};
  // The checks run in this order: the type check, then the lock, then the name check. A removal
  // that happens before the lock is taken is still caught afterwards.
  if (::fstat(f.lock.get(), &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;
  else if (::flock(f.lock.get(), LOCK_EX | LOCK_NB) != 0)
    err = errno;
  else if (!still_named(at, name.c_str(), f.dir.get()) || !still_named(f.dir.get(), lock.c_str(), f.lock.get()))
    err = ENOENT;
  if (err == 0) return f;
  // err keeps the first failure, and errno carries it to the caller.
  errno = err;
  return std::nullopt;
}

Result<LockedFolder> make_locked_folder(int at, std::string_view prefix, std::string_view lock_name, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto made = make_fresh_folder(at, prefix, mode);
    if (!made) return fail(made.error());
    if (auto f = lock_folder(at, *made, lock_name)) return std::move(*f);
    const int err = errno;
    // ENOENT (the folder was removed) and EWOULDBLOCK (someone else holds the lock) are retried,
    // up to eight attempts in all.
    if ((err != ENOENT && err != EWOULDBLOCK) || attempt == 7) {
      // A folder whose lock another holder has taken is in their use and is left in place.
      if (err != EWOULDBLOCK) ::unlinkat(at, made->c_str(), AT_REMOVEDIR);
      return fail(os_error_text(err));
    }
  }
}

}  // namespace qel::fw
