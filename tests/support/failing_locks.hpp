#pragma once
// Locks that fail as on a file system without them: while a FailingLocks lives, every flock of the test program
// that would take a lock answers -1 with the given errno (ENOLCK: NFS without its lock manager). Link
// failing_locks.cpp into the test program itself: its flock stands in for the C library's.
namespace qel::test {

class FailingLocks {
 public:
  explicit FailingLocks(int err);
  ~FailingLocks();
  FailingLocks(const FailingLocks&) = delete;
  FailingLocks& operator=(const FailingLocks&) = delete;
};

}  // namespace qel::test
