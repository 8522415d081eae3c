#include "framework/updater/stage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/fresh_folder.hpp"
#include "framework/updater/process.hpp"

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stage_prefix = "update-";
constexpr int max_depth = 32;  // folders an installer made inside its stage; deeper ones stay

// mkdir that tolerates an existing folder, as long as it is a folder; a link to one is followed.
Status make_folder(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

// Checks that a folder (its fstat) is this user's own and that nobody else may write to it. The error is the
// reason alone.
Status check_own_folder(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return fail("it belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("other users can write to it");
  return {};
}

// Opens the folder `name` in `at` without following a link and checks it as above.
Result<UniqueFd> open_own_folder(int at, const char* name) {
  UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A link where the folder belongs is no folder.
  if (!fd) return fail(os_error_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (auto s = check_own_folder(st); !s) return fail(s.error());
  return fd;
}

// The stage root, as open_own_folder checks it, except that a root whose group may write to it (but not others) is
// taken back: WebKit makes the application's folders before the updater runs, under the user's umask, and 002
// gives them to the user's group. Its owner takes the group's write access away through the checked descriptor,
// and says so.
Result<UniqueFd> open_stage_root(const fs::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno == ELOOP ? ENOTDIR : errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IWGRP) != 0 && (st.st_mode & S_IWOTH) == 0) {
    const mode_t was = st.st_mode & 07777;
    if (::fchmod(fd.get(), was & ~S_IWGRP) != 0) return fail(os_error_text(errno));
    st.st_mode &= ~S_IWGRP;
    std::fprintf(stderr,
                 "%s: its group may no longer write to it (mode %04o, was %04o): the updater stores "
                 "installers only where nobody else can write\n",
                 root.c_str(), static_cast<unsigned>(was & ~S_IWGRP), static_cast<unsigned>(was));
    std::fflush(stderr);
  }
  if (auto s = check_own_folder(st); !s) return fail(s.error());
  return fd;
}

// Takes the lock of the stage folder open as `dir` without waiting, making its lock file when missing (a folder of
// an earlier version has none). None, with errno set, when it is in use (EWOULDBLOCK) or was removed meanwhile
// (ENOENT): whoever removes a folder does so holding its lock, so a lock taken on a removed file is no lock.
UniqueFd take_lock(int dir) {
  UniqueFd lock(
      ::openat(dir, StagedInstaller::lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) return lock;
  int err = 0;
  struct stat file {};
  struct stat folder {};
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    err = errno;
  else if (::fstat(lock.get(), &file) != 0 || ::fstat(dir, &folder) != 0)
    err = errno;
  else if (file.st_nlink == 0 || folder.st_nlink == 0)
    err = ENOENT;
  if (err == 0) return lock;
  lock = UniqueFd();
  errno = err;
  return lock;
}

// The names in the folder open as `dir` that begin with `prefix`; none when it cannot be listed.
std::vector<std::string> names_in(int dir, std::string_view prefix = {}) {
  std::vector<std::string> out;
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return out;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return out;
  listing.release();
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != ".." && name.starts_with(prefix)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Removes what the folder open as `dir` holds, through descriptors and without following a link; `last`, when given,
// goes after everything else. What cannot be removed stays.
void remove_contents(int dir, int depth, const char* last = nullptr) {
  for (const auto& name : names_in(dir)) {
    if (last && name == last) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
      continue;
    }
    if (depth < max_depth) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) remove_contents(sub.get(), depth + 1);
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
  if (last) ::unlinkat(dir, last, 0);
}

// Removes the stage folder `name` of `root`, open as `dir`, whose lock the caller holds: the lock file goes last.
void remove_stage(int root, const std::string& name, int dir) {
  remove_contents(dir, 0, StagedInstaller::lock_name);
  ::unlinkat(root, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<StagedInstaller> StagedInstaller::create(const fs::path& root) {
  auto where = [](const fs::path& folder, const std::string& why) {
    return fail(fmt::format("the installer cannot be stored in {}: {}", folder.string(), why));
  };
  // The user's cache folder may be a link to a folder elsewhere (another disk, say): that is the user's choice.
  // Everything below it is reached through the checked descriptor of the application's own folder.
  if (root.has_parent_path())
    if (auto s = make_folder(root.parent_path()); !s) return where(root, s.error());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return where(root, os_error_text(errno));
  auto root_fd = open_stage_root(root);
  if (!root_fd) return where(root, root_fd.error());

  StagedInstaller staged;
  staged.root_ = std::move(*root_fd);
  // A clean-up that finds the new folder before it is locked takes the lock and removes it: then another one is
  // made.
  for (int attempt = 0;; ++attempt) {
    auto made = make_fresh_folder(staged.root_.get(), stage_prefix);
    if (!made) return where(root, made.error());
    std::string name = std::move(*made);
    auto dir = open_own_folder(staged.root_.get(), name.c_str());
    struct stat gone {};
    if (!dir && attempt < 7 && ::fstatat(staged.root_.get(), name.c_str(), &gone, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!dir) return where(root / name, dir.error());
    UniqueFd lock = take_lock(dir->get());
    if (lock) {
      staged.folder_ = root / name;
      staged.name_ = std::move(name);
      staged.dir_ = std::move(*dir);
      staged.lock_ = std::move(lock);
      break;
    }
    const int err = errno;
    if ((err != ENOENT && err != EWOULDBLOCK) || attempt == 7) {
      if (err != EWOULDBLOCK) remove_stage(staged.root_.get(), name, dir->get());
      return where(root / name, lock_error_text(err));
    }
  }
  staged.fd_ = UniqueFd(
      ::openat(staged.dir_.get(), program_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
  if (!staged.fd_) return where(staged.folder_, os_error_text(errno));
  return staged;
}

StagedInstaller::StagedInstaller(StagedInstaller&& o) noexcept
    : folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      root_(std::move(o.root_)),
      dir_(std::move(o.dir_)),
      lock_(std::move(o.lock_)),
      fd_(std::move(o.fd_)),
      size_(o.size_),
      keep_(o.keep_) {
  o.folder_.clear();
}

StagedInstaller::~StagedInstaller() {
  if (folder_.empty() || keep_) return;
  fd_ = UniqueFd();
  // Removed while the lock is still held, so no clean-up works on it at the same time.
  remove_stage(root_.get(), name_, dir_.get());
}

Status StagedInstaller::append(std::span<const std::uint8_t> bytes) {
  if (!fd_) return fail("the installer file is closed");
  if (auto s = write_all(fd_.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size()); !s)
    return fail("the update could not be stored: " + s.error());
  size_ += bytes.size();
  return {};
}

Status StagedInstaller::close() {
  if (!fd_) return {};
  if (::fsync(fd_.get()) != 0) return fail("the update could not be stored: " + os_error_text(errno));
  if (::close(fd_.release()) != 0) return fail("the update could not be stored: " + os_error_text(errno));
  return {};
}

Result<pid_t> StagedInstaller::start(std::span<const std::string> args) const {
  if (fd_) return fail("the installer file is still open");
  const int handed[] = {lock_.get(), dir_.get()};
  return spawn_detached(dir_.get(), program_name, args, handed);
}

void remove_stale_stages(const fs::path& root) {
  auto root_fd = open_stage_root(root);
  if (!root_fd) return;
  const int at = root_fd->get();
  for (const auto& name : names_in(at, stage_prefix)) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      // A link, or a file: removed as itself.
      ::unlinkat(at, name.c_str(), 0);
      continue;
    }
    UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    UniqueFd lock = take_lock(dir.get());
    if (!lock) continue;  // in use, or gone
    // An installer of an earlier version holds its folder itself locked. Where such a lock cannot be taken at all
    // (on NFS, from a folder open read-only) there is no such holder either.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    remove_stage(at, name, dir.get());
  }
}

}  // namespace qel::fw
