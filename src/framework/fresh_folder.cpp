#include "framework/fresh_folder.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qel::fw {

std::string fresh_name(std::string_view prefix) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  std::string name(prefix);
  for (auto b : bytes) name += alphabet[b % (sizeof alphabet - 1)];
  return name;
}

Result<std::string> make_fresh_folder(int at, std::string_view prefix, mode_t mode) {
  for (int taken = 0;; ++taken) {
    std::string name = fresh_name(prefix);
    if (::mkdirat(at, name.c_str(), mode) == 0) return name;
    if (errno != EEXIST || taken == 100) return fail(os_error_text(errno));
  }
}

}  // namespace qel::fw
