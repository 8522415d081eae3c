#include "ifcsplit/command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "documents/beneath.hpp"
#include "documents/paths.hpp"
#include "framework/fd.hpp"

namespace qel::ifcsplit {

namespace {

// Output folders of the splits now running. One model's splits share a folder, so a second one is refused
// until the first has ended instead of deleting its files.
class RunningSplits {
 public:
  static RunningSplits& instance() {
    static RunningSplits r;
    return r;
  }
  bool claim(const std::filesystem::path& folder) {
    std::lock_guard lock(mu_);
    return folders_.insert(folder.string()).second;
  }
  void release(const std::filesystem::path& folder) {
    std::lock_guard lock(mu_);
    folders_.erase(folder.string());
  }

 private:
  std::mutex mu_;
  std::set<std::string> folders_;
};

bool has_ifc_extension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".ifc";
}

// The model the page names, opened once beneath the documents root; no link is followed out of it, and it is read
// through this descriptor only.
Result<FileHandle> open_model(const fw::PathResolver& paths, const std::string& text) {
  auto target = documents::open_doc_target(paths, text, false);
  if (!target) return fail(target.error());
  FileHandle file(documents::open_beneath(target->dir.get(), target->name.c_str(), O_RDONLY | O_NONBLOCK));
  if (!file.is_open()) {
    if (errno == ELOOP) return fail("bad path");  // a link put there since the name was looked at
    if (errno == ENOENT || errno == ENOTDIR || errno == ENXIO || errno == ENODEV) return fail("not found");
    return fail(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not found");
  return file;
}

// The output folder `dir` (a page path), made when missing and opened once beneath the root. Its own name must hold
// a real folder: it is emptied, so a link there (to the model's folder, say) would lose the user's documents.
struct OutFolder {
  FileHandle dir;              // O_RDONLY | O_DIRECTORY
  std::filesystem::path path;  // the root joined with the page's path
};
Result<OutFolder> open_out_folder(const fw::PathResolver& paths, const std::string& dir) {
  // The pieces' paths, one name below the folder, must pass the path rules too.
  if (auto rules = documents::safe_rel_path(dir + "/x.ifc"); !rules) return fail(rules.error());
  auto place = documents::open_doc_place(paths, dir, true);
  if (!place) return fail(place.error());
  FileHandle folder(documents::open_folder_beneath(place->dir.get(), place->name.c_str()));
  if (!folder.is_open()) return fail(os_error_text(errno));
  return OutFolder{std::move(folder), std::move(place->path)};
}

// One model's splits are told apart by the folder they write: the canonical path of the folder held open, as the
// system gives it (whatever its name leads to by now), else the path as named.
std::filesystem::path folder_key(const OutFolder& out) {
  std::error_code ec;
  auto held = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(out.dir.fd()), ec);
  return ec || !held.is_absolute() ? out.path : held;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Removes the plain files of the folder open as `dir`. Folders and links stay with their contents; entries that
// vanish or cannot be removed are passed over.
Status remove_plain_files(int dir) {
  fw::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return fail(os_error_text(errno));
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
  if (!d) return fail(os_error_text(errno));
  listing.release();  // the stream owns it now
  const int dfd = ::dirfd(d.get());
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  return {};
}

}  // namespace

SplitClaim::SplitClaim(std::filesystem::path folder) : folder_(std::move(folder)) {
  held_ = RunningSplits::instance().claim(folder_);
}

SplitClaim::~SplitClaim() {
  if (held_) RunningSplits::instance().release(folder_);
}

Result<std::vector<IfcPiece>> ifc_split_blocking(int model, int out_dir) {
  try {
    if (auto st = remove_plain_files(out_dir); !st) return fail(st.error());
    return split_ifc(model, out_dir);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

nlohmann::ordered_json split_result_json(const std::string& dir, const std::vector<IfcPiece>& pieces) {
  nlohmann::ordered_json j;
  j["dir"] = dir;
  j["pieces"] = nlohmann::ordered_json::array();
  for (const auto& p : pieces) j["pieces"].push_back(to_json(p));
  return j;
}

fw::Task<fw::CommandAnswer> ifc_split_task(fw::App& app, fw::Request req) {
  auto path = fw::arg_string(req, "path");
  if (!path) co_return fw::CommandAnswer::error(path.error());
  if (!has_ifc_extension(*path)) co_return fw::CommandAnswer::error("not an IFC file");
  auto model = open_model(app.paths(), *path);
  if (!model) co_return fw::CommandAnswer::error(model.error());
  std::string dir = *path + ".floors";
  auto out = open_out_folder(app.paths(), dir);
  if (!out) co_return fw::CommandAnswer::error(out.error());

  SplitClaim claim(folder_key(*out));
  if (!claim.held()) co_return fw::CommandAnswer::error(kSplitRunning);

  Result<std::vector<IfcPiece>> pieces = fail("the split did not run");
  try {
    // Only plain values are captured: g++ 12 may destroy a temporary inside a co_await expression twice, which is
    // harmless only for trivially destructible captures. The descriptors stay open in this frame meanwhile.
    const int in = model->fd();
    const int out_dir = out->dir.fd();
    pieces = co_await app.runtime().blocking([in, out_dir]() { return ifc_split_blocking(in, out_dir); });
  } catch (const std::exception& e) {
    co_return fw::CommandAnswer::error(e.what());
  }
  if (!pieces) co_return fw::CommandAnswer::error(pieces.error());
  co_return fw::CommandAnswer::json(fw::Json(split_result_json(dir, *pieces)));
}

}  // namespace qel::ifcsplit
