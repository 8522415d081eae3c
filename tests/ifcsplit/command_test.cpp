// The split command through the real dispatcher, with a documents root in a private HOME.
#include "ifcsplit/command.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Links the user put in the output folder stay and are never written through; one under a piece's name is replaced
// by the piece, as a piece written over it would replace it.
TEST(IfcSplitCommand, LinksInTheOutputFolderAreNeverWrittenThrough) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  const fs::path target = h.home() / "elsewhere.txt";
  testing::write_text(target, "keep");
  fs::path out = root_of(h) / "m.ifc.floors";
  fs::create_directories(out);
  fs::create_symlink(target, out / "01-Level-1.ifc.part");
  fs::create_symlink(target, out / "01-Level-1.ifc");
  auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(test::read_file(target), "keep");
  EXPECT_TRUE(fs::is_symlink(out / "01-Level-1.ifc.part"));
  EXPECT_FALSE(fs::is_symlink(out / "01-Level-1.ifc"));
  EXPECT_EQ(a.value()["pieces"][0]["bytes"], fs::file_size(out / "01-Level-1.ifc"));
}

// A folder of the user's where a piece goes would stay in its way: the split is refused before anything is written.
TEST(IfcSplitCommand, AFolderUnderAPieceFileNameIsRefused) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  test::write_file(root_of(h) / "m.ifc.floors" / "01-Level-1.ifc" / "mine.txt", "mine");
  const auto before = test::tree_contents(root_of(h));
  auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_TRUE(a.is_error());
  EXPECT_EQ(a.error_text(), os_error_text(EISDIR));
  EXPECT_EQ(test::tree_contents(root_of(h)), before);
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

// A model of `storeys` storeys, each holding one wall whose text carries `filler` bytes: pieces of a chosen size.
std::string storeys_model(int storeys, std::size_t filler) {
  std::string data;
  for (int i = 1; i <= storeys; ++i) {
    const int s = 3 * i, w = s + 1, c = s + 2;
    data += fmt::format("#{}=IFCBUILDINGSTOREY('s',$,'Level {}',$,$,$,$,$,.ELEMENT.,0.);\n", s, i);
    data += fmt::format("#{}=IFCWALL('w',$,'{}',$,$,$,$,$,$);\n", w, std::string(filler, 'w'));
    data += fmt::format("#{}=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#{}),#{});\n", c, w, s);
  }
  return testing::model_text(data);
}

// Entries of the model's folder that the page does not see: a split leaves none behind.
std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

