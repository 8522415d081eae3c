/*
 * Tests the two JSON path lists kept in the application data folder: the recent list, which
 * add_recent fills from the front and caps at thirty, and the made list, which add_made fills only
 * with copies that record_session_copy marked in this run and caps at five hundred. Each Lists
 * test builds a fresh scratch home and a BareApp whose data folder is its share subfolder, so both
 * list files sit under share and the application identifier. Reads go through load_recent_list and
 * load_made_list. Unreadable files are expected to read as empty and to be replaced whole on the
 * next write. Further cases cover concurrent writers, a writer killed mid-rewrite, and an app
 * without a data folder.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "fixture.hpp"
#include "framework/paths.hpp"
#include "pdffile/opened.hpp"

namespace qel::pdffile {
namespace {

using testing::get;
using testing::put;

// Member order matters: home is declared before bare, so the scratch folder exists when BareApp is
// built from it, and it is removed only after the app is destroyed.
class Lists : public ::testing::Test {
 protected:
  testing::Scratch home;
  testing::BareApp bare{home.path() / "share"};
  fw::App& app() { return bare.app(); }
  // Dereferenced without a check, because these fixtures always give the resolver a data folder.
  fs::path recent() { return *recent_list_path(app()); }
  fs::path made() { return *made_list_path(app()); }
  fs::path file(const std::string& name) { return home.path() / name; }
};

TEST_F(Lists, LiveInTheApplicationDataFolder) {
  // With data_home set to the scratch share folder, each list sits in share, then the identifier
  // folder, then its own file name.
  EXPECT_EQ(recent(), home.path() / "share" / "com.velmorworks.qelsketch" / "recent-pdf.json");
  EXPECT_EQ(made(), home.path() / "share" / "com.velmorworks.qelsketch" / "made-pdf.json");
  // No list file has been written yet, and a missing file reads as an empty list.
  EXPECT_TRUE(load_recent_list(app()).empty());
}

TEST_F(Lists, AddRecentPutsPathsInFrontOnceEach) {
  fs::path a = file("a.pdf"), b = file("b.pdf"), c = file("c.pdf");
  add_recent(app(), {a, c});
  EXPECT_EQ(load_recent_list(app()), (std::vector<fs::path>{a, c}));
  // Worked trace: the list is [a, c]. Adding {b, a, b} keeps b and a once each, in their first
  // order, and puts them in front. The older a further back is removed, so the result is [b, a,
  // c].
  add_recent(app(), {b, a, b});
  EXPECT_EQ(load_recent_list(app()), (std::vector<fs::path>{b, a, c}));
  // Written compactly, with standard escapes.
  add_recent(app(), {fs::path("/q/\"x\" \xC3\xA4.pdf")});
  // The exact bytes on disk show the format: no spaces after commas, the quote written as
  // backslash-quote, the non-ASCII bytes written as they are, and the newest path first.
  EXPECT_EQ(get(recent()),
            fmt::format(R"(["/q/\"x\" {}.pdf","{}","{}","{}"])", "\xC3\xA4", b.string(), a.string(), c.string()));
}

// Two threads change the list while a third reads it (the last piece of an upload is handled off the window's
// thread): no change is lost and no reader finds it empty.
TEST_F(Lists, ChangesFromSeveralThreadsAreNotLost) {
  // Seeds one entry so that a reader started now always has something to find. An empty read after
  // this means a writer exposed an empty or partial file.
  add_recent(app(), {file("first.pdf")});
  std::atomic<bool> stop{false};
  std::atomic<int> empty_reads{0};
  std::thread reader([&] {
    while (!stop)
      if (load_recent_list(app()).empty()) ++empty_reads;
  });
  auto adder = [&](char who) {
    // Each adder makes 12 separate calls, so each call is a read-modify-write that can race the
    // other thread.
    for (int i = 0; i < 12; ++i) add_recent(app(), {file(fmt::format("{}{}.pdf", who, i))});
  };
  std::thread a(adder, 'a'), b(adder, 'b');
  a.join();
  b.join();
  stop = true;
  reader.join();
  auto list = load_recent_list(app());
  // One seed plus 2 × 12 additions gives 25 distinct paths, below the cap of thirty. A lost update
  // would show as a smaller count, or as a name missing in the loop below.
  EXPECT_EQ(list.size(), 25u);
  for (char who : {'a', 'b'})
    for (int i = 0; i < 12; ++i)
      EXPECT_NE(std::find(list.begin(), list.end(), file(fmt::format("{}{}.pdf", who, i))), list.end()) << who << i;
  EXPECT_EQ(empty_reads.load(), 0);
}

TEST_F(Lists, AddRecentKeepsThirty) {
  std::vector<fs::path> many;
  for (int i = 0; i < 40; ++i) many.push_back(file("f" + std::to_string(i) + ".pdf"));
  add_recent(app(), {file("old.pdf")});
  // Forty new paths in one call would give f0 to f39 followed by old.pdf. The cap keeps only the
  // first thirty, f0 to f29, so old.pdf drops off too.
  add_recent(app(), many);
  auto list = load_recent_list(app());
  EXPECT_EQ(list, std::vector<fs::path>(many.begin(), many.begin() + 30));
}

TEST_F(Lists, ALongerFileIsReadWholeAndCutOnTheNextWrite) {
  fs::create_directories(recent().parent_path());
  nlohmann::json j = nlohmann::json::array();
  for (int i = 0; i < 35; ++i) j.push_back("/x/" + std::to_string(i) + ".pdf");
  // White space around the array shows that the reader tolerates it.
  put(recent(), " \n" + j.dump() + "\n ");
  // Reading does not apply the cap: all 35 entries come back.
  EXPECT_EQ(load_recent_list(app()).size(), 35u);
  // An add with no paths still rewrites the file, and the rewrite keeps the first thirty entries
  // in their order.
  add_recent(app(), {});
  auto list = load_recent_list(app());
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front(), fs::path("/x/0.pdf"));
}

TEST_F(Lists, UnreadableContentReadsEmptyAndIsRewritten) {
  // Each of these is expected to read as empty: not an array, a non-string element, a null, two
  // values in a row, bytes before the array, a string that is not valid UTF-8, and plain text.
  const char* bad[] = {"",           "{}",      "[1]", "[\"a\", null]", "[\"a\"] [\"b\"]", "\xEF\xBB\xBF[\"a\"]",
                       "[\"\xFF\"]", "not json"};
  fs::create_directories(recent().parent_path());
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    put(recent(), content);
    EXPECT_TRUE(load_recent_list(app()).empty());
    // An empty add then replaces the bad content with the compact empty array.
    add_recent(app(), {});
    EXPECT_EQ(get(recent()), "[]");
  }
}

TEST_F(Lists, ANulInAStringOrAfterTheArrayMakesTheFileUnreadable) {
  using namespace std::string_literals;
  // Two cases put an escaped NUL inside a path string. Three put raw NUL bytes after the closing
  // bracket; the s suffix keeps those bytes in the std::string instead of ending the literal
  // there.
  const std::string bad[] = {
      R"(["/q/a.pdf\u0000.zip"])", R"(["/q/b.pdf", "\u0000"])", "[\"/q/a.pdf\"]\0"s,
      "[\"/q/a.pdf\"]\0\0junk}"s,  "[\"/q/a.pdf\"]\n\0"s,
  };
  fs::create_directories(recent().parent_path());
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    put(recent(), content);
    EXPECT_TRUE(load_recent_list(app()).empty());
  }
  // The text rule for paths, on its own.
  EXPECT_EQ(fw::path_from_text("/q/a.pdf\0.zip"s), std::nullopt);
  EXPECT_EQ(fw::path_from_text("/q/a.pdf"), fs::path("/q/a.pdf"));
}

TEST_F(Lists, MissingFolderIsCreated) {
  fs::remove_all(recent().parent_path());
  add_recent(app(), {});
  EXPECT_EQ(get(recent()), "[]");
}

TEST_F(Lists, APathThatIsNotUnicodeLeavesTheFileAsItWas) {
  add_recent(app(), {file("a.pdf")});
  std::string before = get(recent());
  // These path bytes are not valid UTF-8, so they cannot be written as JSON text. The add is
  // expected to leave the earlier bytes untouched.
  add_recent(app(), {fs::path("/q/\xFF.pdf")});
  EXPECT_EQ(get(recent()), before);
}

TEST_F(Lists, AddMadeOnlyRecordsCopiesOfThisRun) {
  fs::path earlier = file("earlier - QEL.pdf");
  fs::create_directories(made().parent_path());
  std::string stored = nlohmann::json::array({earlier.string()}).dump();
  put(made(), stored);
  // The file and the in-process record are separate sources. earlier is in the file, so is_made
  // finds it, but it was never recorded in this run, so is_made_now does not.
  EXPECT_FALSE(is_made_now(earlier));
  EXPECT_TRUE(is_made(app(), earlier));
  // A path that was not recorded in this run is ignored, so the stored bytes stay as they were.
  add_made(app(), earlier);
  EXPECT_EQ(get(made()), stored);

  fs::path now = file("now - QEL.pdf");
  EXPECT_FALSE(is_made(app(), now));
  ASSERT_TRUE(record_session_copy(now));
  EXPECT_TRUE(is_made(app(), now));
  add_made(app(), now);
  add_made(app(), now);
  // The same recorded path added twice appears once, in front of the entries already on disk.
  EXPECT_EQ(load_made_list(app()), (std::vector<fs::path>{now, earlier}));
}

TEST_F(Lists, MadeListKeepsFiveHundred) {
  fs::create_directories(made().parent_path());
  nlohmann::json j = nlohmann::json::array();
  for (int i = 0; i < 500; ++i) j.push_back("/x/" + std::to_string(i) + ".pdf");
  put(made(), j.dump());
  fs::path now = file("fresh - QEL.pdf");
  ASSERT_TRUE(record_session_copy(now));
  // The file already holds 500 entries. Adding one in front pushes /x/499.pdf out, so the list
  // stays at 500 and ends at /x/498.pdf.
  add_made(app(), now);
  auto list = load_made_list(app());
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), now);
  EXPECT_EQ(list.back(), fs::path("/x/498.pdf"));
}

// A process killed while it rewrites the lists (a logout, the out-of-memory killer) leaves each list either as it
// was or as it was going to be: never empty, never cut short, and no temporary file is visible as a list.
TEST(KilledWhileRewriting, ListsAreNeverEmptyOrPartial) {
  testing::Scratch home;
  const fs::path data = home.path() / "share" / "com.velmorworks.qelsketch";
  // Long paths, so that each list is written in more than one system call.
  auto path_of = [&](int i) { return home.path() / fmt::format("{:0>250}.pdf", i); };
  // A fixed seed gives the same kill delays on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    // The child writes to the pipe only after its first full pass, so a kill never lands before
    // both files exist.
    ASSERT_EQ(::pipe(ready), 0);
    // The parent holds no threads here: the child builds its own App and rewrites both lists until killed.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      testing::BareApp bare(home.path() / "share");
      for (int i = 0;; ++i) {
        std::vector<fs::path> batch;
        // Each pass writes 30 different names taken from 97, so the recent list is full from the
        // first write onward.
        for (int k = 0; k < 30; ++k) batch.push_back(path_of((i + k) % 97));
        add_recent(bare.app(), batch);
        fs::path copy = path_of(i % 89);
        // Exit codes 2 and 3 mark a failed record or a failed pipe write. The WIFSIGNALED check
        // below reports them as its status.
        if (!record_session_copy(copy)) _exit(2);
        add_made(bare.app(), copy);
        if (i == 0 && ::write(ready[1], "r", 1) != 1) _exit(3);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // A random delay under 3 ms moves the kill to a different point of the rewrite in each round.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriting child ended by itself: " << status;

    for (const char* name : {"recent-pdf.json", "made-pdf.json"}) {
      SCOPED_TRACE(fmt::format("{} after round {}", name, round));
      // Parsed with exceptions off, so damaged text gives a discarded value that fails the
      // is_array check instead of throwing.
      auto j = nlohmann::json::parse(get(data / name), nullptr, false);
      ASSERT_TRUE(j.is_array());
      ASSERT_FALSE(j.empty());
      for (const auto& e : j) ASSERT_TRUE(e.is_string() && e.get<std::string>().ends_with(".pdf"));
    }
    testing::BareApp reader(home.path() / "share");
    // A fresh App in the parent must read the full thirty entries that the child left.
    EXPECT_EQ(load_recent_list(reader.app()).size(), 30u);
    EXPECT_FALSE(load_made_list(reader.app()).empty());
  }
}

TEST(ListsWithoutDataFolder, ReadEmptyAndWriteNothing) {
  testing::Scratch home;
  // With no data_home, the resolver has no data folder.
  testing::BareApp bare(std::nullopt);
  EXPECT_EQ(recent_list_path(bare.app()), std::nullopt);
  EXPECT_EQ(made_list_path(bare.app()), std::nullopt);
  add_recent(bare.app(), {home.path() / "a.pdf"});
  EXPECT_TRUE(load_recent_list(bare.app()).empty());
  fs::path copy = home.path() / "a - QEL.pdf";
  // The session record does not need the data folder, so it still succeeds here.
  ASSERT_TRUE(record_session_copy(copy));
  add_made(bare.app(), copy);
  EXPECT_TRUE(load_made_list(bare.app()).empty());
  // is_made still answers yes from the in-process record, although no made list can be read.
  EXPECT_TRUE(is_made(bare.app(), copy));
  // The scratch folder stays empty, so the adds wrote no file into it.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace qel::pdffile
