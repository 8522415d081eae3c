#include "ifcsplit/command.hpp"

#include <mutex>
#include <set>
#include <system_error>

#include "documents/paths.hpp"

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

}  // namespace

SplitClaim::SplitClaim(std::filesystem::path folder) : folder_(std::move(folder)) {
  held_ = RunningSplits::instance().claim(folder_);
}

SplitClaim::~SplitClaim() {
  if (held_) RunningSplits::instance().release(folder_);
}

Result<std::vector<IfcPiece>> ifc_split_blocking(const std::filesystem::path& input,
                                                 const std::filesystem::path& out_dir) {
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(out_dir, ec);
    if (ec) return fail(os_error_text(ec));
    // Plain files go; folders and links stay with their contents. Failures are passed over.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      auto st = it->symlink_status(sec);
      if (sec || st.type() == std::filesystem::file_type::directory ||
          st.type() == std::filesystem::file_type::symlink) {
        continue;
      }
      std::error_code rec;
      std::filesystem::remove(it->path(), rec);
    }
    return split_ifc(input, out_dir);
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
  auto input = documents::resolve_doc_path(app, *path, false);
  if (!input) co_return fw::CommandAnswer::error(input.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*input, ec)) co_return fw::CommandAnswer::error("not found");
  std::string dir = *path + ".floors";
  auto probe = documents::resolve_doc_path(app, dir + "/x.ifc", true);
  if (!probe) co_return fw::CommandAnswer::error(probe.error());
  if (!probe->has_parent_path()) co_return fw::CommandAnswer::error("bad path");
  std::filesystem::path out_dir = probe->parent_path();

  // One model's splits are told apart by the folder they write, in canonical form.
  std::filesystem::path key = std::filesystem::weakly_canonical(out_dir, ec);
  if (ec) key = out_dir;
  SplitClaim claim(key);
  if (!claim.held()) co_return fw::CommandAnswer::error(kSplitRunning);

  Result<std::vector<IfcPiece>> pieces = fail("the split did not run");
  try {
    // Only pointers into this frame (alive while it waits) are captured: g++ 12 may destroy a temporary
    // inside a co_await expression twice, which is harmless only for trivially destructible captures.
    const std::filesystem::path* in = &*input;
    const std::filesystem::path* out = &out_dir;
    pieces = co_await app.runtime().blocking([in, out]() { return ifc_split_blocking(*in, *out); });
  } catch (const std::exception& e) {
    co_return fw::CommandAnswer::error(e.what());
  }
  if (!pieces) co_return fw::CommandAnswer::error(pieces.error());
  co_return fw::CommandAnswer::json(fw::Json(split_result_json(dir, *pieces)));
}

}  // namespace qel::ifcsplit
