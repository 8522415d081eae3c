#include "framework/open_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qel::fw {
namespace {

// In a child, so that the test's own limit stays: a lowered soft limit comes back up to the hard one.
TEST(OpenFiles, SoftLimitRaisedToHard) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit low = before;
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(10);
    auto raised = raise_open_files_limit();
    if (!raised) _exit(11);
    rlimit after{};
    if (getrlimit(RLIMIT_NOFILE, &after) != 0) _exit(12);
    if (after.rlim_cur != before.rlim_max || after.rlim_max != before.rlim_max) _exit(13);
    if (*raised != after.rlim_cur) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 lower, 11 raise, 12 read back, 13 not the hard limit, 14 answer";
}

}  // namespace
}  // namespace qel::fw
