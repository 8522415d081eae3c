// The split command through the real dispatcher, with a documents root in a private HOME.
#include "ifcsplit/command.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "fixture.hpp"
#include "support/harness.hpp"
#include "support/swap.hpp"

namespace qel::ifcsplit {
namespace {

namespace fs = std::filesystem;
using test::Harness;

constexpr std::string_view kStorey =
    "#1=IFCBUILDINGSTOREY('s',$,'Level 1',$,$,$,$,$,.ELEMENT.,0.);\n#2=IFCWALL('w',$,'W',$,$,$,$,$,$);\n"
    "#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);\n";

fs::path root_of(Harness& h) { return h.documents() / "QEL"; }

void put_model(Harness& h, const std::string& rel, std::string_view text) {
  fs::path p = root_of(h) / rel;
  fs::create_directories(p.parent_path());
  testing::write_text(p, text);
}

TEST(IfcSplitCommand, SplitsAndAnswersTheFolderAsGiven) {
  Harness h;
  put_model(h, "models/House.IFC", testing::model_text(kStorey));
  // A file the user left in the folder goes; a folder and a link stay.
  fs::path out = root_of(h) / "models" / "House.IFC.floors";
  fs::create_directories(out / "keep");
  testing::write_text(out / "old.ifc", "x");
  testing::write_text(out / "keep" / "inner.txt", "y");
  fs::create_symlink(out / "keep", out / "link");
  auto a = h.call("qel_ifc_split", {{"path", "models/House.IFC"}});
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(a.value()["dir"], "models/House.IFC.floors");
  ASSERT_EQ(a.value()["pieces"].size(), 1u);
  const auto& p = a.value()["pieces"][0];
  EXPECT_EQ(p["file"], "01-Level-1.ifc");
  EXPECT_EQ(p["name"], "Level 1");
  EXPECT_EQ(p["elements"], 1);
  EXPECT_EQ(p["bytes"], fs::file_size(out / "01-Level-1.ifc"));
  EXPECT_FALSE(fs::exists(out / "old.ifc"));
  EXPECT_TRUE(fs::exists(out / "keep" / "inner.txt"));
  EXPECT_TRUE(fs::is_symlink(out / "link"));
}

TEST(IfcSplitCommand, RefusedPaths) {
  Harness h;
  put_model(h, "a.ifcx", testing::model_text(kStorey));
  put_model(h, "a.stp", testing::model_text(kStorey));
  fs::create_directories(root_of(h) / "x.ifc");
  std::string long_name(156, 'n');
  put_model(h, long_name + ".ifc", testing::model_text(kStorey));    // 160 bytes; ".floors" makes it too long
  put_model(h, "a/b/c/d/e/deep.ifc", testing::model_text(kStorey));  // six components; the output has seven
  struct Case {
    fw::Json args;
    std::string answer;
  } cases[] = {
      {{{"path", "a.ifcx"}}, "not an IFC file"},    {{{"path", "a.stp"}}, "not an IFC file"},
      {{{"path", "ifc"}}, "not an IFC file"},       {{{"path", "x.ifc"}}, "not found"},
      {{{"path", "missing.ifc"}}, "not found"},     {{{"path", "../up.ifc"}}, "bad path"},
      {{{"path", long_name + ".ifc"}}, "bad path"}, {{{"path", "a/b/c/d/e/deep.ifc"}}, "bad path"},
  };
  for (const auto& c : cases) {
    auto a = h.call("qel_ifc_split", c.args);
    ASSERT_TRUE(a.is_error()) << c.args.dump();
    EXPECT_EQ(a.error_text(), c.answer) << c.args.dump();
  }
  auto a = h.call("qel_ifc_split", fw::Json::object());
  ASSERT_TRUE(a.is_error());
  EXPECT_TRUE(a.error_text().starts_with("invalid args `path` for command `qel_ifc_split`")) << a.error_text();
}

TEST(IfcSplitCommand, ALinkUnderAPieceFileNameFailsTheSplitAndIsNotWrittenThrough) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  const fs::path target = h.home() / "elsewhere.txt";
  testing::write_text(target, "keep");
  fs::path out = root_of(h) / "m.ifc.floors";
  fs::create_directories(out);
  fs::create_symlink(target, out / "01-Level-1.ifc.part");
  auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_text(), os_error_text(ELOOP));
  EXPECT_EQ(test::read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(out / "01-Level-1.ifc.part"));
}

