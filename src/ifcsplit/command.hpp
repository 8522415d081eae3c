#pragma once
// The page command that splits a model under the documents root into one file per storey and spatial container.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/command.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"
#include "ifcsplit/pieces.hpp"

namespace qel::ifcsplit {

// Refusal of a second split of a model whose split is still running: both would empty and fill one folder.
inline constexpr const char* kSplitRunning = "a split of this model is already running";

// Marks a split of the model whose output folder (canonical) is `folder` as running, while it lives.
class SplitClaim {
 public:
  explicit SplitClaim(std::filesystem::path folder);
  ~SplitClaim();
  SplitClaim(const SplitClaim&) = delete;
  SplitClaim& operator=(const SplitClaim&) = delete;
  // False when a split of the same folder was running already.
  bool held() const { return held_; }

 private:
  std::filesystem::path folder_;
  bool held_ = false;
};

// Splits the model open as `model` into the output folder `name` of the folder open as `parent`; `dir` is that
// folder's path as the page names it, and each piece's path under it must pass the documents path rules. The pieces
// are written beside the folder and swapped in when all are complete: until then the earlier pieces stay, and a
// split that fails leaves them as they were. Folders and links in the output folder stay.
Result<std::vector<IfcPiece>> ifc_split_blocking(int model, int parent, const std::string& name,
                                                 const std::string& dir);

// {"dir": ..., "pieces": [...]} in key order.
nlohmann::ordered_json split_result_json(const std::string& dir, const std::vector<IfcPiece>& pieces);

// Command qel_ifc_split, argument "path".
fw::Task<fw::CommandAnswer> ifc_split_task(fw::App& app, fw::Request req);

}  // namespace qel::ifcsplit
