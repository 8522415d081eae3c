#include "framework/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace qel::fw {

Result<unsigned long> raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

}  // namespace qel::fw
