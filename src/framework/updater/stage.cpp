#include "framework/updater/stage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stage_prefix = "update-";

// mkdir that tolerates an existing folder, as long as it is a folder (and, unless `link_allowed`, not a link to
// one).
Status make_private_folder(const fs::path& p, bool link_allowed = false) {
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  if ((link_allowed ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

// Whether the locked folder `fd` is still the one at `p`: a clean-up may have removed it between its creation, or
// its listing, and the lock.
bool still_at(int fd, const fs::path& p) {
  struct stat held {}, named{};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::lstat(p.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the folder at `p` without following a link and takes its lock without waiting. None, with errno set, when
// it is no folder, is in use (EWOULDBLOCK) or is gone.
UniqueFd lock_folder(const fs::path& p) {
  UniqueFd folder(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return folder;
  int err = 0;
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
    err = errno;
  else if (!still_at(folder.get(), p))
    err = ENOENT;
  if (err == 0) return folder;
  folder = UniqueFd();
  errno = err;
  return folder;
}

}  // namespace

Result<StagedInstaller> StagedInstaller::create(const fs::path& root) {
  auto where = [&](const std::string& why) {
    return fail(fmt::format("the installer cannot be stored in {}: {}", root.string(), why));
  };
  // The user's cache folder may be a link to a folder elsewhere (another disk, say): that is the user's choice.
  if (root.has_parent_path())
    if (auto s = make_private_folder(root.parent_path(), true); !s) return where(s.error());
  if (auto s = make_private_folder(root); !s) return where(s.error());
  StagedInstaller staged;
  // A clean-up that lists the new folder before it is locked removes it, or holds its lock while it does: then
  // another one is made.
  for (int attempt = 0;; ++attempt) {
    std::string dir = (root / (std::string(stage_prefix) + "XXXXXX")).string();
    if (!::mkdtemp(dir.data())) return where(os_error_text(errno));
    staged.lock_ = lock_folder(dir);
    if (staged.lock_) {
      staged.folder_ = dir;
      break;
    }
    const int err = errno;
    if ((err != ENOENT && err != EWOULDBLOCK) || attempt == 7) {
      ::rmdir(dir.c_str());
      return where(os_error_text(err));
    }
  }
  staged.fd_ = UniqueFd(
      ::openat(staged.lock_.get(), "installer", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700));
  if (!staged.fd_) return where(os_error_text(errno));
  return staged;
}

StagedInstaller::StagedInstaller(StagedInstaller&& o) noexcept
    : folder_(std::move(o.folder_)), lock_(std::move(o.lock_)), fd_(std::move(o.fd_)), size_(o.size_), keep_(o.keep_) {
  o.folder_.clear();
}

StagedInstaller::~StagedInstaller() {
  if (folder_.empty() || keep_) return;
  fd_ = UniqueFd();
  // Removed while the lock is still held, so no clean-up works on it at the same time.
  std::error_code ec;
  fs::remove_all(folder_, ec);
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

void remove_stale_stages(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(stage_prefix)) continue;
    std::error_code ignored;
    UniqueFd held = lock_folder(it->path());
    if (held) {
      // Removed while locked: a new user of the folder cannot take it meanwhile.
      fs::remove_all(it->path(), ignored);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      // A link, or a file: removed as itself.
      fs::remove(it->path(), ignored);
    }
    // Otherwise in use (EWOULDBLOCK), or gone: left alone.
  }
}

}  // namespace qel::fw
