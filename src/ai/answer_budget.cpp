#include "ai/answer_budget.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::ai {

AnswerBudget::Read::Read(AnswerBudget& budget, std::size_t claim) : budget_(budget) {
  std::lock_guard lock(budget_.mu_);
  self_ = budget_.holders_.insert(budget_.holders_.end(), Holder{0, std::min(claim, budget_.capacity_)});
}

AnswerBudget::Read::~Read() {
  {
    std::lock_guard lock(budget_.mu_);
    budget_.held_ -= self_->held;
    budget_.holders_.erase(self_);
  }
  budget_.changed_.notify_all();
}

bool AnswerBudget::Read::hold(std::size_t bytes) {
  std::unique_lock lock(budget_.mu_);
  Holder& me = *self_;
  if (bytes > me.claim) return false;
  if (bytes <= me.held) return true;
  const std::size_t more = bytes - me.held;
  const bool first = me.held == 0;
  const std::uint64_t ticket = first ? budget_.next_ticket_++ : 0;
  auto may = [&] {
    if (first && (ticket != budget_.serving_ || budget_.growing_ > 0)) return false;
    return budget_.safe(me, more);
  };
  if (!may()) {
    ++budget_.waits_;
    if (!first) ++budget_.growing_;
    budget_.changed_.wait(lock, may);
    if (!first) --budget_.growing_;
  }
  if (first) ++budget_.serving_;
  me.held = bytes;
  budget_.held_ += more;
  budget_.peak_ = std::max(budget_.peak_, budget_.held_);
  lock.unlock();
  // The next read in line may come in now, or one that waits to grow may go on once this one came in.
  budget_.changed_.notify_all();
  return true;
}

void AnswerBudget::Read::claim(std::size_t most) {
  {
    std::lock_guard lock(budget_.mu_);
    self_->claim = std::clamp(most, self_->held, self_->claim);
  }
  budget_.changed_.notify_all();  // a smaller claim may let another read go on
}

std::size_t AnswerBudget::Read::held() const {
  std::lock_guard lock(budget_.mu_);
  return self_->held;
}

std::size_t AnswerBudget::Read::claimed() const {
  std::lock_guard lock(budget_.mu_);
  return self_->claim;
}

std::size_t AnswerBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t AnswerBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::uint64_t AnswerBudget::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

bool AnswerBudget::safe(const Holder& who, std::size_t more) const {
  if (held_ + more > capacity_) return false;
  std::size_t free = capacity_ - held_ - more;
  // (what it still may need, what it holds) of every read that holds bytes, this one with the step. Finishing
  // frees what a read holds, so the reads can all finish when, taken by what they still need, each fits in turn.
  std::vector<std::pair<std::size_t, std::size_t>> reads;
  reads.reserve(holders_.size());
  for (const Holder& h : holders_) {
    const std::size_t held = &h == &who ? h.held + more : h.held;
    if (held > 0) reads.emplace_back(h.claim - held, held);
  }
  std::sort(reads.begin(), reads.end());
  for (const auto& [need, held] : reads) {
    if (need > free) return false;
    free += held;
  }
  return true;
}

}  // namespace qel::ai
