// Where a web process keeps waiting uploads once their copies in memory would pass their bound.
#include "framework/gtk/extension/spill.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.hpp"

using qel::fw::gtk::Spill;

namespace {

std::vector<unsigned char> bytes(std::size_t n, unsigned seed) {
  std::vector<unsigned char> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 131 + seed * 7) >> 3);
  return b;
}

bool holds(const Spill& spill, std::uint64_t at, const std::vector<unsigned char>& want) {
  const void* got = spill.map(at, want.size());
  const bool same = got && std::memcmp(got, want.data(), want.size()) == 0;
  Spill::unmap(got, want.size());
  return same;
}

std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// Bodies of odd sizes side by side, each read back whole while others come and go; the folder never shows a
// file, and the disk gets its room back once nothing waits.
TEST(Spill, KeepsEachBodyWholeInAnUnlinkedFile) {
  qel::test::TempDir dir;
  Spill spill(dir.path().string());
  const std::vector<std::size_t> sizes = {1, 4095, 4096, 4097, 3 << 20, 123457};
  std::vector<std::vector<unsigned char>> kept;
  std::vector<std::uint64_t> at(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    kept.push_back(bytes(sizes[i], static_cast<unsigned>(i)));
    std::string why;
    ASSERT_TRUE(spill.keep(kept[i].data(), kept[i].size(), at[i], why)) << why;
  }
  EXPECT_EQ(entries(dir.path()), 0u);
  EXPECT_GE(spill.disk_bytes(), std::uint64_t{3} << 20);
  spill.forget(at[4], sizes[4]);  // the large one leaves first: its room goes back, the others stay whole
  EXPECT_LT(spill.disk_bytes(), std::uint64_t{3} << 20);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i == 4) continue;
    EXPECT_TRUE(holds(spill, at[i], kept[i])) << "body " << i;
  }
  for (std::size_t i = 0; i < sizes.size(); ++i)
    if (i != 4) spill.forget(at[i], sizes[i]);
  EXPECT_EQ(spill.slots(), 0u);
  EXPECT_EQ(spill.disk_bytes(), 0u);
  // It starts over, and a new body is whole again.
  std::uint64_t again = 99;
  std::string why;
  ASSERT_TRUE(spill.keep(kept[5].data(), kept[5].size(), again, why)) << why;
  EXPECT_EQ(again, 0u);
  EXPECT_TRUE(holds(spill, again, kept[5]));
}

// A body the disk cannot take (here the file-size limit stands in for a full disk) is refused with the system's
// reason and leaves nothing behind; the bodies before it stay whole and a smaller one still fits.
TEST(Spill, ABodyThatCannotBeKeptSaysWhyAndLeavesNothing) {
  qel::test::TempDir dir;
  Spill spill(dir.path().string());
  const auto first = bytes(100000, 1), large = bytes(4 << 20, 2), small = bytes(5000, 3);
  std::uint64_t at_first = 0, at_large = 0, at_small = 0;
  std::string why;
  ASSERT_TRUE(spill.keep(first.data(), first.size(), at_first, why)) << why;

  struct rlimit was {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit low = was;
  low.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  const bool large_kept = spill.keep(large.data(), large.size(), at_large, why);
  const std::uint64_t disk_after = spill.disk_bytes();
  const bool small_kept = spill.keep(small.data(), small.size(), at_small, why);
  setrlimit(RLIMIT_FSIZE, &was);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(large_kept);
  EXPECT_EQ(why, qel::fw::gtk::system_text(EFBIG));
  EXPECT_EQ(why, "File too large (os error 27)");
  EXPECT_LT(disk_after, std::uint64_t{1} << 20);
  EXPECT_TRUE(small_kept);
  EXPECT_EQ(spill.slots(), 2u);
  EXPECT_TRUE(holds(spill, at_first, first));
  EXPECT_TRUE(holds(spill, at_small, small));
}

// Without a folder of its own, or in one of another user's, nothing is kept and the reason is given.
TEST(Spill, NoUsableFolderIsAReason) {
  qel::test::TempDir dir;
  const auto body = bytes(10, 0);
  std::uint64_t at = 0;
  struct Case {
    std::string folder, reason;
  };
  const std::vector<Case> cases = {
      {"", "no folder to keep it in"},
      {(dir.path() / "missing").string(),
       (dir.path() / "missing").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Spill spill(c.folder);
    std::string why;
    EXPECT_FALSE(spill.keep(body.data(), body.size(), at, why)) << c.folder;
    EXPECT_EQ(why, c.reason);
  }
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  Spill linked((dir.path() / "link").string());
  std::string why;
  EXPECT_FALSE(linked.keep(body.data(), body.size(), at, why));
  EXPECT_EQ(why, (dir.path() / "link").string() + ": Not a directory (os error 20)");
}
