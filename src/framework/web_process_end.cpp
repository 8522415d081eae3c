/*
 * Decides what a window does when its web process ends, and builds the one line that reports it.
 * `ReloadLimit` remembers up to `max_ends` recent unexpected ends, oldest first, in a fixed array.
 * `answer_web_process_end` sends crashes and memory-limit ends through `note_end`, so repeated
 * ends inside `span` stop the reloading.
 */
#include "framework/web_process_end.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qel::fw {

// Example with 3 ends per 60 s: ends at 0 s and 10 s answer true, and the end at 20 s leaves
// count_ at 3 and answers false. A later end at 85 s drops all three, since each is 60 s or more
// old, and answers true again.
bool ReloadLimit::note_end(Clock::time_point now) {
  // Ends a span or more ago no longer count.
  std::size_t old = 0;
  while (old < count_ && now - ends_[old] >= span) ++old;
  std::move(ends_.begin() + static_cast<std::ptrdiff_t>(old), ends_.begin() + static_cast<std::ptrdiff_t>(count_),
            ends_.begin());
  count_ -= old;
  // Only reached when no end aged out: the oldest is shifted away so the newest always fits.
  if (count_ == max_ends) {
    std::move(ends_.begin() + 1, ends_.end(), ends_.begin());
    --count_;
  }
  ends_[count_++] = now;
  return count_ < max_ends;
}

EndAnswer answer_web_process_end(ReloadLimit& limit, WebProcessEnd why, ReloadLimit::Clock::time_point now,
                                 std::string_view window_label) {
  const char* reason = "crashed";
  switch (why) {
    case WebProcessEnd::crashed:
      break;
    case WebProcessEnd::exceeded_memory_limit:
      reason = "exceeded its memory limit";
      break;
    // Returns before note_end, so ends the program asked for never count toward the limit.
    case WebProcessEnd::ended_by_program:
      return {false, fmt::format("the web process of window {} was ended by the program", window_label)};
  }
  if (limit.note_end(now))
    return {true, fmt::format("the web process of window {} {}: loading its start page again", window_label, reason)};
  return {false, fmt::format("the web process of window {} {}, {} ends within {} s: not loading its page again",
                             window_label, reason, ReloadLimit::max_ends,
                             std::chrono::duration_cast<std::chrono::seconds>(ReloadLimit::span).count())};
}

}  // namespace qel::fw
