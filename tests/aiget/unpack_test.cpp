/*
 * Tests engine unpacking and the file digest helper. `unpack_engine` takes an archive path and a
 * destination folder, and `unpack_engine_at` does the same from open descriptors with explicit
 * `UnpackLimits`, a byte bound and a pause flag. Archives are built in memory with the fixture's
 * `zip_bytes` and written into a `TempDir`. The tests check which entries are kept and flattened,
 * the refusals (no engine, unreadable archive, size bound, full disk, pause) and that partly
 * written output is removed. The last test checks `file_sha256` against OpenSSL's digest of the
 * same bytes.
 */
#include "aiget/unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "aiget/digest.hpp"
#include "aiget/fixture.hpp"
#include "framework/fd.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

// Sorted so that comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Entries are kept by leaf name alone, with folders dropped, so the backslash path yields
// "win.so". When two entries share a leaf the later one overwrites the earlier, and only the
// engine gets the owner execute bit.
TEST(EngineUnpack, KeepsEngineAndLibrariesFlatAndSkipsTheRest) {
  test::TempDir d;
  auto archive = d.path() / "engine.zip.part";
  test::write_file(archive, test::zip_bytes({
                                {"build/", "", true},
                                {"build/bin/", "", true},
                                {"build/bin/llama-server", "#!/bin/sh\necho engine\n"},
                                {"build/bin/libggml.so", "first"},
                                {"build/bin/deeper/libggml.so", "second"},  // the later one wins
                                {"build/bin/libLLAMA.SO", "case kept"},
                                {"build/bin/libmtmd.so.0", "versioned"},
                                {"build/bin/LICENSE", "MIT"},
                                {"build/bin/llama-cli", "other tool"},
                                {"build/bin/my app.so", "blank in the name"},
                                {"build\\bin\\win.so", "backslash folders"},
                                {"build/bin/caf\xc3\xa9.so", "not ASCII"},
                                {"build/bin/libx.so.txt", "not a library"},
                            }));
  auto dest = d.path() / "e-0123456789ab";
  ASSERT_TRUE(aiget::unpack_engine(archive, dest)) << "unpack";
  // The expected list is in byte order, where upper-case "libLLAMA.SO" sorts before "libggml.so".
  EXPECT_EQ(names_in(dest),
            (std::vector<std::string>{"libLLAMA.SO", "libggml.so", "libmtmd.so.0", "llama-server", "win.so"}));
  EXPECT_EQ(test::read_file(dest / "libggml.so"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "llama-server").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dest / "libggml.so").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);

  // Unpacking again replaces the files in place.
  test::write_file(archive, test::zip_bytes({{"llama-server", "v2"}}));
  // The destination already exists here, and the new archive's single entry overwrites the old
  // engine.
  ASSERT_TRUE(aiget::unpack_engine(archive, dest));
  EXPECT_EQ(test::read_file(dest / "llama-server"), "v2");
}

// Every case must fail with the same text. The upper-case case shows that a leaf accepted for
// copying does not count as the engine by itself.
TEST(EngineUnpack, ArchivesWithoutTheEngine) {
  struct Case {
    std::vector<test::ZipEntry> entries;
    std::string why;
  } cases[] = {
      {{}, "empty"},
      {{{"bin/libggml.so", "x"}, {"bin/LICENSE", "x"}}, "libraries only"},
      {{{"bin/llama-server/", "", true}, {"bin/README", "x"}}, "a folder named like the engine"},
      {{{"bin/LLAMA-SERVER", "x"}}, "the engine's name in another case"},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::write_file(d.path() / "a.zip", test::zip_bytes(c.entries));
    auto s = aiget::unpack_engine(d.path() / "a.zip", d.path() / "e-x");
    ASSERT_FALSE(s) << c.why;
    EXPECT_EQ(s.error(), "no engine in the pack") << c.why;
  }
}

// A file that is not a ZIP must fail with the reader's own message rather than the no-engine text,
// and a missing archive also fails.
TEST(EngineUnpack, UnreadableArchivesAnswerTheReadersText) {
  test::TempDir d;
  test::write_file(d.path() / "bad.zip", "this is not a zip archive at all");
  auto bad = aiget::unpack_engine(d.path() / "bad.zip", d.path() / "e-x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), "no engine in the pack");
  EXPECT_FALSE(aiget::unpack_engine(d.path() / "missing.zip", d.path() / "e-y"));
}

// A small archive may unpack to far more than any engine: the bytes as read count, over all entries, against the
// archive's size times 100. What would pass the bound is not left behind.
TEST(EngineUnpack, BombsStopAtTheBound) {
  // Runs of zero bytes compress far below a hundredth, so each archive expands past 100 times its
  // own size.
  struct Case {
    const char* what;
    std::vector<test::ZipEntry> entries;
  };
  std::vector<test::ZipEntry> many;
  for (int i = 0; i < 50; ++i) many.push_back({fmt::format("lib{}.so", i), std::string(MiB, '\0')});
  // The engine comes last, so the bound is crossed before it is written, which the absence check
  // relies on.
  many.push_back({"llama-server", "#!/bin/sh\n"});
  const Case cases[] = {
      {"one entry", {{"bin/llama-server", std::string(64 * MiB, '\0')}}},
      {"many entries, each one small enough", many},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    const std::string zip = test::zip_bytes(c.entries);
    test::write_file(d.path() / "a.zip", zip);
    auto s = aiget::unpack_engine(d.path() / "a.zip", d.path() / "e-x");
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), fmt::format("the engine archive unpacks to more than {} bytes", zip.size() * 100)) << c.what;
    // The entry that crossed the bound is removed, so what remains stays within the bound.
    EXPECT_FALSE(fs::exists(d.path() / "e-x" / "llama-server")) << c.what;
    std::uintmax_t unpacked = 0;
    for (const auto& e : fs::directory_iterator(d.path() / "e-x")) unpacked += e.file_size();
    EXPECT_LE(unpacked, zip.size() * 100) << c.what;
  }
}

