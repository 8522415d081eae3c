#include "framework/open_files.hpp"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

namespace qel::fw {

namespace {

// Written once, before `raised` says it may be read: a child forked on any thread reads it without a lock.
rlimit given{};
std::atomic<bool> raised{false};

}  // namespace

Result<unsigned long> raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
  if (limit.rlim_cur != limit.rlim_max) {
    const rlimit before = limit;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(os_error_text(errno));
    if (!raised.load(std::memory_order_acquire)) {
      given = before;
      raised.store(true, std::memory_order_release);
    }
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

void restore_open_files_limit() {
  if (raised.load(std::memory_order_acquire)) (void)setrlimit(RLIMIT_NOFILE, &given);
}

}  // namespace qel::fw
