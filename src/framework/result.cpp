/*
 * Formats operating-system error codes as text, adding a hint for the file systems that cannot
 * lock.
 */
#include "framework/result.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace qel {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, err);
}

std::string os_error_text(const std::error_code& ec) {
  // Codes from these two categories are errno values, so they take the strerror_r text. Other
  // categories use their own message with the raw value.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string lock_error_text(int err) {
  if (err != ENOLCK) return os_error_text(err);
  return fmt::format(
      "this folder's file system cannot lock files: {}; on NFS its lock manager must run (rpc.statd and lockd, "
      "from nfs-common), or use a folder on a local disk",
      os_error_text(err));
}

}  // namespace qel
