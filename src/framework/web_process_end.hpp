#pragma once
// What a window does when its web process ends without the program asking for it: it loads its start page
// again, as on its first load, unless the process keeps ending.
#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qel::fw {

enum class WebProcessEnd {
  crashed,                // also the kernel's out-of-memory killer
  exceeded_memory_limit,  // the web engine's own memory limit
  ended_by_program,       // the program asked for it: nothing to mend
};

// The unexpected ends of one window's web process. Loading the page again stops once `max_ends` of them fall
// within `span`: a page that brings its process down at once would otherwise take the machine with it in a loop.
class ReloadLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_ends = 3;
  static constexpr Clock::duration span = std::chrono::seconds(60);

  // Notes an end at `now` (times given in order); true while the page may be loaded again.
  bool note_end(Clock::time_point now);

 private:
  std::array<Clock::time_point, max_ends> ends_{};  // the latest ends, oldest first
  std::size_t count_ = 0;
};

struct EndAnswer {
  bool reload = false;
  std::string line;  // for stderr, without its newline
};

// The window's answer to an end of its web process at `now`, and the one line that says why.
EndAnswer answer_web_process_end(ReloadLimit& limit, WebProcessEnd why, ReloadLimit::Clock::time_point now,
                                 std::string_view window_label);

}  // namespace qel::fw
