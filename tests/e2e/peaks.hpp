#pragma once
// The most descriptors and resident memory that the runner and its web processes held at any moment of the run,
// sampled every millisecond on a thread of its own, for pages that check the bridge's budgets.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qel::e2e {

// The web processes below this process, at any depth (WebKit names no pid for them).
std::vector<int> web_processes();

class ProcessPeaks {
 public:
  ProcessPeaks() = default;
  ~ProcessPeaks();
  ProcessPeaks(const ProcessPeaks&) = delete;
  ProcessPeaks& operator=(const ProcessPeaks&) = delete;

  void start();
  // {"program_fds", "web_fds", "resident_kib" (both together), "limit"}: the peaks so far, the runner's limit of
  // open files.
  std::string json() const;

 private:
  void run();
  std::atomic<bool> stop_{false};
  std::atomic<long> program_fds_{0}, web_fds_{0}, resident_kib_{0};
  std::thread thread_;
};

}  // namespace qel::e2e
