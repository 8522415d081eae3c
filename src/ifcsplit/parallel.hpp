#pragma once
// Runs the parts of one job on the machine's cores, inside the calling (blocking) job: the threads live only for
// the call.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qel::ifcsplit {

// The cores this process may run on (taskset and cgroup masks included).
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls fn(i) for every i below count, on up to `threads` threads (the caller's among them), each i once; the
// order of the calls is not fixed. fn(i, w) is told the number w of the thread too (below `threads`), to use
// buffers of its own. An exception of a call is rethrown here after all threads have stopped.
template <class Fn>
void parallel_for(std::size_t count, unsigned threads, Fn&& fn) {
  if (count == 0) return;
  const auto n = static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), count));
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mu;
  auto run = [&](unsigned w) {
    try {
      for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        if constexpr (std::is_invocable_v<Fn&, std::size_t, unsigned>) {
          fn(i, w);
        } else {
          fn(i);
        }
      }
    } catch (...) {
      std::lock_guard lock(error_mu);
      if (!error) error = std::current_exception();
      next.store(count, std::memory_order_relaxed);  // the others stop at their next part
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(n - 1);
  try {
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(run, t);
  } catch (...) {
    // No more threads to be had: the ones started and this one do the work.
  }
  run(0);
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

// Sets `array` to n copies of value; large arrays are written by all cores, so that their fresh pages are taken
// in parallel rather than one after another.
template <class Array, class T>
void fill_parallel(Array& array, std::size_t n, T value) {
  constexpr std::size_t kPart = 1u << 20;
  if (n < 2 * kPart) {
    array.assign(n, value);
    return;
  }
  array.clear();
  array.resize(n, T{});  // zero values are not written: fresh pages stay untouched here
  parallel_for((n + kPart - 1) / kPart, usable_cores(), [&](std::size_t part) {
    std::fill(array.begin() + part * kPart, array.begin() + std::min(n, (part + 1) * kPart), value);
  });
}

}  // namespace qel::ifcsplit
