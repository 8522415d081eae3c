/*
 * Tests the Opened registry of opened paths and the two made-name helpers. add_opened returns one
 * index for each given path: either the index of an entry that is equal under the path rules, or
 * the index of a newly appended entry. get_opened reads an entry by index and reports "no file" or
 * "busy" as errors. free_made_name only finds the first free " - QEL" name in a folder.
 * reserve_made_name also records that name for this run, so is_made_now sees it.
 */
#include "pdffile/opened.hpp"

#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace qel::pdffile {
namespace {

using TempDir = testing::Scratch;
using testing::put;

TEST(Opened, AddReusesEqualPathsAndAppendsNewOnes) {
  // The constructor keeps both equal paths as entries 0 and 1, so the first new path added later
  // gets index 2. A lookup returns the first match, 0.
  Opened reg(std::vector<fs::path>{"/d/a.pdf", "/d/a.pdf"});
  EXPECT_EQ(add_opened(reg, std::vector<fs::path>{"/d//a.pdf"}), (std::vector<std::size_t>{0}));
  // Trace: b.pdf is new and gets 2. A.pdf differs in case and gets 3. b.pdf/ equals b.pdf and
  // reuses 2, and a.pdf reuses 0. That leaves indexes 0 to 3, so 4 is out of range.
  EXPECT_EQ(add_opened(reg, std::vector<fs::path>{"/d/b.pdf", "/d/A.pdf", "/d/b.pdf/", "/d/a.pdf"}),
            (std::vector<std::size_t>{2, 3, 2, 0}));
  EXPECT_EQ(get_opened(reg, 3).value(), fs::path("/d/A.pdf"));
  EXPECT_EQ(get_opened(reg, std::nullopt).value(), fs::path("/d/a.pdf"));
  EXPECT_EQ(get_opened(reg, 4).error(), "no file");
}

TEST(Opened, EmptyRegistryHasNoFile) {
  Opened reg;
  EXPECT_EQ(get_opened(reg, std::nullopt).error(), "no file");
  EXPECT_EQ(get_opened(reg, 0).error(), "no file");
}

TEST(Opened, AHolderThatFailedLeavesTheRegistryBusy) {
  Opened reg(std::vector<fs::path>{"/d/a.pdf"});
  // The callback throws inside with(). After that, get_opened reports busy and add_opened returns
  // no indexes.
  EXPECT_THROW((void)reg.entries.with([](std::vector<fs::path>&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(get_opened(reg, 0).error(), "busy");
  EXPECT_TRUE(add_opened(reg, std::vector<fs::path>{"/d/b.pdf"}).empty());
}

TEST(FreeMadeName, SkipsNamesOnDiskAndDesignatedInThisRun) {
  TempDir d;
  // The first name has no number and the next is 2. A name counts as taken when anything exists at
  // it or when is_made_now knows it.
  EXPECT_EQ(free_made_name(d.path(), "Plan"), d.path() / "Plan - QEL.pdf");
  put(d.path() / "Plan - QEL.pdf", "%PDF-");
  EXPECT_EQ(free_made_name(d.path(), "Plan"), d.path() / "Plan - QEL 2.pdf");
  ASSERT_TRUE(record_session_copy(d.path() / "Plan - QEL 2.pdf"));
  EXPECT_TRUE(is_made_now(d.path() / "Plan - QEL 2.pdf"));
  EXPECT_EQ(free_made_name(d.path(), "Plan"), d.path() / "Plan - QEL 3.pdf");
  // Nothing is reserved by asking.
  EXPECT_EQ(free_made_name(d.path(), "Plan"), d.path() / "Plan - QEL 3.pdf");
  // A folder of that name is taken as well.
  fs::create_directory(d.path() / "Plan - QEL 3.pdf");
  EXPECT_EQ(free_made_name(d.path(), "Plan"), d.path() / "Plan - QEL 4.pdf");
}

TEST(FreeMadeName, NoneWhenAll999AreTaken) {
  TempDir d;
  put(d.path() / "P - QEL.pdf", "");
  for (int i = 2; i <= 998; ++i) put(d.path() / ("P - QEL " + std::to_string(i) + ".pdf"), "");
  // With the unnumbered name and 2 to 998 on disk, 999 is the last free candidate. Once it exists,
  // there is none.
  EXPECT_EQ(free_made_name(d.path(), "P"), d.path() / "P - QEL 999.pdf");
  put(d.path() / "P - QEL 999.pdf", "");
  EXPECT_EQ(free_made_name(d.path(), "P"), std::nullopt);
  // The call succeeds but holds no name, and nothing past 999 gets recorded.
  auto r = reserve_made_name(d.path(), "P");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_FALSE(is_made_now(d.path() / "P - QEL 1000.pdf"));
}

TEST(ReserveMadeName, ConcurrentReservationsNeverShareAName) {
  TempDir d;
  constexpr int threads = 4, each = 15;
  std::vector<std::vector<fs::path>> got(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        auto r = reserve_made_name(d.path(), "Race");
        if (r && *r) got[t].push_back(**r);
      }
    });
  for (auto& th : pool) th.join();
  std::set<std::string> names;
  std::size_t total = 0;
  for (const auto& v : got) {
    total += v.size();
    for (const auto& p : v) {
      names.insert(p.string());
      EXPECT_TRUE(is_made_now(p));
    }
  }
  // 4 threads × 15 = 60 reservations, all expected to succeed, since far fewer than 999 names are
  // used.
  EXPECT_EQ(total, std::size_t{threads * each});
  // A set as large as the total shows that no two reservations got the same path.
  EXPECT_EQ(names.size(), total);
}

}  // namespace
}  // namespace qel::pdffile
