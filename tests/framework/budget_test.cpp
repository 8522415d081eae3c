#include "framework/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

using namespace qel;

// Units go to those who asked in the order they asked; one that finds none free waits without blocking its thread
// and is granted by the release that frees a unit.
TEST(Budget, GrantsInOrderAndLaterOnesWait) {
  fw::Budget b(2);
  std::vector<int> granted;
  for (int i = 0; i < 5; ++i) b.acquire([&granted, i] { granted.push_back(i); });
  EXPECT_EQ(granted, (std::vector<int>{0, 1}));
  EXPECT_EQ(b.free_units(), 0u);
  EXPECT_EQ(b.waiting(), 3u);
  b.release();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  // One asked now waits behind those before it, even when a unit comes free meanwhile.
  b.acquire([&granted] { granted.push_back(9); });
  b.release();
  b.release();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4}));
  b.release();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4, 9}));
  for (int i = 0; i < 10; ++i) b.release();  // more releases than units taken give nothing extra
  EXPECT_EQ(b.free_units(), 2u);
}

// A grant that gives its unit back at once (an answer that failed before anything was sent) lets the next one in
// without a nested call: a long queue does not deepen the stack.
TEST(Budget, ReleasesInsideGrantsAreTakenUpByTheLoop) {
  fw::Budget b(1);
  int held = 0;
  b.acquire([&held] { ++held; });
  constexpr int n = 200000;
  int ran = 0;
  for (int i = 0; i < n; ++i) b.acquire([&b, &ran] {
    ++ran;
    b.release();
  });
  EXPECT_EQ(ran, 0);
  b.release();
  EXPECT_EQ(ran, n);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(b.free_units(), 1u);
}

// A grant that throws could not take its unit: the unit comes back, the waiters after it go on, and the exception
// does not reach the thread that released.
TEST(Budget, AGrantThatThrowsGivesItsUnitBack) {
  fw::Budget b(1);
  b.acquire([] {});
  std::vector<int> granted;
  b.acquire([] { throw std::bad_alloc(); });
  b.acquire([&granted] { granted.push_back(1); });
  EXPECT_NO_THROW(b.release());
  EXPECT_EQ(granted, (std::vector<int>{1}));
  EXPECT_EQ(b.free_units(), 0u);
  b.release();
  EXPECT_EQ(b.free_units(), 1u);
  EXPECT_NO_THROW(b.acquire([] { throw std::bad_alloc(); }));
  EXPECT_EQ(b.free_units(), 1u);
}

// Many threads asking and giving back: never more units out than the budget, and every one granted.
TEST(Budget, NeverMoreOutThanTheBudget) {
  fw::Budget b(3);
  std::atomic<int> out{0}, most{0}, done{0};
  auto use = [&] {
    int now = ++out;
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    --out;
    ++done;
    b.release();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) b.acquire(use);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8 * 2000);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(b.free_units(), 3u);
  EXPECT_EQ(b.waiting(), 0u);
}
