#pragma once
// The asynchronous runtime: command and update tasks run as coroutines on a few worker threads; anything that
// blocks (dialogs, file copies, the IFC split, engine start, chat relay) goes to a separate blocking pool, and the
// task waiting for it gives its worker thread back while it waits. The bridge's own short work (a body's bytes
// moved) has a pool of its own, so that it never queues behind those long waits.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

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
  // With g++ 12, a temporary with a destructor inside a co_await expression may be destroyed twice: name the job
  // first (`auto job = [...]{...}; co_await rt.blocking(std::move(job));`) unless it captures only trivial values.
  template <class F>
  auto blocking(F f) -> Task<std::invoke_result_t<F&>> {
    return run_on(pool_, std::move(f));
  }

  // As blocking(), for work that ends in a few milliseconds whatever the page or a peer does (a body's bytes moved
  // between memory, files and memfds): it runs on brief_threads threads of its own, never behind the long waits.
  template <class F>
  auto brief(F f) -> Task<std::invoke_result_t<F&>> {
    return run_on(brief_, std::move(f));
  }
  static constexpr unsigned brief_threads = 8;

  // Runs job on a thread of its own after every job given before it has ended, one at a time: work whose order
  // matters (the pieces of one upload) and that must not run on the caller's thread. Always the same thread, so
  // that the large buffers it allocates one after the other reuse the same memory.
  template <class F>
  void in_order(F job) {
    asio::post(ordered_, std::move(job));
  }

  // Ends the workers and the pool; pending work is dropped. Called by the destructor.
  void stop();

 private:
  template <class F>
  auto run_on(asio::thread_pool& pool, F f) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await on_pool<void(std::exception_ptr)>(pool, std::move(f));
    } else {
      std::optional<R> r = co_await on_pool<void(std::exception_ptr, std::optional<R>)>(pool, std::move(f));
      co_return std::move(*r);
    }
  }

  // The job runs in a plain function object on the pool, and its result is posted back to the task's executor.
  template <class Signature, class F>
  auto on_pool(asio::thread_pool& pool, F f) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [&pool](auto handler, F fn) {
          asio::post(pool, [handler = std::move(handler), fn = std::move(fn)]() mutable {
            auto resume_on = asio::get_associated_executor(handler);
            using R = std::invoke_result_t<F&>;
            if constexpr (std::is_void_v<R>) {
              std::exception_ptr e;
              try {
                fn();
              } catch (...) {
                e = std::current_exception();
              }
              asio::post(resume_on, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
            } else {
              std::exception_ptr e;
              std::optional<R> r;
              try {
                r.emplace(fn());
              } catch (...) {
                e = std::current_exception();
              }
              asio::post(resume_on, [handler = std::move(handler), e, r = std::move(r)]() mutable {
                std::move(handler)(e, std::move(r));
              });
            }
          });
        },
        asio::use_awaitable, std::move(f));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  asio::thread_pool pool_;
  asio::thread_pool brief_{brief_threads};
  asio::thread_pool ordered_{1};
  bool stopped_ = false;
};

}  // namespace qel::fw