// An engine larger than the disk's free room is refused before the disk is full.
TEST(EngineUnpack, StopsBeforeTheDiskIsFull) {
  // Mounting a 1 MiB tmpfs needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir d;
  const fs::path small = d.path() / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("qel-test", small.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // Pattern bytes hardly compress, so the archive is about 2 MiB and the 100-times bound cannot be
  // what stops a 2 MiB entry on a 1 MiB disk.
  test::write_file(d.path() / "a.zip", test::zip_bytes({{"llama-server", test::pattern_bytes(2 * MiB, 3)}}));
  struct statvfs before {
  }, after{};
  ASSERT_EQ(::statvfs(small.c_str(), &before), 0);
  auto s = aiget::unpack_engine(d.path() / "a.zip", small / "e-x");
  ASSERT_EQ(::statvfs(small.c_str(), &after), 0);
  ::umount2(small.c_str(), MNT_DETACH);
  ASSERT_FALSE(s);
  // The error text carries the OS error number in parentheses, here 28.
  EXPECT_EQ(s.error(), "No space left on device (os error 28)");
  // At most four blocks may be used, so the refusal has to come before the entry is written, not
  // after the disk fills.
  EXPECT_GE(after.f_bavail + 4, before.f_bavail) << "the disk was filled";
}

// A pause is honoured before an entry and between the blocks of a large one; what was cut short goes.
TEST(EngineUnpack, PauseStopsBetweenAndWithinEntries) {
  // The limits use a 1 GiB bound so that only the pause flag can stop these runs.
  test::TempDir d;
  test::write_file(d.path() / "a.zip", test::zip_bytes({{"llama-server", std::string(64 * MiB, '\0')}}));
  fw::UniqueFd archive(::open((d.path() / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
  fw::UniqueFd folder(::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(archive && folder);
  std::atomic<bool> paused{true};
  const aiget::UnpackLimits limits{std::uint64_t{1} << 30, &paused};
  // With the flag already set, the run stops before the first entry and leaves e-x created but
  // empty.
  auto before = aiget::unpack_engine_at(archive.get(), folder.get(), "e-x", limits);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "paused");
  EXPECT_TRUE(fs::is_empty(d.path() / "e-x"));

  paused = false;
  std::atomic<bool> done{false}, fired{false};
  // Polls the engine's size and sets the pause once more than 1 MiB is written, so the pause lands
  // inside the 64 MiB entry. On error `file_size` returns its maximum value, which is why `ec` is
  // checked as well.
  std::thread watcher([&] {
    std::error_code ec;
    while (!done.load())
      if (fs::file_size(d.path() / "e-x" / "llama-server", ec) > MiB && !ec) {
        paused = true;
        fired = true;
        return;
      }
  });
  auto within = aiget::unpack_engine_at(archive.get(), folder.get(), "e-x", limits);
  // Ends the watcher's loop in case the unpack returned before the pause was set.
  done = true;
  watcher.join();
  ASSERT_TRUE(fired) << "the entry was written before the pause came";
  ASSERT_FALSE(within);
  EXPECT_EQ(within.error(), "paused");
  EXPECT_FALSE(fs::exists(d.path() / "e-x" / "llama-server"));
}

// Accepted leaves are the engine name in any case and ".so" names, optionally followed by
// dot-separated numbers. Spaces, other extensions, a bad suffix, an empty name and non-ASCII bytes
// are refused.
TEST(EngineUnpack, LeafRule) {
  for (auto leaf : {"llama-server", "LLAMA-SERVER", "libggml.so", "Foo.SO", "libggml-base.so", "lib_x.so.1.2"})
    EXPECT_TRUE(aiget::is_engine_leaf(leaf)) << leaf;
  for (auto leaf : {"LICENSE", "llama-cli", "my app.so", ".so.1x", "libx.so.", "libx.so.a", "llama-server.exe",
                    "libx.dll", "x.so\xef\xbf\xbd", ""})
    EXPECT_FALSE(aiget::is_engine_leaf(leaf)) << leaf;
}

// The data is two full reads plus 12345 bytes, so a short final read is digested too. The empty
// file must give the SHA-256 of empty input, and a missing file's error must carry OS error 2.
TEST(Digest, FileSha256MatchesAndFormatsLowerCase) {
  test::TempDir d;
  // Longer than one read, and not a multiple of it.
  std::string data = test::pattern_bytes(aiget::digest_read_bytes * 2 + 12345, 7);
  test::write_file(d.path() / "f", data);
  auto sum = aiget::file_sha256(d.path() / "f");
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(aiget::format_digest_hex(*sum), test::sha256_hex(data));
  test::write_file(d.path() / "empty", "");
  EXPECT_EQ(aiget::format_digest_hex(*aiget::file_sha256(d.path() / "empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = aiget::file_sha256(d.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos);
}
