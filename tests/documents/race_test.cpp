// A folder inside the root is swapped for a link to a folder outside, and back, by another process as fast as it
// can, while the file commands run on paths through it. Whatever each command answers, nothing outside the root may
// be read, changed or created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "framework/fd.hpp"
#include "support/harness.hpp"

namespace qel::documents {
namespace {

namespace fs = std::filesystem;
using fw::CommandAnswer;
using test::bytes_of;
using test::Harness;
using test::read_file;
using test::text_of;
using test::write_file;

// Exchanges the two names until killed, at most `rounds` times and for at most `seconds`. Only system calls run
// after fork.
[[noreturn]] void swapper(const char* a, const char* b, long rounds, int seconds) {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (long i = 0; i < rounds; ++i) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) _exit(3);
    if ((i & 1023) == 0) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec > seconds) _exit(0);
    }
  }
  _exit(0);
}

std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
  return out;
}

TEST(SwappedFolder, NothingOutsideTheRootIsReadChangedOrCreated) {
  Harness h;
  const fs::path root = h.documents() / "QEL";
  const fs::path outside = h.home() / "outside";
  write_file(outside / "s.txt", "outside bytes");
  write_file(outside / "d.txt", "outside, to keep");
  write_file(outside / "only-outside.txt", "x");
  write_file(root / "box" / "s.txt", "inside");
  const auto before = contents(outside);
  fs::create_directory_symlink(outside, root / "swap");
  // The real folder keeps its descriptor wherever its name goes: the test puts files back through it.
  fw::UniqueFd box(::open((root / "box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(box);

  const std::string a = (root / "box").string(), b = (root / "swap").string();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) swapper(a.c_str(), b.c_str(), 200'000'000, 60);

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

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the swapper could not swap";
  EXPECT_EQ(contents(outside), before);
  // Both sides of the swap were met, so the commands really ran against it.
  EXPECT_GT(inside_reads, 0);
  EXPECT_GT(refused_reads, 0);
}

}  // namespace
}  // namespace qel::documents
