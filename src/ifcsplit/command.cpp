#include "ifcsplit/command.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "documents/beneath.hpp"
#include "documents/paths.hpp"
#include "framework/fd.hpp"
#include "ifcsplit/output.hpp"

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

// Where the output folder `dir` (a page path) goes: the folder beneath the root that holds it, made when missing, and
// its name there. The name must hold a real folder or nothing yet: the earlier set is replaced whole, so a link there
// (to the model's folder, say) would lose the user's documents.
struct OutPlace {
  fw::UniqueFd parent;         // O_PATH | O_DIRECTORY, beneath the root
  std::string name;            // the output folder's name in it
  std::filesystem::path path;  // the root joined with the page's path
};
Result<OutPlace> open_out_place(const fw::PathResolver& paths, const std::string& dir) {
  // The pieces' paths, one name below the folder, must pass the path rules too.
  if (auto rules = documents::safe_rel_path(dir + "/x.ifc"); !rules) return fail(rules.error());
  auto place = documents::open_doc_place(paths, dir, true);
  if (!place) return fail(place.error());
  struct stat st {};
  if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(os_error_text(ELOOP));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  } else if (errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  return OutPlace{std::move(place->dir), std::move(place->name), std::move(place->path)};
}

// One model's splits are told apart by the folder they write: the canonical path of the folder that holds it, as
// the system gives it for the descriptor held (whatever its path leads to by now), with the folder's name; else the
// path as named.
std::filesystem::path folder_key(const OutPlace& out) {
  std::error_code ec;
  auto held = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(out.parent.get()), ec);
  return ec || !held.is_absolute() ? out.path : held / out.name;
}

// The page names each piece as the folder's path, "/" and the piece's file name: each of these paths must pass the
// documents path rules, or the page could not read or delete what the split answers. A folder in the output folder
// where a piece goes would stay in its way.
Status check_piece_paths(const std::string& dir, std::span<const std::string> files, int earlier) {
  std::size_t longest = 0;
  for (const auto& f : files) longest = std::max(longest, f.size());
  if (longest > documents::max_component_bytes)
    return fail(
        fmt::format("piece file name too long ({} bytes, the limit is {})", longest, documents::max_component_bytes));
  if (!files.empty() && dir.size() + 1 + longest > documents::max_path_bytes)
    return fail(fmt::format("piece path too long ({} bytes, the limit is {})", dir.size() + 1 + longest,
                            documents::max_path_bytes));
  for (const auto& f : files) {
    if (auto rules = documents::safe_rel_path(dir + "/" + f); !rules) return fail(rules.error());
    struct stat st {};
    if (earlier >= 0 && ::fstatat(earlier, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      return fail(os_error_text(EISDIR));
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

Result<std::vector<IfcPiece>> ifc_split_blocking(int model, int parent, const std::string& name,
                                                 const std::string& dir) {
  try {
    remove_stale_pieces(parent, name);
    const fw::UniqueFd earlier(documents::open_beneath(parent, name.c_str(), O_PATH | O_DIRECTORY));
    auto fresh = NewPieces::create(parent, name);
    if (!fresh) return fail(fresh.error());
    auto pieces = split_ifc(model, fresh->fd(), [&](std::span<const std::string> files) {
      return check_piece_paths(dir, files, earlier.get());
    });
    if (!pieces) return fail(pieces.error());
    if (auto st = fresh->swap_in(); !st) return fail(st.error());
    return pieces;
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
  auto out = open_out_place(app.paths(), dir);
  if (!out) co_return fw::CommandAnswer::error(out.error());

  SplitClaim claim(folder_key(*out));
  if (!claim.held()) co_return fw::CommandAnswer::error(kSplitRunning);

  Result<std::vector<IfcPiece>> pieces = fail("the split did not run");
  try {
    // Only plain values are captured: g++ 12 may destroy a temporary inside a co_await expression twice, which is
    // harmless only for trivially destructible captures. The descriptors and texts stay in this frame meanwhile.
    const int in = model->fd();
    const int parent = out->parent.get();
    const std::string* name = &out->name;
    const std::string* page_dir = &dir;
    pieces = co_await app.runtime().blocking(
        [in, parent, name, page_dir]() { return ifc_split_blocking(in, parent, *name, *page_dir); });
  } catch (const std::exception& e) {
    co_return fw::CommandAnswer::error(e.what());
  }
  if (!pieces) co_return fw::CommandAnswer::error(pieces.error());
  co_return fw::CommandAnswer::json(fw::Json(split_result_json(dir, *pieces)));
}

}  // namespace qel::ifcsplit
