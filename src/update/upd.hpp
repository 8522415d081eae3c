#pragma once
// The update state of the run, shared by the start-up check and the page's command, and its busy flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::update {

// The words of the update state.
namespace phase {
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view none = "none";
inline constexpr std::string_view ready = "ready";
inline constexpr std::string_view getting = "getting";
inline constexpr std::string_view installing = "installing";
inline constexpr std::string_view error = "error";
}  // namespace phase

struct UpdFields {
  std::string state;  // empty until the first check
  std::string version;
  std::string notes;
  std::string error;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

class Upd {
 public:
  // Runs f on the fields under the lock. A holder that fails (throws) leaves the state unusable: later calls are
  // skipped and answer false.
  template <class F>
  bool with(F&& f) {
    std::lock_guard lock(mu_);
    if (broken_) return false;
    try {
      f(fields_);
    } catch (...) {
      broken_ = true;
      return false;
    }
    return true;
  }
  // A copy of the fields; none when the lock is unusable.
  std::optional<UpdFields> snapshot() {
    std::optional<UpdFields> out;
    with([&](UpdFields& f) { out = f; });
    return out;
  }

  // True while an update task runs; taken by an atomic swap, freed by a store.
  std::atomic<bool> busy{false};
  // How long the start-up check waits after the window exists; only tests shorten it.
  std::chrono::milliseconds startup_delay{std::chrono::seconds(8)};

 private:
  std::mutex mu_;
  bool broken_ = false;
  UpdFields fields_;
};

}  // namespace qel::update
