#pragma once
// A fixed number of units (descriptors, bodies) shared by whatever asks for them, granted strictly in the order
// asked: a request that finds none free waits its turn, never the asking thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qel::fw {

class Budget {
 public:
  explicit Budget(std::size_t units) : free_(units), units_(units) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Calls granted once a unit is the caller's: at once, on this thread, when one is free and nobody waits before
  // it; otherwise on the thread whose release() makes the unit free. granted owns the unit until it calls
  // release(), also when it fails; a granted that throws gives it back by throwing, and the exception ends there.
  void acquire(std::function<void()> granted);
  // Gives a unit back; the next waiter, if any, runs now on this thread.
  void release();

  std::size_t units() const { return units_; }
  std::size_t free_units() const;
  std::size_t waiting() const;

 private:
  // Grants free units to waiters, one thread at a time: a grant that releases at once is taken up by the loop
  // instead of by a nested call, so a long queue never deepens the stack.
  void grant(std::unique_lock<std::mutex> lock);

  mutable std::mutex mu_;
  std::deque<std::function<void()>> waiters_;
  std::size_t free_;
  const std::size_t units_;
  bool granting_ = false;
};

}  // namespace qel::fw
