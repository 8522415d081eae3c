/*
 * Checks how the documents module turns request text into paths. safe_rel_path is run over a table
 * of inputs, each with its expected normalized path or the "bad path" error. The Resolve fixture
 * builds a temporary home holding a Documents folder and an "outside" folder beside it. Against
 * that home, docs_root and resolve_doc_path are driven through root creation, the fallback to
 * home, missing folders, and links that stay inside the root or leave it. Error texts are compared
 * exactly, so they are part of what the tests fix in place.
 */
#include "documents/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;
using scratch::Dir;

// An empty want means the input must be refused, so no case can expect an empty path as a success.
struct RelCase {
  std::string text;
  std::string want;  // "" = "bad path"
};

TEST(SafeRelPath, TextRules) {
  // Per the table, 160 bytes is the longest accepted component and 161 is refused; "a/" + c160
  // also passes, so this limit applies to each component, not to the whole path.
  const std::string c160(160, 'x');
  const std::string c161(161, 'x');
  // 400 bytes in total: three components of 99 bytes, one of 100 and three separators.
  const std::string p99(99, 'y');
  const std::string len400 = p99 + "/" + p99 + "/" + p99 + "/" + std::string(100, 'z');
  // If the pieces ever stop summing to 400, len400 and len401 no longer sit on either side of the
  // whole-path limit.
  ASSERT_EQ(len400.size(), 400u);
  // The extra byte makes the last component 101 bytes, far below the 160-byte component limit, so
  // only the length of the whole path can refuse len401.
  const std::string len401 = len400 + "d";

  // The rows pin these rules. Backslash and slash both become '/'. Empty components and a '.'
  // after a first component are dropped, but a leading '.' component is refused. Paths of more
  // than six components are refused. Device names like con, aux, nul, prn, com1 and lpt1 are
  // refused in any case and with any extension, yet com5, lpt4 and CONIN$ pass. Components
  // starting with '.' or ending in '.' or a space are refused. Control bytes (C0, DEL, C1),
  // <>:|?*" and non-UTF-8 bytes are refused.
  const RelCase cases[] = {
      {"", ""},
      {"a\\b", "a/b"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"a/./b", "a/b"},
      {"a\\\\b\\", "a/b"},
      {"a/.", "a"},
      {"plan.pdf", "plan.pdf"},
      {"./a", ""},
      {".", ""},
      {"..", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"/a", ""},
      {"\\a", ""},
      {"C:a", ""},
      {"c:\\a", ""},
      {"//server/share/a", ""},
      {"\\\\?\\C:\\a", ""},
      {"\\\\.\\pipe\\x", ""},
      {"/", ""},
      {"//", ""},
      {"a/b/c/d/e/f", "a/b/c/d/e/f"},
      {"a/b/c/d/e/f/g", ""},
      {len400, len400},
      {len401, ""},
      {c160, c160},
      {"a/" + c160, "a/" + c160},
      {c161, ""},
      {"con", ""},
      {"CON.pdf", ""},
      {"aux.tar.gz", ""},
      {"com1", ""},
      {"Lpt1.log", ""},
      {"nul", ""},
      {"a/prn/b", ""},
      {"com5", "com5"},
      {"lpt4", "lpt4"},
      {"CONIN$", "CONIN$"},
      {"console.pdf", "console.pdf"},
      {"x.con", "x.con"},
      {".hidden", ""},
      {"a/.git/b", ""},
      {"...", ""},
      {"name.", ""},
      {"name ", ""},
      {"a/b /c", ""},
      {" lead", " lead"},
      {"tab\there", ""},
      {"new\nline", ""},
      {std::string("nul\0l", 5), ""},
      {"del\x7f", ""},
      {"c1\xc2\x80x", ""},                 // U+0080
      {"c1\xc2\x9fx", ""},                 // U+009F
      {"nbsp\xc2\xa0x", "nbsp\xc2\xa0x"},  // U+00A0 is no control character
      {"a<b", ""},
      {"a>b", ""},
      {"a:b", ""},
      {"a|b", ""},
      {"a?b", ""},
      {"a*b", ""},
      {"a\"b", ""},
      {"Gr\xc3\xbc\xc3\x9f"
       "e.pdf",
       "Gr\xc3\xbc\xc3\x9f"
       "e.pdf"},                                                                                   // umlaut and sharp s
      {"\xe4\xb8\xad\xe6\x96\x87/\xe5\x9b\xbe.pdf", "\xe4\xb8\xad\xe6\x96\x87/\xe5\x9b\xbe.pdf"},  // Chinese
      {"bad\xff", ""},                                                                             // not UTF-8 at all
  };
  // Every accepted result must equal the expected path and be relative, and every refusal must
  // carry exactly "bad path".
  for (const auto& c : cases) {
    auto r = safe_rel_path(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << "accepted: " << c.text;
      EXPECT_EQ(r.error(), "bad path") << c.text;
    } else {
      ASSERT_TRUE(r) << "refused: " << c.text;
      EXPECT_EQ(*r, fs::path(c.want)) << c.text;
      EXPECT_FALSE(r->is_absolute());
    }
  }
}

