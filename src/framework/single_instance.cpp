#include "framework/single_instance.hpp"

namespace qel::fw {

bool launch_in_bounds(const Launch& launch) {
  if (launch.args.size() > launch_max_args) return false;
  if (launch.activation.size() > launch_max_activation) return false;
  for (char c : launch.activation)
    if (c < 0x21 || c > 0x7e) return false;
  std::size_t total = launch.working_dir.size() + launch.activation.size();
  for (const auto& a : launch.args) {
    total += a.size();
    if (total > launch_max_bytes) return false;
  }
  return total <= launch_max_bytes;
}

}  // namespace qel::fw
