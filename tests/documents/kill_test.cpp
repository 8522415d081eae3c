// An upload whose process is killed part-way must leave the target exactly as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "documents/pieces.hpp"
#include "scratch.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;

// Writes pieces of the upload forever (starting over after each last piece), announcing each written piece on
// `ready`, until killed. With a `go` pipe it waits for one byte before each piece, so that the parent decides how
// far it gets. After fork only plain system calls run (write_piece is open, pwrite, fsync, rename).
[[noreturn]] void uploader(const fs::path& target, int ready, int go) {
  static std::uint8_t piece[1 << 20];
  for (std::size_t i = 0; i < sizeof piece; ++i) piece[i] = static_cast<std::uint8_t>('n' + i % 7);
  std::uint64_t at = 0;
  for (int n = 0;; ++n) {
    char g;
    if (go >= 0 && ::read(go, &g, 1) != 1) _exit(4);
    const bool last = n % 8 == 7;
    auto r = write_piece(target, at, last, piece);
    if (!r) _exit(2);
    at = last ? 0 : *r;
    char c = 'p';
    if (::write(ready, &c, 1) != 1) _exit(3);
  }
}

TEST(KilledUpload, TargetIsExactlyAsBefore) {
  scratch::Dir tmp;
  const fs::path target = tmp.path() / "plan.pdf";
  std::string before(300000, '\0');
  for (std::size_t i = 0; i < before.size(); ++i) before[i] = static_cast<char>('a' + i % 23);

  // Kill after a varying number of pieces, while the next one is being written. The child is let through seven
  // pieces at most, none of them the last, so the target must stay as it was.
  for (int round = 0; round < 6; ++round) {
    scratch::put(target, before);
    int fds[2], go[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      ::close(go[1]);
      uploader(target, fds[1], go[0]);
    }
    ::close(fds[1]);
    ::close(go[0]);
    const int pieces = round;  // written completely before the kill
    char c = 'g';
    int seen = 0;
    for (; seen < pieces; ++seen) {
      ASSERT_EQ(::write(go[1], &c, 1), 1);
      ASSERT_EQ(::read(fds[0], &c, 1), 1);
    }
    ASSERT_EQ(::write(go[1], &c, 1), 1);  // one more piece, killed while it is in flight
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended by itself: " << status;

    EXPECT_EQ(scratch::get(target), before) << "round " << round;
    if (pieces > 0) {
      EXPECT_TRUE(fs::exists(piece_file_path(target)));
    }
  }
}

TEST(KilledUpload, DuringTheLastPieceTheTargetIsOldOrNewNeverMixed) {
  scratch::Dir tmp;
  const fs::path target = tmp.path() / "plan.pdf";
  const std::string before(200000, 'o');
  // The child completes uploads over and over; killing it at random points must always leave either the old
  // content or one complete new upload, never a part of one.
  for (int round = 0; round < 5; ++round) {
    scratch::put(target, before);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      uploader(target, fds[1], -1);
    }
    ::close(fds[1]);
    char c;
    int seen = 0;
    while (seen < 7 + round * 3 && ::read(fds[0], &c, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);

    const std::string now = scratch::get(target);
    if (now != before) {
      ASSERT_EQ(now.size(), 8u << 20) << "round " << round;
      for (std::size_t i = 0; i < now.size(); i += 4099)
        ASSERT_EQ(static_cast<std::uint8_t>(now[i]), static_cast<std::uint8_t>('n' + (i % (1u << 20)) % 7));
    }
  }
}

}  // namespace
}  // namespace qel::documents
