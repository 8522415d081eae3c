#pragma once
// The bytes that the engine's answers may hold in memory while they are read, shared by every read in the program.
// A read holds what it has received and asks for more before each step; a read whose step does not fit waits for
// others to finish. Each read names the most it may come to (its claim), and a step is given only when the reads
// that hold bytes can still all finish one after the other within the budget: a read that waits never holds up
// the ones that could end, so the waiting always ends.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace qel::ai {

// The program's budget for answers being read.
inline constexpr std::size_t answer_budget_bytes = std::size_t{256} << 20;

class AnswerBudget {
  struct Holder {
    std::size_t held = 0;
    std::size_t claim = 0;
  };

 public:
  explicit AnswerBudget(std::size_t bytes) : capacity_(bytes) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // One answer being read; gives back what it holds when it goes.
  class Read {
   public:
    Read(AnswerBudget& budget, std::size_t claim);
    ~Read();
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;

    // Holds `bytes` in all (never less than now), waiting its turn. False when that is more than the read's claim,
    // which is at most the whole budget.
    bool hold(std::size_t bytes);
    // The most this read may come to, once it knows: never below what it holds, never above its first claim.
    void claim(std::size_t most);
    std::size_t held() const;
    std::size_t claimed() const;

   private:
    AnswerBudget& budget_;
    std::list<Holder>::iterator self_;
  };

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  // The most ever held at once.
  std::size_t peak() const;
  // How many reads have had to wait for a step.
  std::uint64_t waits() const;

 private:
  // Whether `who` may hold `more` bytes beyond what it holds: the reads can then still finish in some order.
  bool safe(const Holder& who, std::size_t more) const;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Holder> holders_;
  std::size_t held_ = 0, peak_ = 0;
  std::uint64_t waits_ = 0;
  // A read that holds nothing yet comes in strictly in order, and only while no read that holds bytes waits for
  // more: new reads never starve one under way.
  std::uint64_t next_ticket_ = 0, serving_ = 0;
  std::size_t growing_ = 0;
};

}  // namespace qel::ai
