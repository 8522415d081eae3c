#include "framework/budget.hpp"

#include <utility>

namespace qel::fw {

void Budget::acquire(std::function<void()> granted) {
  std::unique_lock lock(mu_);
  waiters_.push_back(std::move(granted));
  grant(std::move(lock));
}

void Budget::release() {
  std::unique_lock lock(mu_);
  if (free_ < units_) ++free_;
  grant(std::move(lock));
}

void Budget::grant(std::unique_lock<std::mutex> lock) {
  if (granting_) return;  // the thread granting now takes this unit up
  granting_ = true;
  while (free_ > 0 && !waiters_.empty()) {
    std::function<void()> next = std::move(waiters_.front());
    waiters_.pop_front();
    --free_;
    lock.unlock();
    bool threw = false;
    try {
      next();
    } catch (...) {
      threw = true;  // it could not take the unit: the unit comes back and the next waiter goes on
    }
    lock.lock();
    if (threw && free_ < units_) ++free_;
  }
  granting_ = false;
}

std::size_t Budget::free_units() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::size_t Budget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace qel::fw
