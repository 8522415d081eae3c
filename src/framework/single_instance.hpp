#pragma once
// The single-instance guard: one running instance per application identifier and user session. A later launch
// hands its command line and working folder to the running instance and ends. Each backend fills the *_impl
// members; callers use the non-virtual public calls.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "framework/result.hpp"

namespace qel::fw {

// What a launch hands over to the running instance.
struct Launch {
  std::vector<std::string> args;  // the program path first; bytes as the shell gave them
  std::string working_dir;        // bytes too; empty when it could not be read
  std::string activation;         // the desktop's token for this launch (its startup id), empty when none
};

// What one message of a launch may hold: a larger launch travels in parts, its arguments in order.
inline constexpr std::size_t launch_max_args = 4096;
inline constexpr std::size_t launch_max_bytes = std::size_t{1} << 20;  // all texts of the message together
inline constexpr std::size_t launch_max_activation = 256;
// What the running instance holds of launches still arriving, all of them together, and so the bound of one whole
// launch: each argument counts with its text and `launch_arg_overhead` bytes beside it (some 350,000 file names
// of usual length). Bigger or other data is refused whole.
inline constexpr std::size_t launch_total_max_bytes = std::size_t{64} << 20;
inline constexpr std::size_t launch_arg_overhead = 64;

// True when the launch fits in one message; the activation token must also be printable ASCII.
bool launch_in_bounds(const Launch& launch);
// What a list of arguments counts against `launch_total_max_bytes`.
std::size_t launch_held_bytes(const std::vector<std::string>& args);
// True when the whole launch may be handed over, in parts where it must.
bool launch_total_in_bounds(const Launch& launch);

class SingleInstance {
 public:
  enum class Outcome {
    first,        // this process is the running instance (or runs alone: no session to guard)
    handed_over,  // another instance runs and took this launch: end this process with status 0
  };
  // Called in the running instance once per later launch, on the UI thread, between events of the loop.
  using OnLaunch = std::function<void(Launch)>;

  virtual ~SingleInstance() = default;

  // Claims the identifier for this process, or hands `self` to the instance that holds it. An error: another
  // instance holds it but did not take the launch (it did not answer in time, or refused the data), or it runs as
  // another user and was sent nothing.
  Result<Outcome> claim(const std::string& identifier, const Launch& self, OnLaunch on_launch) {
    return claim_impl(identifier, self, std::move(on_launch));
  }

 protected:
  virtual Result<Outcome> claim_impl(const std::string& identifier, const Launch& self, OnLaunch on_launch) = 0;
};

}  // namespace qel::fw
