#include "framework/web_process_end.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qel::fw {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadLimit::Clock;

// Ends at these offsets (ms) from a start: which of them may load the page again.
TEST(ReloadLimit, ThreeEndsWithinAMinuteStopReloading) {
  struct Case {
    const char* what;
    std::vector<long> ends_ms;
    std::vector<bool> reload;
  };
  const Case cases[] = {
      {"one end", {0}, {true}},
      {"two quick ends", {0, 10}, {true, true}},
      {"the third within a minute stops", {0, 10, 59'999}, {true, true, false}},
      {"the third a minute after the first reloads", {0, 10, 60'000}, {true, true, true}},
      {"ends a minute apart never stop", {0, 60'000, 120'000, 180'000, 240'000}, {true, true, true, true, true}},
      // The window slides: the first end ages out, the second and third still count with the fourth.
      {"a sliding window", {0, 30'000, 60'000, 70'000}, {true, true, true, false}},
      {"stopped stays stopped while ends keep coming", {0, 1, 2, 3, 4}, {true, true, false, false, false}},
      // Once a minute has passed since the ends that stopped it, one end alone reloads again.
      {"a quiet minute after the stop", {0, 1, 2, 60'002}, {true, true, false, true}},
  };
  for (const auto& c : cases) {
    ReloadLimit limit;
    const Clock::time_point start{};
    std::vector<bool> got;
    for (long ms : c.ends_ms) got.push_back(limit.note_end(start + std::chrono::milliseconds(ms)));
    EXPECT_EQ(got, c.reload) << c.what;
  }
}

TEST(ReloadLimit, LineSaysWhyAndWhatFollows) {
  ReloadLimit limit;
  const Clock::time_point t{};
  EndAnswer crashed = answer_web_process_end(limit, WebProcessEnd::crashed, t, "main");
  EXPECT_TRUE(crashed.reload);
  EXPECT_EQ(crashed.line, "the web process of window main crashed: loading its start page again");

  // Our own doing: neither reloaded nor counted.
  EndAnswer ours = answer_web_process_end(limit, WebProcessEnd::ended_by_program, t + 1s, "main");
  EXPECT_FALSE(ours.reload);
  EXPECT_EQ(ours.line, "the web process of window main was ended by the program");

  EndAnswer memory = answer_web_process_end(limit, WebProcessEnd::exceeded_memory_limit, t + 2s, "main");
  EXPECT_TRUE(memory.reload);
  EXPECT_EQ(memory.line, "the web process of window main exceeded its memory limit: loading its start page again");

  EndAnswer third = answer_web_process_end(limit, WebProcessEnd::crashed, t + 3s, "main");
  EXPECT_FALSE(third.reload);
  EXPECT_EQ(third.line, "the web process of window main crashed, 3 ends within 60 s: not loading its page again");
}

}  // namespace
}  // namespace qel::fw
