#include "ai/answer_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace qel;

// Reads that each grow step by step towards a claim of up to the whole budget: whatever their number, the budget
// is never passed and every read comes to its end. Were steps given whenever they fit, reads that each hold a part
// would all wait for more and none would end.
TEST(AnswerBudget, GrowingReadsStayWithinTheBudgetAndAllEnd) {
  constexpr std::size_t capacity = std::size_t{1} << 20, step = std::size_t{16} << 10;
  ai::AnswerBudget budget(capacity);
  std::atomic<std::size_t> over{0};
  std::atomic<int> ended{0};
  constexpr int reads = 24;
  std::vector<std::thread> threads;
  for (int r = 0; r < reads; ++r)
    threads.emplace_back([&, r] {
      std::mt19937 random(static_cast<unsigned>(r));
      const std::size_t claim = std::uniform_int_distribution<std::size_t>(step, capacity)(random);
      const std::size_t size = std::uniform_int_distribution<std::size_t>(1, claim)(random);
      const bool told = r % 3 == 0;  // some learn their size on the way, as from a Content-Length
      ai::AnswerBudget::Read read(budget, told ? capacity : claim);
      for (std::size_t held = 0; held < size;) {
        held = std::min(size, held + step);
        if (!read.hold(held)) return;
        if (told && held == std::min(size, step)) read.claim(size);
        if (budget.held() > capacity) ++over;
        std::this_thread::yield();
      }
      ++ended;
    });
  auto all = std::async(std::launch::async, [&] {
    for (auto& t : threads) t.join();
  });
  if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reads wait for each other for ever: " << ended << " of " << reads << " ended";
    std::_Exit(1);
  }
  EXPECT_EQ(ended, reads);
  EXPECT_EQ(over, 0u);
  EXPECT_LE(budget.peak(), capacity);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(AnswerBudget, ClaimsBeyondTheBudget) {
  ai::AnswerBudget budget(1000);
  ai::AnswerBudget::Read read(budget, 5000);
  EXPECT_EQ(read.claimed(), 1000u);  // at most the whole budget
  EXPECT_TRUE(read.hold(1000));
  EXPECT_FALSE(read.hold(1001));
  read.claim(10);  // never below what it holds
  EXPECT_EQ(read.claimed(), 1000u);
}

// A read that holds bytes and waits for more does not let new reads in before it: they come after it.
TEST(AnswerBudget, NewReadsWaitBehindAGrowingOne) {
  using Read = ai::AnswerBudget::Read;
  ai::AnswerBudget budget(100);
  auto first = std::make_unique<Read>(budget, 60);
  ASSERT_TRUE(first->hold(60));
  auto growing = std::make_unique<Read>(budget, 100);
  ASSERT_TRUE(growing->hold(10));
  std::atomic<bool> grown{false}, newcomer_in{false};
  std::thread grow([&] {
    EXPECT_TRUE(growing->hold(100));
    grown = true;
  });
  while (budget.waits() < 1) std::this_thread::yield();
  std::thread newcomer([&] {
    Read late(budget, 10);
    EXPECT_TRUE(late.hold(10));
    newcomer_in = true;
  });
  // It waits, or (wrongly) comes in: either shows within a while.
  for (int i = 0; i < 200 && budget.waits() < 2 && !newcomer_in; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(newcomer_in.load()) << "came in before the read under way";
  first.reset();
  grow.join();
  EXPECT_TRUE(grown.load());
  EXPECT_FALSE(newcomer_in.load());  // no room until the growing read is done
  growing.reset();
  newcomer.join();
  EXPECT_TRUE(newcomer_in.load());
  EXPECT_EQ(budget.held(), 0u);
}