// The output folder's name holds a link: to the model's own folder, to a sibling folder, out of the root, to nothing.
// The split is refused before anything is deleted or written, wherever the link points.
TEST(IfcSplitCommand, ALinkedOutputFolderIsRefusedAndEveryDocumentStays) {
  struct Case {
    const char* what;
    std::function<fs::path(Harness&)> target;
  } cases[] = {
      {"the model's folder", [](Harness&) { return fs::path("."); }},
      {"a sibling folder", [](Harness&) { return fs::path("../keep"); }},
      {"a folder outside the root", [](Harness& h) { return h.home() / "outside"; }},
      {"nothing", [](Harness&) { return fs::path("missing"); }},
  };
  for (const auto& c : cases) {
    Harness h;
    put_model(h, "proj/m.ifc", testing::model_text(kStorey));
    testing::write_text(root_of(h) / "proj" / "contract.pdf", "%PDF-1.7 contract");
    testing::write_text(root_of(h) / "proj" / "notes.txt", "notes");
    test::write_file(root_of(h) / "keep" / "plan.pdf", "%PDF-1.7 plan");
    test::write_file(h.home() / "outside" / "private.txt", "private");
    fs::create_symlink(c.target(h), root_of(h) / "proj" / "m.ifc.floors");
    const auto before = test::tree_contents(h.home());

    auto a = h.call("qel_ifc_split", {{"path", "proj/m.ifc"}});
    ASSERT_TRUE(a.is_error()) << c.what;
    EXPECT_EQ(a.error_text(), "Too many levels of symbolic links (os error 40)") << c.what;
    EXPECT_EQ(test::tree_contents(h.home()), before) << c.what;
    EXPECT_TRUE(fs::is_symlink(root_of(h) / "proj" / "m.ifc.floors")) << c.what;
  }
}

// A file where the output folder belongs is no folder: it stays, and the split says so.
TEST(IfcSplitCommand, AFileInPlaceOfTheOutputFolderStays) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  testing::write_text(root_of(h) / "m.ifc.floors", "mine");
  auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_text(), os_error_text(ENOTDIR));
  EXPECT_EQ(testing::read_text(root_of(h) / "m.ifc.floors"), "mine");
}

TEST(IfcSplitCommand, BadModelEmptiesTheFolderAndFails) {
  Harness h;
  put_model(h, "bad.ifc", "HELLO;\nDATA;\n");
  fs::path out = root_of(h) / "bad.ifc.floors";
  fs::create_directories(out);
  testing::write_text(out / "stale.ifc", "x");
  auto a = h.call("qel_ifc_split", {{"path", "bad.ifc"}});
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_text(), "not an IFC file");
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_FALSE(fs::exists(out / "stale.ifc"));
}

TEST(IfcSplitCommand, NoRootsAnswersAnEmptyList) {
  Harness h;
  put_model(h, "empty.ifc", testing::model_text("#1=IFCWALL();\n"));
  auto a = h.call("qel_ifc_split", {{"path", "empty.ifc"}});
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(a.value()["dir"], "empty.ifc.floors");
  EXPECT_TRUE(a.value()["pieces"].is_array());
  EXPECT_TRUE(a.value()["pieces"].empty());
  EXPECT_TRUE(fs::is_empty(root_of(h) / "empty.ifc.floors"));
}

// While a split of a model runs, a second one of the same model is refused; another model is not.
TEST(IfcSplitCommand, SecondSplitOfTheSameModelIsRefused) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  put_model(h, "other.ifc", testing::model_text(kStorey));
  fs::create_directories(root_of(h) / "m.ifc.floors");
  {
    SplitClaim running(fs::canonical(root_of(h) / "m.ifc.floors"));
    ASSERT_TRUE(running.held());
    testing::write_text(root_of(h) / "m.ifc.floors" / "01-Level-1.ifc", "being written");
    auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error_text(), kSplitRunning);
    // Nothing of the running split was touched.
    EXPECT_EQ(testing::read_text(root_of(h) / "m.ifc.floors" / "01-Level-1.ifc"), "being written");
    EXPECT_FALSE(h.call("qel_ifc_split", {{"path", "other.ifc"}}).is_error());
  }
  auto again = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  EXPECT_FALSE(again.is_error()) << again.error_text();
}

TEST(IfcSplitCommand, ResultJsonKeepsKeyOrder) {
  std::vector<IfcPiece> pieces{{"01-A.ifc", "A", 3, 120}};
  EXPECT_EQ(split_result_json("m.ifc.floors", pieces).dump(),
            R"({"dir":"m.ifc.floors","pieces":[{"file":"01-A.ifc","name":"A","elements":3,"bytes":120}]})");
  EXPECT_EQ(split_result_json("m.ifc.floors", {}).dump(), R"({"dir":"m.ifc.floors","pieces":[]})");
}

}  // namespace
}  // namespace qel::ifcsplit
