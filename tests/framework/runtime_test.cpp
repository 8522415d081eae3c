/*
 * Tests the coroutine Runtime: spawn runs a Task<void>, and co_await on rt.blocking(job) runs the
 * job away from the worker, then resumes the task with the job's result or exception. The test
 * thread waits on promises or a latch that the tasks fill, because the tasks run on runtime
 * threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

#include "framework/runtime.hpp"

using namespace qel;
using namespace std::chrono_literals;

// With one worker thread, a task parked on a blocking job must leave the worker free for other tasks: the blocking
// job here waits for a second task to run.
TEST(Runtime, WaitingForBlockingJobFreesTheWorker) {
  // The first task's job can only finish after the second task runs, which needs the single worker
  // while the first is still parked.
  fw::Runtime rt(1, 2);
  std::promise<void> second_ran;
  auto second_future = second_ran.get_future().share();
  std::promise<int> result;

  // State is passed as coroutine parameters, not lambda captures: the frame keeps parameters,
  // while captures die with the temporary lambda.
  rt.spawn([](fw::Runtime& rt, std::shared_future<void> f, std::promise<int>& out) -> fw::Task<void> {
    auto job = [f] {
      // Bounded: a runtime that holds the worker would time out here instead of hanging the test.
      return f.wait_for(10s) == std::future_status::ready ? 42 : -1;
    };
    int v = co_await rt.blocking(std::move(job));
    out.set_value(v);
  }(rt, second_future, result));
  rt.spawn([](std::promise<void>& p) -> fw::Task<void> {
    p.set_value();
    co_return;
  }(second_ran));

  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

TEST(Runtime, BlockingRunsOffTheWorkerAndResumesOnIt) {
  fw::Runtime rt(2, 2);
  std::promise<std::pair<std::thread::id, std::thread::id>> ids;
  std::promise<std::thread::id> resumed;
  rt.spawn([](fw::Runtime& rt, auto& ids, auto& resumed) -> fw::Task<void> {
    auto before = std::this_thread::get_id();
    auto inside = co_await rt.blocking([] { return std::this_thread::get_id(); });
    ids.set_value({before, inside});
    resumed.set_value(std::this_thread::get_id());
  }(rt, ids, resumed));
  // inside differs from before because the job ran on another thread. Resumed differs from inside
  // because the task came back off the blocking thread.
  auto [before, inside] = ids.get_future().get();
  EXPECT_NE(before, inside);
  EXPECT_NE(resumed.get_future().get(), inside);
}

TEST(Runtime, VoidBlockingJobsAndManyTasks) {
  fw::Runtime rt(2, 4);
  std::atomic<int> done{0};
  // The latch lets the test wait until all 50 tasks have resumed after their jobs, not just until
  // the jobs ran.
  std::latch all(50);
  for (int i = 0; i < 50; ++i)
    rt.spawn([](fw::Runtime& rt, std::atomic<int>& done, std::latch& all) -> fw::Task<void> {
      auto job = [&done] { ++done; };
      co_await rt.blocking(std::move(job));
      all.count_down();
    }(rt, done, all));
  all.wait();
  EXPECT_EQ(done.load(), 50);
}

TEST(Runtime, ExceptionsOfBlockingJobsReachTheTask) {
  fw::Runtime rt(1, 1);
  std::promise<std::string> caught;
  rt.spawn([](fw::Runtime& rt, std::promise<std::string>& out) -> fw::Task<void> {
    try {
      // The job's exception is rethrown at the co_await inside the task, so the try block catches
      // it, and "no exception" is never set.
      auto job = []() -> int { throw std::runtime_error("disk gone"); };
      co_await rt.blocking(std::move(job));
      out.set_value("no exception");
    } catch (const std::exception& e) {
      out.set_value(e.what());
    }
  }(rt, caught));
  EXPECT_EQ(caught.get_future().get(), "disk gone");
}
