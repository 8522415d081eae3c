#pragma once
// The asynchronous runtime: command and update tasks run as coroutines on a few worker threads; anything that
// blocks (dialogs, file copies, the IFC split, engine start, chat relay) goes to a separate blocking pool, and the
// task waiting for it gives its worker thread back while it waits.
#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::fw {

template <class T>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task detached: nothing waits for it and nothing cancels it.
  void spawn(Task<void> task);

  // Runs f on the blocking pool; the awaiting task resumes on a worker thread with f's result.
  template <class F>
  auto blocking(F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool_.get_executor(), [fn = std::move(f)]() mutable -> Task<R> { co_return fn(); }, asio::use_awaitable);
  }

  // Fire-and-forget work on the blocking pool.
  void post_blocking(std::function<void()> job) { asio::post(pool_, std::move(job)); }

  // Waits without holding a worker thread.
  Task<void> sleep(std::chrono::milliseconds d);

  asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Ends the workers and the pool; pending work is dropped. Called by the destructor.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool pool_;
  bool stopped_ = false;
};

}  // namespace qel::fw
