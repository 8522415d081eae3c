#include "documents/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <iterator>
#include <vector>

#include "documents/paths.hpp"

namespace qel::documents {

namespace fs = std::filesystem;
using fw::UniqueFd;

namespace {

constexpr std::string_view bad_path = "bad path";
constexpr int max_links = 40;  // as the kernel allows on one lookup

struct Step {
  std::string name;
  bool from_link = false;  // named by a link's target, not by the page
};

// The text of the link opened (O_PATH | O_NOFOLLOW) as `fd`; none with errno set.
std::optional<std::string> link_text(int fd) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> names_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.relative_path()) out.push_back(c.string());
  return out;
}

// A refused walk answers as its path would have by canonical form: "not found" when that cannot be made, else
// "bad path". The names are only looked at to choose the text; nothing is done through them.
std::string outside_text(const fs::path& folder, bool create) {
  fs::path probe = folder;
  std::error_code ec;
  if (create) {
    // The deepest entry that exists on the way down; a link counts as existing.
    while (probe.has_relative_path() && !fs::exists(fs::symlink_status(probe, ec))) probe = probe.parent_path();
  }
  return has_canonical_form(probe) ? std::string(bad_path) : "not found";
}

}  // namespace

bool has_canonical_form(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return !ec;
}

int open_beneath(int dir, const char* name, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // EAGAIN: the kernel saw a rename race it could not rule out; asking again is what it asks for.
  for (int tries = 0;; ++tries) {
    fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN || tries == 8) break;
  }
  if (fd < 0 && errno == ENOSYS) {
    // Before Linux 5.6. One name opened with O_NOFOLLOW stays in `dir` all the same.
    if (std::string_view(name).find('/') != std::string_view::npos) {
      errno = EXDEV;
      return -1;
    }
    return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  return static_cast<int>(fd);
}

int create_fresh_beneath(int dir, const char* name, unsigned mode) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return -1;
  }
  return open_beneath(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK, mode);
}

Result<OpenRoot> open_docs_root(const fw::PathResolver& paths) {
  auto root = docs_root(paths);
  if (!root) return fail(root.error());
  UniqueFd fd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return OpenRoot{std::move(fd), std::move(*root)};
}

Walk walk_beneath(const OpenRoot& root, const fs::path& rel, bool create) {
  Walk w;
  std::vector<UniqueFd> way;  // the folders below the root reached so far; empty at the root
  auto here = [&] { return way.empty() ? root.fd.get() : way.back().get(); };
  std::deque<Step> todo;
  for (auto& n : names_of(rel)) todo.push_back({std::move(n), false});
  int links = 0;
  auto failed = [&](int err) {
    w.end = Walk::End::failed;
    w.err = err;
    w.last = todo.empty();
    return std::move(w);
  };

  while (!todo.empty()) {
    Step step = std::move(todo.front());
    todo.pop_front();
    if (step.name.empty() || step.name == ".") continue;
    if (step.name == "..") {
      if (way.empty()) {
        w.end = Walk::End::outside;
        return w;
      }
      way.pop_back();
      continue;
    }
    UniqueFd fd(open_beneath(here(), step.name.c_str(), O_PATH));
    if (!fd && errno == ENOENT && create && !step.from_link) {
      // Another caller may make it at the same time: then it is opened and checked like any other entry.
      if (::mkdirat(here(), step.name.c_str(), 0777) != 0 && errno != EEXIST) return failed(errno);
      fd = UniqueFd(open_beneath(here(), step.name.c_str(), O_PATH));
    }
    if (!fd) {
      if (errno != ENOENT) return failed(errno);
      w.end = Walk::End::missing;
      return w;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > max_links) return failed(ELOOP);
      auto text = link_text(fd.get());
      if (!text) return failed(errno);
      fs::path target(*text);
      std::vector<std::string> names;
      if (target.is_absolute()) {
        // Inside the root only when it names the root's own path; it is then walked from the root's descriptor.
        if (!lies_inside(target, root.path)) {
          w.end = Walk::End::outside;
          return w;
        }
        auto skip = std::distance(root.path.begin(), root.path.end());
        for (auto it = std::next(target.begin(), skip); it != target.end(); ++it) names.push_back(it->string());
        way.clear();
      } else {
        names = names_of(target);
      }
      for (auto it = names.rbegin(); it != names.rend(); ++it) todo.push_front({std::move(*it), true});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    way.push_back(std::move(fd));
  }

  w.end = Walk::End::reached;
  if (way.empty()) {
    w.fd = UniqueFd(::openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!w.fd) return failed(errno);
  } else {
    w.fd = std::move(way.back());
  }
  return w;
}

Result<DocTarget> open_doc_place(const fw::PathResolver& paths, std::string_view text, bool create_parents) {
  auto root = open_docs_root(paths);
  if (!root) return fail(root.error());
  auto rel = safe_rel_path(text);
  if (!rel) return fail(rel.error());
  if (!rel->has_filename()) return fail(std::string(bad_path));
  DocTarget t;
  t.path = root->path / *rel;
  t.name = rel->filename().string();

  Walk w = walk_beneath(*root, rel->parent_path(), create_parents);
  switch (w.end) {
    case Walk::End::reached:
      break;
    case Walk::End::missing:
      return fail("not found");
    case Walk::End::outside:
      return fail(outside_text(t.path.parent_path(), create_parents));
    case Walk::End::failed:
      // A folder that cannot be made is the system's text; a way that cannot be gone is a parent not found.
      if (create_parents && w.err != ELOOP) return fail(os_error_text(w.err));
      return fail("not found");
  }
  t.dir = std::move(w.fd);
  return t;
}

Result<DocTarget> open_doc_target(const fw::PathResolver& paths, std::string_view text, bool create_parents) {
  auto t = open_doc_place(paths, text, create_parents);
  if (!t) return t;
  struct stat st {};
  if (::fstatat(t->dir.get(), t->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    return fail(std::string(bad_path));
  return t;
}

}  // namespace qel::documents