// A documents root in a temporary home, with an "outside" folder beside it.
class Resolve : public ::testing::Test {
 protected:
  // tmp is declared before paths, so the temporary folder exists before this body fills the
  // optional resolver. Only "outside" is made here; the QEL root is left for docs_root to create.
  Resolve() {
    fw::PathResolver::Folders f;
    f.documents = tmp.path() / "Documents";
    f.home = tmp.path();
    paths.emplace(f, "test");
    fs::create_directories(outside());
  }
  // The root the tests expect docs_root to make, a QEL folder inside the documents folder;
  // comparisons wrap it in fs::canonical.
  fs::path root() const { return tmp.path() / "Documents" / "QEL"; }
  fs::path outside() const { return tmp.path() / "outside"; }
  Result<fs::path> resolve(std::string_view text, bool create) { return resolve_doc_path(*paths, text, create); }

  Dir tmp;
  std::optional<fw::PathResolver> paths;
};

// The root is not remembered between calls: after it is deleted, the next docs_root call makes it
// again.
TEST_F(Resolve, RootIsCreatedCanonicalAndCreatedAgainAfterDeletion) {
  auto r = docs_root(*paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::canonical(root()));
  fs::remove_all(root());
  auto again = docs_root(*paths);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::is_directory(root()));
}

// With only a home folder the root becomes home/QEL. With no folders at all, both docs_root and
// resolve_doc_path fail with "no Documents folder", before any path text is looked at.
TEST_F(Resolve, RootFallsBackToHomeThenFails) {
  fw::PathResolver::Folders f;
  f.home = tmp.path();
  auto r = docs_root(fw::PathResolver(f, "test"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, tmp.path() / "QEL");
  auto none = docs_root(fw::PathResolver({}, "test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no Documents folder");
  auto through = resolve_doc_path(fw::PathResolver({}, "test"), "a.pdf", true);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(), "no Documents folder");
}

// A regular file under the root's name makes folder creation fail, and the error carries the
// system's "(os error " text.
TEST_F(Resolve, RootThatCannotBeCreatedGivesTheSystemText) {
  fs::create_directories(tmp.path() / "Documents");
  scratch::put(root(), "a file where the folder belongs");
  auto r = docs_root(*paths);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
}

// The target file itself need not exist. Without create, a missing parent folder gives "not found"
// and makes nothing. With create, backslash paths are accepted and only the parent folders are
// made. A ".." is refused by the text rules even when creating.
TEST_F(Resolve, PlainTargetsAndNestedCreation) {
  auto top = resolve("plan.pdf", false);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, fs::canonical(root()) / "plan.pdf");

  auto missing = resolve("new/sub/file.pdf", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not found");
  EXPECT_FALSE(fs::exists(root() / "new"));

  auto made = resolve("new\\sub\\file.pdf", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, fs::canonical(root()) / "new" / "sub" / "file.pdf");
  EXPECT_TRUE(fs::is_directory(root() / "new" / "sub"));
  EXPECT_FALSE(fs::exists(*made));  // only the folders are made

  auto bad = resolve("new/../x", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "bad path");
}

// The failure must leave no piece file beside f.txt and leave f.txt's contents untouched.
TEST_F(Resolve, ParentThatIsAFileCannotBeCreatedUnder) {
  fs::create_directories(root());
  scratch::put(root() / "f.txt", "x");
  auto r = resolve("f.txt/sub/x.pdf", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(root() / "f.txt.part"));
  EXPECT_EQ(scratch::get(root() / "f.txt"), "x");
}

// A link inside the root that points outside is refused as "bad path" in both modes. The target
// file exists behind it, so the refusal comes from where the path leads, not from a missing file.
TEST_F(Resolve, LinkToAFolderOutsideTheRoot) {
  fs::create_directories(root());
  fs::create_directory_symlink(outside(), root() / "out");
  scratch::put(outside() / "secret.txt", "outside");

  for (bool create : {false, true}) {
    auto r = resolve("out/secret.txt", create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad path") << create;
  }
  // A missing folder beneath the link: refused before anything is made when creating, not found otherwise.
  auto created = resolve("out/deep/er/x.pdf", true);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "bad path");
  auto looked = resolve("out/deep/x.pdf", false);
  ASSERT_FALSE(looked);
  EXPECT_EQ(looked.error(), "not found");
  EXPECT_FALSE(fs::exists(outside() / "deep"));
  // Exactly one entry, secret.txt, shows that no "deep" folder or anything else was made outside.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
}

// Links that stay inside are followed, and the answer keeps the link's name: alias/x.pdf, not
// real/x.pdf. A final component that is itself a link is refused, whether it points at a file,
// nowhere, or a folder.
TEST_F(Resolve, LinksThatStayInsideAreFollowedButATargetLinkIsRefused) {
  fs::create_directories(root() / "real");
  fs::create_directory_symlink(root() / "real", root() / "alias");
  auto inside = resolve("alias/x.pdf", true);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, fs::canonical(root()) / "alias" / "x.pdf");

  scratch::put(root() / "real" / "a.pdf", "a");
  fs::create_symlink(root() / "real" / "a.pdf", root() / "link.pdf");
  fs::create_symlink(outside() / "nothing", root() / "dangling.pdf");
  for (const char* t : {"link.pdf", "dangling.pdf", "alias"}) {
    for (bool create : {false, true}) {
      auto r = resolve(t, create);
      ASSERT_FALSE(r) << t;
      EXPECT_EQ(r.error(), "bad path") << t;
    }
  }
}

