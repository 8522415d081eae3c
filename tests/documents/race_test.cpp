// A folder inside the root is swapped for a link to a folder outside, and back, by another process as fast as it
// can, while the file commands run on paths through it. Whatever each command answers, nothing outside the root may
// be read, changed or created.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "framework/fd.hpp"
#include "support/harness.hpp"
#include "support/swap.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;
using fw::CommandAnswer;
using test::bytes_of;
using test::Harness;
using test::NameSwapper;
using test::text_of;
using test::tree_contents;
using test::write_file;

TEST(SwappedFolder, NothingOutsideTheRootIsReadChangedOrCreated) {
  Harness h;
  const fs::path root = h.documents() / "QEL";
  const fs::path outside = h.home() / "outside";
  write_file(outside / "s.txt", "outside bytes");
  write_file(outside / "d.txt", "outside, to keep");
  write_file(outside / "only-outside.txt", "x");
  write_file(root / "box" / "s.txt", "inside");
  const auto before = tree_contents(outside);
  fs::create_directory_symlink(outside, root / "swap");
  // The real folder keeps its descriptor wherever its name goes: the test puts files back through it.
  fw::UniqueFd box(::open((root / "box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(box);

  NameSwapper swapper(root / "box", root / "swap", 200'000'000, 60);

  int inside_reads = 0, refused_reads = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 1500 && std::chrono::steady_clock::now() < deadline; ++i) {
    fw::UniqueFd put(::openat(box.get(), "d.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    auto read = h.call("qel_read", {{"path", "box/s.txt"}, {"at", 0}, {"len", 100}});
    if (read.kind() == CommandAnswer::Kind::raw) {
      ASSERT_EQ(text_of(read.bytes()), "inside") << "round " << i;
      ++inside_reads;
    } else {
      ++refused_reads;
    }
    auto list = h.call("qel_list", {{"dir", "box"}});
    if (list.kind() == CommandAnswer::Kind::json) {
      for (const auto& e : list.value()) ASSERT_NE(e.at("name"), "only-outside.txt") << "round " << i;
    }
    h.call("qel_delete", {{"path", "box/d.txt"}});
    h.call_raw("qel_write", bytes_of("w"), {{"x-qel-path", "box/w.txt"}, {"x-qel-at", "0"}, {"x-qel-last", "1"}});
    h.call_raw("qel_write", bytes_of("n"),
               {{"x-qel-path", "box/new" + std::to_string(i % 10) + "/deeper/n.txt"}, {"x-qel-at", "0"}});
  }

  EXPECT_TRUE(swapper.stop()) << "the swapper could not swap";
  EXPECT_EQ(tree_contents(outside), before);
  // Both sides of the swap were met, so the commands really ran against it.
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(refused_reads, 0);
}

}  // namespace
}  // namespace qel::documents
