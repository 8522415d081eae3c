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

// Empties the output folder open as `out_dir` of plain files (folders and links stay), then splits the model open
// as `model` into it.
Result<std::vector<IfcPiece>> ifc_split_blocking(int model, int out_dir);

// {"dir": ..., "pieces": [...]} in key order.
nlohmann::ordered_json split_result_json(const std::string& dir, const std::vector<IfcPiece>& pieces);

// Command qel_ifc_split, argument "path".
fw::Task<fw::CommandAnswer> ifc_split_task(fw::App& app, fw::Request req);

}  // namespace qel::ifcsplit
