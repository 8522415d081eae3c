#include "ifcsplit/output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include "documents/beneath.hpp"
#include "ifcsplit/parallel.hpp"

namespace qel::ifcsplit {

namespace {

constexpr const char* kLock = ".lock";
constexpr std::size_t kRandomChars = 6;  // as make_fresh_folder makes them

std::string hidden_prefix(const std::string& name) { return "." + name + ".split-"; }

bool is_hidden_name_of(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kRandomChars || !entry.starts_with(prefix)) return false;
  for (char c : entry.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the folder open as `dir`, without "." and ".."; none when it cannot be listed.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  fw::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return out;
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
  if (!d) return out;
  listing.release();  // the stream owns it now
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") out.emplace_back(n);
  }
  return out;
}

// Moves the entry `name` of `from` to `to` unless `to` has one of that name.
bool move_without_replacing(int from, const char* name, int to) {
  if (::renameat2(from, name, to, name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system that cannot be asked not to replace.
  struct stat st {};
  if (::fstatat(to, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(from, name, to, name) == 0;
}

// Empties the locked folder `f` of `parent` and removes it, its lock file last: plain files go; folders and links
// move into the folder open as `into` (none: -1, they stay). What cannot go stays, and so does the folder then.
void retire(int parent, fw::LockedFolder& f, int into) {
  const int dir = f.dir.get();
  const std::vector<std::string> names = names_in(dir);
  // Removing a piece just written frees its pages in the page cache one by one: the files go on all cores, which
  // takes a fraction of the time of one after another.
  parallel_for(names.size(), std::min(usable_cores(), 8u), [&](std::size_t i) {
    const std::string& n = names[i];
    if (n == kLock) return;
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      ::unlinkat(dir, n.c_str(), 0);
    } else if (into >= 0 && !move_without_replacing(dir, n.c_str(), into) && errno == EEXIST && S_ISLNK(st.st_mode)) {
      ::unlinkat(dir, n.c_str(), 0);
    }
  });
  ::unlinkat(dir, kLock, 0);
  ::unlinkat(parent, f.name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<NewPieces> NewPieces::create(int parent, const std::string& name) {
  // As the output folder was made before: 0777 less the umask.
  auto folder = fw::make_locked_folder(parent, hidden_prefix(name), kLock, 0777);
  if (!folder) return fail(folder.error());
  return NewPieces(parent, name, std::move(*folder));
}

NewPieces::~NewPieces() {
  if (!swapped_ && folder_.dir) retire(parent_, folder_, -1);
}

Status NewPieces::swap_in() {
  const char* fresh = folder_.name.c_str();
  const char* place = name_.c_str();
  bool exchanged = false;
  for (int tries = 0;; ++tries) {
    if (::renameat2(parent_, fresh, parent_, place, RENAME_EXCHANGE) == 0) {
      exchanged = true;
      break;
    }
    int err = errno;
    if (err == ENOENT) {  // no earlier set (or the new one went)
      if (::renameat2(parent_, fresh, parent_, place, RENAME_NOREPLACE) == 0) break;
      err = errno;
      if (err == EEXIST && tries < 8) continue;  // one was made meanwhile: it is exchanged
    }
    if (err != EINVAL) return fail(os_error_text(err));
    // A file system that cannot exchange: the earlier set is moved aside first, and back when the new one cannot
    // take its place.
    auto aside = fw::make_fresh_folder(parent_, hidden_prefix(name_));
    if (!aside) return fail(aside.error());
    const bool had_one = ::renameat(parent_, place, parent_, aside->c_str()) == 0;
    if (!had_one) ::unlinkat(parent_, aside->c_str(), AT_REMOVEDIR);
    if (::renameat(parent_, fresh, parent_, place) != 0) {
      err = errno;
      if (had_one) ::renameat(parent_, aside->c_str(), parent_, place);
      return fail(os_error_text(err));
    }
    if (had_one) folder_.name = std::move(*aside);
    exchanged = had_one;
    break;
  }
  swapped_ = true;
  // The new folder holds the pieces only: its lock file goes along with the earlier set, which is removed under it.
  fw::UniqueFd earlier;
  if (exchanged) earlier = fw::UniqueFd(documents::open_beneath(parent_, folder_.name.c_str(), O_RDONLY | O_DIRECTORY));
  if (!earlier || ::renameat(fd(), kLock, earlier.get(), kLock) != 0) ::unlinkat(fd(), kLock, 0);
  if (!earlier) return {};  // none, or something other than a folder was put there meanwhile: it stays as it is
  fw::LockedFolder old{folder_.name, std::move(earlier), std::move(folder_.lock)};
  retire(parent_, old, fd());
  return {};
}

void remove_stale_pieces(int parent, const std::string& name) {
  const std::string prefix = hidden_prefix(name);
  fw::UniqueFd into;
  bool into_opened = false;
  for (const auto& n : names_in(parent)) {
    if (!is_hidden_name_of(n, prefix)) continue;
    struct stat st {};
    if (::fstatat(parent, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    auto f = fw::lock_folder(parent, n, kLock);
    if (!f) continue;  // in use, or gone
    if (!into_opened) {
      into = fw::UniqueFd(documents::open_beneath(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
      into_opened = true;
    }
    retire(parent, *f, into.get());
  }
}

}  // namespace qel::ifcsplit
