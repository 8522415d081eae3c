#include "support/failing_locks.hpp"

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> failing{0};
}  // namespace

namespace qel::test {
FailingLocks::FailingLocks(int err) { failing = err; }
FailingLocks::~FailingLocks() { failing = 0; }
}  // namespace qel::test

// Unlocking still works, as it does where locks are missing.
extern "C" int flock(int fd, int operation) {
  if (const int err = failing.load(); err != 0 && (operation & LOCK_UN) == 0) {
    errno = err;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}
