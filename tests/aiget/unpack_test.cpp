#include "aiget/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "aiget/digest.hpp"
#include "aiget/fixture.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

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
  ASSERT_TRUE(aiget::unpack_engine(archive, dest));
  EXPECT_EQ(test::read_file(dest / "llama-server"), "v2");
}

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

TEST(EngineUnpack, UnreadableArchivesAnswerTheReadersText) {
  test::TempDir d;
  test::write_file(d.path() / "bad.zip", "this is not a zip archive at all");
  auto bad = aiget::unpack_engine(d.path() / "bad.zip", d.path() / "e-x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), "no engine in the pack");
  EXPECT_FALSE(aiget::unpack_engine(d.path() / "missing.zip", d.path() / "e-y"));
}

TEST(EngineUnpack, LeafRule) {
  for (auto leaf : {"llama-server", "LLAMA-SERVER", "libggml.so", "Foo.SO", "libggml-base.so", "lib_x.so.1.2"})
    EXPECT_TRUE(aiget::is_engine_leaf(leaf)) << leaf;
  for (auto leaf : {"LICENSE", "llama-cli", "my app.so", ".so.1x", "libx.so.", "libx.so.a", "llama-server.exe",
                    "libx.dll", "x.so\xef\xbf\xbd", ""})
    EXPECT_FALSE(aiget::is_engine_leaf(leaf)) << leaf;
}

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