// The model, split once, is replaced by `next` and split again while `fault` is in force: the second split answers
// `error`, leaves the earlier pieces byte for byte and removes all it wrote; once the fault is gone, the new pieces
// take their place.
void expect_failed_resplit_keeps_pieces(Harness& h, const std::string& next, const std::string& error,
                                        const std::function<std::function<void()>()>& fault) {
  put_model(h, "m.ifc", storeys_model(3, 100'000));
  auto first = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_FALSE(first.is_error()) << first.error_text();
  const fs::path out = root_of(h) / "m.ifc.floors";
  fs::create_directories(out / "notes");
  testing::write_text(out / "notes" / "n.txt", "kept");
  const auto before = test::tree_contents(out);
  ASSERT_EQ(before.size(), 5u);

  put_model(h, "m.ifc", next);
  {
    auto undo = fault();
    auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
    undo();
    ASSERT_TRUE(a.is_error()) << a.value().dump();
    EXPECT_EQ(a.error_text(), error);
  }
  EXPECT_EQ(test::tree_contents(out), before);
  EXPECT_EQ(hidden_entries(root_of(h)), std::vector<std::string>{});

  fs::remove(root_of(h) / "m.ifc");
  put_model(h, "m.ifc", storeys_model(4, 1000));
  auto again = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_FALSE(again.is_error()) << again.error_text();
  EXPECT_EQ(again.value()["pieces"].size(), 4u);
  EXPECT_EQ(fs::file_size(out / "01-Level-1.ifc"), again.value()["pieces"][0]["bytes"]);
  EXPECT_EQ(testing::read_text(out / "notes" / "n.txt"), "kept");
  EXPECT_EQ(hidden_entries(root_of(h)), std::vector<std::string>{});
}

TEST(IfcSplitCommand, AResplitOfABadModelLeavesTheEarlierPieces) {
  Harness h;
  expect_failed_resplit_keeps_pieces(h, "HELLO;\nDATA;\n", "not an IFC file", [] { return [] {}; });
}

// The documents root on a small file system of its own (as root; skipped elsewhere): 16 MiB hold the first model
// with its pieces and then the larger model, but not the larger model's pieces beside them.
TEST(IfcSplitCommand, AResplitOnAFullDiskLeavesTheEarlierPieces) {
  Harness h;
  fs::create_directories(root_of(h));
  if (::mount("tmpfs", root_of(h).c_str(), "tmpfs", 0, "size=16m") != 0)
    GTEST_SKIP() << "no file system of our own: " << os_error_text(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root_of(h)};
  expect_failed_resplit_keeps_pieces(h, storeys_model(15, 600'000), os_error_text(ENOSPC), [] { return [] {}; });
}

// The same where the writer fails: the file size limit stops the first piece past 1 MB.
TEST(IfcSplitCommand, AResplitWhoseWriterFailsLeavesTheEarlierPieces) {
  Harness h;
  expect_failed_resplit_keeps_pieces(h, storeys_model(4, 2'000'000), os_error_text(EFBIG), [] {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 1'000'000;
    auto* was = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    return std::function<void()>([old, was] {
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, was);
    });
  });
}

// What crashed splits left beside the output folder goes when the model is split again: their pieces, with their
// lock; a folder of the user's that was in them moves into the output folder. A hidden folder in use (its lock held)
// and names that are not of this kind stay.
TEST(IfcSplitCommand, LeftoversOfACrashedSplitAreRemovedUnlessInUse) {
  Harness h;
  put_model(h, "m.ifc", testing::model_text(kStorey));
  ASSERT_FALSE(h.call("qel_ifc_split", {{"path", "m.ifc"}}).is_error());
  const fs::path stale = root_of(h) / ".m.ifc.floors.split-Ab12Cd";
  testing::write_text(root_of(h) / ".m.ifc.floors.split-Ab12Cd7", "not ours");
  fs::create_directories(stale / "keep");
  testing::write_text(stale / "keep" / "k.txt", "k");
  testing::write_text(stale / "02-Level-2.ifc.part", "partial");
  testing::write_text(stale / ".lock", "");
  const fs::path busy = root_of(h) / ".m.ifc.floors.split-Zz99Yy";
  fs::create_directories(busy);
  testing::write_text(busy / "01-Level-1.ifc.part", "being written");
  fw::UniqueFd held(::open((busy / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(testing::read_text(root_of(h) / "m.ifc.floors" / "keep" / "k.txt"), "k");
  EXPECT_EQ(testing::read_text(busy / "01-Level-1.ifc.part"), "being written");
  EXPECT_EQ(testing::read_text(root_of(h) / ".m.ifc.floors.split-Ab12Cd7"), "not ours");
  EXPECT_EQ(hidden_entries(root_of(h)).size(), 2u);
  EXPECT_EQ(hidden_entries(root_of(h) / "m.ifc.floors"), std::vector<std::string>{});
}

// Each piece's path, as the page names it, must pass the path rules: a split whose pieces would be unreachable is
// refused before anything is written, naming the limit; at the limit the page reads and deletes what it answers.
TEST(IfcSplitCommand, PiecePathsPassThePathRulesOrNothingIsWritten) {
  const std::string folders = std::string(150, 'a') + "/" + std::string(150, 'b') + "/";
  std::string wide;  // 40 letters of four bytes each
  for (int i = 0; i < 40; ++i) wide += "\xF0\xA0\xAE\xB7";
  struct Case {
    std::string model;
    std::string storey;
    std::string error;  // none: split, and the piece read and deleted
  } cases[] = {
      {folders + std::string(71, 'c') + ".ifc", "My Storey", "piece path too long (401 bytes, the limit is 400)"},
      {folders + std::string(70, 'c') + ".ifc", "My Storey", ""},  // "/01-My-Storey.ifc" makes 400 bytes
      {"m.ifc", wide, "piece file name too long (167 bytes, the limit is 160)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.size());
    Harness h;
    put_model(h, c.model,
              testing::model_text("#1=IFCBUILDINGSTOREY('s',$,'" + c.storey +
                                  "',$,$,$,$,$,.ELEMENT.,0.);\n"
                                  "#2=IFCWALL('w',$,'W',$,$,$,$,$,$);\n"
                                  "#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);\n"));
    const auto before = test::tree_contents(root_of(h));
    auto a = h.call("qel_ifc_split", {{"path", c.model}});
    if (!c.error.empty()) {
      ASSERT_TRUE(a.is_error()) << a.value().dump();
      EXPECT_EQ(a.error_text(), c.error);
      EXPECT_EQ(test::tree_contents(root_of(h)), before);
      continue;
    }
    ASSERT_FALSE(a.is_error()) << a.error_text();
    const std::string piece =
        a.value()["dir"].get<std::string>() + "/" + a.value()["pieces"][0]["file"].get<std::string>();
    auto read = h.call("qel_read", {{"path", piece}, {"at", 0}, {"len", 100}});
    ASSERT_EQ(read.kind(), fw::CommandAnswer::Kind::raw) << piece.size() << ": " << read.error_text();
    EXPECT_TRUE(test::text_of(read.bytes()).starts_with("ISO-10303-21;"));
    auto del = h.call("qel_delete", {{"path", piece}});
    EXPECT_FALSE(del.is_error()) << del.error_text();
    EXPECT_FALSE(fs::exists(root_of(h) / piece));
  }
}

// Models that other tools open: a UTF-8 byte-order mark before the header, and CR alone as the line end.
TEST(IfcSplitCommand, ModelsWithAByteOrderMarkOrCrLineEndsSplit) {
  std::string cr_only = testing::model_text(kStorey);
  std::replace(cr_only.begin(), cr_only.end(), '\n', '\r');
  struct Case {
    const char* what;
    std::string model;
    std::string header;  // as each piece begins
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF" + testing::model_text(kStorey),
       "\xEF\xBB\xBF" + std::string(testing::kHeader)},
      {"CR line ends", cr_only, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    put_model(h, "m.ifc", c.model);
    auto a = h.call("qel_ifc_split", {{"path", "m.ifc"}});
    ASSERT_FALSE(a.is_error()) << a.error_text();
    ASSERT_EQ(a.value()["pieces"].size(), 1u);
    EXPECT_EQ(a.value()["pieces"][0]["name"], "Level 1");
    EXPECT_EQ(a.value()["pieces"][0]["elements"], 1);
    const std::string piece = testing::read_text(root_of(h) / "m.ifc.floors" / "01-Level-1.ifc");
    const std::string header = c.header.empty() ? cr_only.substr(0, testing::kHeader.size()) : c.header;
    EXPECT_TRUE(piece.starts_with(header + "#1=IFCBUILDINGSTOREY(")) << piece;
    EXPECT_TRUE(piece.ends_with("(#2),#1);\n" + std::string(kTrailer))) << piece;
  }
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