// Relative links resolve from their own folder. real/zigzag goes from root/real through ../real
// back to root/real, then up three levels to the temporary home and into outside. It passes
// through the root on the way but ends above it, so it is refused. loop names itself and gives
// "not found" in both modes.
TEST_F(Resolve, RelativeLinksMoveInsideTheRootButNeverAboveIt) {
  fs::create_directories(root() / "real" / "deep");
  fs::create_directory_symlink("real/deep", root() / "near");         // down
  fs::create_directory_symlink("../real", root() / "real" / "back");  // up and down again
  fs::create_directory_symlink("../../outside", root() / "up");       // above the root
  fs::create_directory_symlink("../real/../../../outside", root() / "real" / "zigzag");
  fs::create_directory_symlink("loop", root() / "loop");
  scratch::put(outside() / "secret.txt", "outside");
  struct Case {
    const char* text;
    const char* looked;   // the answer without creating; nullptr: resolves
    const char* created;  // the answer when creating
  };
  const Case cases[] = {
      {"near/x.pdf", nullptr, nullptr},          {"real/back/deep/x.pdf", nullptr, nullptr},
      {"up/secret.txt", "bad path", "bad path"}, {"real/zigzag/secret.txt", "bad path", "bad path"},
      {"up/new/x.pdf", "not found", "bad path"}, {"loop/x.pdf", "not found", "not found"},
  };
  for (const auto& c : cases) {
    for (bool create : {false, true}) {
      const char* want = create ? c.created : c.looked;
      auto r = resolve(c.text, create);
      if (!want) {
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        // The expected path is the request text under the root, so links are followed without
        // their names being replaced.
        EXPECT_EQ(*r, fs::canonical(root()) / c.text);
      } else {
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), want) << c.text << " " << create;
      }
    }
  }
  // Still only secret.txt outside after every case in both modes.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
}

// A folder link whose target is missing: creating must fail without making the target, so folder
// creation does not go through the link.
TEST_F(Resolve, DanglingLinkOnTheWayCreatesNothing) {
  fs::create_directories(root());
  fs::create_directory_symlink(outside() / "later", root() / "later");
  auto r = resolve("later/x.pdf", true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(outside() / "later"));
}

// Equal paths count as inside, and a shared string prefix does not: "/a/QELx" starts with "/a/QEL"
// but lies outside it.
TEST(LiesInside, ComparesWholeComponents) {
  EXPECT_TRUE(lies_inside("/a/QEL", "/a/QEL"));
  EXPECT_TRUE(lies_inside("/a/QEL/x/y", "/a/QEL"));
  EXPECT_FALSE(lies_inside("/a/QELx", "/a/QEL"));
  EXPECT_FALSE(lies_inside("/a", "/a/QEL"));
  EXPECT_FALSE(lies_inside("/b/QEL", "/a/QEL"));
}

}  // namespace
}  // namespace qel::documents
