/*
 * Checks a Launch against the bounds of one message and of one whole handed-over launch. The
 * whole-launch check reuses the message check on everything but the arguments, then counts each
 * argument with its overhead.
 */
#include "framework/single_instance.hpp"

namespace qel::fw {

bool launch_in_bounds(const Launch& launch) {
  if (launch.args.size() > launch_max_args) return false;
  if (launch.activation.size() > launch_max_activation) return false;
  // Where char is signed, bytes above 0x7F come out below 0x21, so they fail here as well; a space
  // is refused too.
  for (char c : launch.activation)
    if (c < 0x21 || c > 0x7e) return false;
  std::size_t total = launch.working_dir.size() + launch.activation.size();
  for (const auto& a : launch.args) {
    total += a.size();
    if (total > launch_max_bytes) return false;
  }
  return total <= launch_max_bytes;
}

std::size_t launch_held_bytes(const std::vector<std::string>& args) {
  std::size_t total = 0;
  for (const auto& a : args) total += a.size() + launch_arg_overhead;
  return total;
}

bool launch_total_in_bounds(const Launch& launch) {
  Launch rest{{}, launch.working_dir, launch.activation};
  if (!launch_in_bounds(rest)) return false;
  for (const auto& a : launch.args)
    if (a.size() > launch_max_bytes) return false;
  return launch_held_bytes(launch.args) <= launch_total_max_bytes;
}

}  // namespace qel::fw
