/*
 * Starts the coroutine worker threads on one io_context, stops every pool in turn and reports
 * tasks that fail.
 */
#include "framework/runtime.hpp"

#include <cstdio>

namespace qel::fw {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), pool_(blocking_threads ? blocking_threads : 1) {
  // hardware_concurrency may report 0, so there are always at least two workers.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  // The flag makes a second call, such as the destructor's after an explicit stop, do nothing.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  pool_.stop();
  pool_.join();
  brief_.stop();
  brief_.join();
  ordered_.stop();
  ordered_.join();
}

void Runtime::spawn(Task<void> task) {
  // An exception leaving a detached task is printed to stderr and goes no further.
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });
}

}  // namespace qel::fw
