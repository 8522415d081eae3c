#pragma once
// The engine-pack download as the page drives it: the shared state `Get`, the command `qel_ai_get` ("start",
// "pause", or the status) and the small folder routines the command and the worker share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aiget/pack.hpp"
#include "framework/app.hpp"
#include "framework/command.hpp"

namespace qel::aiget {

struct GetProgress {
  std::atomic<std::uint64_t> done{0};   // bytes of the pack present
  std::atomic<std::uint64_t> total{0};  // the pack's bytes as a worker measured them; 0 until then
  std::atomic<bool> paused{false};      // a pause is asked
};

// The last worker's failure text; empty for none.
class GetError {
 public:
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Shared by the command and a running worker; each part is shared on its own, so that a worker outlives nothing it
// uses. Lock order: control before the error's lock.
struct Get {
  std::shared_ptr<GetProgress> progress = std::make_shared<GetProgress>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);  // a worker exists
  std::shared_ptr<GetError> error = std::make_shared<GetError>();
  std::shared_ptr<std::atomic<bool>> again = std::make_shared<std::atomic<bool>>(false);  // a start came meanwhile
  std::shared_ptr<std::mutex> control = std::make_shared<std::mutex>();  // orders start, pause and a worker's end
};

// Replacements a test sets, registered only by the e2e runner and the test harness: the program registers none,
// and so runs on the built-in manifest and the real waits.
struct GetTestSettings {
  std::optional<std::string> manifest;       // in place of the built-in manifest
  std::chrono::milliseconds wait_step{100};  // one step of the waits after a failed attempt
};

struct DownloadJob {
  std::vector<DownloadItem> items;  // engine first
  std::filesystem::path folder;     // the AI folder to fill
  std::shared_ptr<GetProgress> progress;
  std::shared_ptr<std::mutex> control;
  std::shared_ptr<std::atomic<bool>> again;
  std::shared_ptr<GetError> error;
  std::shared_ptr<std::atomic<bool>> running;
  std::chrono::milliseconds wait_step{100};
};

// The name of the engine's sub-folder: "e-" and the pin's first 12 characters in ASCII lower case.
std::string engine_dir_name(std::string_view sha256);

// Whether the item is in place: for the engine archive, "engine.ok" names its sub-folder and that sub-folder (not a
// link) holds the engine program as a plain file; for another file, it exists as a file (following links).
bool has_pack_file(const std::filesystem::path& folder, const DownloadItem& item);

// The sizes of the plain files directly in the folder (not folders, not links); 0 when it cannot be listed.
std::uint64_t sum_folder_file_sizes(const std::filesystem::path& folder);

// The command's body: carries out "start" or "pause" and answers the status as {"state","done","total","error"}.
std::string cmd_ai_get(fw::App& app, Get& get, std::string_view action);

// The page command qel_ai_get, argument "action".
fw::CommandAnswer qel_ai_get(fw::App& app, const fw::Request& req);

}  // namespace qel::aiget
