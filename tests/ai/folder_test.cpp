#include "ai/folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "main/shell_app.hpp"
#include "support/harness.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

// A folder in the flat layout, with what is asked of it.
void fill(const fs::path& dir, bool engine, bool model, bool vision = false) {
  fs::create_directories(dir);
  if (engine) test::write_file(dir / ai::engine_file_name, "#!/bin/sh\n");
  if (model) test::write_file(dir / "model.gguf", "GGUF");
  if (vision) test::write_file(dir / "mmproj.gguf", "GGUF");
}

std::string ready_of(test::Harness& h) { return h.call("qel_ai_ready").value().dump(); }

}  // namespace

TEST(AiFolder, EngineMarkerNames) {
  // marker text; the folder that holds an engine program (what a careless reader of the marker would use);
  // whether that engine is the answer rather than the flat layout's.
  struct Case {
    std::string marker, dir;
    bool taken;
  } cases[] = {
      {"e-0123456789ab\n", "e-0123456789ab", true},
      {"e-0123456789ab\n", "", false},                  // named folder missing
      {" \t e-Ab-9 \u00A0\u3000\r\n", "e-Ab-9", true},  // Unicode white space trimmed at both ends
      {"e-..", "e-..", false},
      {"e-a/b", "e-a/b", false},
      {"e-a\\b", "e-a\\b", false},
      {"e-a b", "e-a b", false},
      {"e-\u00e9", "e-\u00e9", false},
      {"x-abc", "x-abc", false},
      {"e", "e", false},
      {"e-ab\xff", "e-ab\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::write_file(d.path() / "engine.ok", c.marker);
    if (!c.dir.empty()) test::write_file(d.path() / c.dir / ai::engine_file_name, "x");
    fs::path expected = c.taken ? d.path() / c.dir / ai::engine_file_name : d.path() / ai::engine_file_name;
    EXPECT_EQ(ai::engine_path(d.path()), expected) << "marker: " << c.marker;
  }
}

TEST(AiFolder, MarkerThatIsAFolderOrMissingMeansFlatLayout) {
  test::TempDir d;
  EXPECT_EQ(ai::engine_path(d.path()), d.path() / ai::engine_file_name);
  fs::create_directories(d.path() / "engine.ok");
  EXPECT_EQ(ai::engine_path(d.path()), d.path() / ai::engine_file_name);
}

TEST(AiFolder, EngineAndModelMustBeFiles) {
  test::TempDir d;
  fill(d.path(), true, false);
  EXPECT_FALSE(ai::has_engine_and_model(d.path()));
  fs::create_directories(d.path() / "model.gguf");  // a folder of that name
  EXPECT_FALSE(ai::has_engine_and_model(d.path()));
  fs::remove(d.path() / "model.gguf");
  test::write_file(d.path() / "real-model", "GGUF");
  fs::create_symlink(d.path() / "real-model", d.path() / "model.gguf");  // a link to a file counts
  EXPECT_TRUE(ai::has_engine_and_model(d.path()));
}

TEST(AiFolder, OwnFolderFirstThenFamilyInTableOrder) {
  test::Harness h;
  fs::path own = h.data_home() / "com.velmorworks.qelsketch" / "ai";
  ASSERT_EQ(ai::ai_dir(h.app()), own);
  EXPECT_EQ(ai::find_ai_dir(h.app()), own);  // nothing anywhere: the own folder, not none
  EXPECT_FALSE(fs::exists(own));             // and nothing was created

  fill(own, false, true);
  fill(h.data_home() / "com.velmorworks.qelbudget" / "ai", true, true);
  EXPECT_EQ(ai::find_ai_dir(h.app()), h.data_home() / "com.velmorworks.qelbudget" / "ai");
  fill(h.data_home() / "com.velmorworks.qelshape" / "ai", true, true);
  EXPECT_EQ(ai::find_ai_dir(h.app()), h.data_home() / "com.velmorworks.qelshape" / "ai");
  fill(h.data_home() / "com.velmorworks.qelpapers" / "ai", true, true);
  EXPECT_EQ(ai::find_ai_dir(h.app()), h.data_home() / "com.velmorworks.qelpapers" / "ai");
  fill(own, true, true);
  EXPECT_EQ(ai::find_ai_dir(h.app()), own);
}

TEST(AiReady, Answers) {
  test::Harness h;
  fs::path own = h.data_home() / "com.velmorworks.qelsketch" / "ai";
  EXPECT_EQ(ready_of(h), R"({"ready":false,"vision":false})");
  fill(own, true, false, true);  // engine and picture part, no model
  EXPECT_EQ(ready_of(h), R"({"ready":false,"vision":false})");
  fs::remove(own / "mmproj.gguf");
  fill(own, true, true, false);
  EXPECT_EQ(ready_of(h), R"({"ready":true,"vision":false})");
  fill(own, true, true, true);
  EXPECT_EQ(ready_of(h), R"({"ready":true,"vision":true})");
  // Arguments of any kind are not read.
  EXPECT_EQ(h.call_raw("qel_ai_ready", test::bytes_of("x")).value().dump(), R"({"ready":true,"vision":true})");
}

TEST(AiReady, DownloadLayoutCounts) {
  test::Harness h;
  fs::path own = h.data_home() / "com.velmorworks.qelsketch" / "ai";
  fill(own, false, true);
  test::write_file(own / "engine.ok", "e-0123456789ab\n");
  EXPECT_EQ(ready_of(h), R"({"ready":false,"vision":false})");
  test::write_file(own / "e-0123456789ab" / ai::engine_file_name, "x");
  EXPECT_EQ(ready_of(h), R"({"ready":true,"vision":false})");
}

TEST(AiReady, NoLocalDataFolder) {
  test::ShellApp shell;  // no per-user data folder
  EXPECT_EQ(ai::ai_dir(*shell.app), std::nullopt);
  EXPECT_EQ(ai::find_ai_dir(*shell.app), std::nullopt);
  auto r = ai::check_ai_ready(*shell.app);
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(r.vision);
  EXPECT_EQ(ai::write_ai_ready(true, false), R"({"ready":true,"vision":false})");
}
