// The model's folder inside the root is swapped for a link to a folder outside, and back, by another process as fast
// as it can, while the model is split again and again. Whatever each split answers, nothing outside the root may be
// read, removed, changed or created: the outside folder holds a model of its own and a filled output folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fixture.hpp"
#include "support/harness.hpp"
#include "support/swap.hpp"

namespace qel::ifcsplit {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using test::NameSwapper;
using test::tree_contents;
using test::write_file;

std::string storey_model(std::string_view name) {
  return testing::model_text("#1=IFCBUILDINGSTOREY('s',$,'" + std::string(name) +
                             "',$,$,$,$,$,.ELEMENT.,0.);\n#2=IFCWALL('w',$,'W',$,$,$,$,$,$);\n"
                             "#3=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#2),#1);\n");
}

TEST(SwappedModelFolder, TheSplitNeverReachesOutsideTheRoot) {
  Harness h;
  const fs::path root = h.documents() / "QEL";
  const fs::path outside = h.home() / "outside";
  write_file(root / "a" / "m.ifc", storey_model("Inside"));
  write_file(outside / "m.ifc", storey_model("Outside"));
  write_file(outside / "m.ifc.floors" / "keep.ifc", "outside, to keep");
  write_file(outside / "m.ifc.floors" / "01-Inside.ifc", "outside, not to be replaced");
  const auto before = tree_contents(outside);
  fs::create_directory_symlink(outside, root / "swap");

  NameSwapper swapper(root / "a", root / "swap", 200'000'000, 60);
  int split = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 5000 && (split < 20 || refused < 20) && std::chrono::steady_clock::now() < deadline; ++i) {
    auto a = h.call("qel_ifc_split", {{"path", "a/m.ifc"}});
    if (a.is_error()) {
      // Refused while the name led out of the root (the text follows what the name shows by the time it is
      // looked at); a split that got its descriptors is not disturbed by the swap.
      ASSERT_TRUE(a.error_text() == "bad path" || a.error_text() == "not found") << a.error_text() << ", round " << i;
      ++refused;
      continue;
    }
    ++split;
    ASSERT_EQ(a.value()["dir"], "a/m.ifc.floors") << "round " << i;
    ASSERT_EQ(a.value()["pieces"].size(), 1u) << "round " << i;
    ASSERT_EQ(a.value()["pieces"][0]["name"], "Inside") << "round " << i;
  }

  EXPECT_TRUE(swapper.stop()) << "the swapper could not swap";
  EXPECT_EQ(tree_contents(outside), before);
  // Both sides of the swap were met, so the splits really ran against it.
  EXPECT_GT(split, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qel::ifcsplit
