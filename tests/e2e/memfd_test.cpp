// The bridge's body transport: the receiver takes only memfds that can no longer change.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/memfd.hpp"
#include "framework/sealed_body.hpp"

using namespace qel::fw;

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int memfd_with(const std::string& bytes, int seals) {
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  if (seals && fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::size_t>(CPU_COUNT(&set)) : 1;
}

}  // namespace

TEST(BridgeBody, SealedMemfdCarriesTheBytesExactly) {
  // Small bodies are read in one go, large ones in parts side by side: an odd size and a destination that does not
  // start on a page boundary put the parts' edges where a byte lost or read twice would show.
  for (std::size_t n : {std::size_t{1} << 20, (std::size_t{9} << 20) + 4097}) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + i / 4096 + 7);
    Fd f{sealed_memfd("body", data.data(), data.size())};
    ASSERT_GE(f.fd, 0);
    size_t size = 0;
    std::string why;
    ASSERT_TRUE(check_sealed_memfd(f.fd, &size, &why)) << why;
    EXPECT_EQ(size, data.size());
    std::vector<unsigned char> back(size + 3);
    ASSERT_TRUE(read_all(f.fd, back.data() + 3, size));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 3)) << n;
    // The sender cannot change it any more.
    EXPECT_LT(ftruncate(f.fd, 1), 0);
    EXPECT_LT(write(f.fd, "x", 1), 0);
  }
}

TEST(BridgeBody, EmptyBodyIsFine) {
  Fd f{sealed_memfd("body", nullptr, 0)};
  ASSERT_GE(f.fd, 0);
  size_t size = 1;
  std::string why;
  ASSERT_TRUE(check_sealed_memfd(f.fd, &size, &why)) << why;
  EXPECT_EQ(size, 0u);
}

TEST(BridgeBody, RefusesWhatCouldStillChange) {
  struct Case {
    const char* what;
    int seals;
  };
  const Case cases[] = {
      {"no seals", 0},
      {"may still shrink", F_SEAL_GROW | F_SEAL_WRITE},
      {"may still grow", F_SEAL_SHRINK | F_SEAL_WRITE},
      {"may still be written", F_SEAL_SHRINK | F_SEAL_GROW},
  };
  for (const auto& c : cases) {
    Fd f{memfd_with("content", c.seals)};
    ASSERT_GE(f.fd, 0) << c.what;
    size_t size = 0;
    std::string why;
    EXPECT_FALSE(check_sealed_memfd(f.fd, &size, &why)) << c.what;
    EXPECT_EQ(why, "body not sealed") << c.what;
  }
}

TEST(BridgeBody, RefusesAPlainFileAndAnOversizedBody) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  Fd r{pipes[0]}, w{pipes[1]};
  size_t size = 0;
  std::string why;
  EXPECT_FALSE(check_sealed_memfd(r.fd, &size, &why));
  EXPECT_EQ(why, "body not sealed");

  Fd big{memfd_create("big", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  ASSERT_GE(big.fd, 0);
  ASSERT_EQ(ftruncate(big.fd, static_cast<off_t>(max_body + 1)), 0);  // sparse: costs no memory
  ASSERT_EQ(fcntl(big.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
  EXPECT_FALSE(check_sealed_memfd(big.fd, &size, &why));
  EXPECT_EQ(why, "body too large");
}

TEST(BridgeBody, ReadAllFailsOnAShortFile) {
  Fd f{sealed_memfd("short", "abc", 3)};
  ASSERT_GE(f.fd, 0);
  char out[4];
  EXPECT_FALSE(read_all(f.fd, out, sizeof out));

  // Read in parts, only the last part comes up short.
  std::vector<unsigned char> data(std::size_t{16} << 20, 5);
  Fd big{sealed_memfd("short", data.data(), data.size())};
  ASSERT_GE(big.fd, 0);
  std::vector<unsigned char> back(data.size() + 1);
  EXPECT_FALSE(read_all(big.fd, back.data(), back.size()));
}

TEST(BridgeBody, LargeBodyTravelsInSealedPartsInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{4096}, (std::size_t{24} << 20) + 13}) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 13 + i / 4096);
    int fds[max_body_parts];
    std::size_t count = sealed_memfd_parts("body", data.data(), data.size(), fds);
    ASSERT_GE(count, 1u) << n;
    // Small bodies go whole; a large one in parts wherever there is a second core to write them.
    if (n < (std::size_t{8} << 20)) {
      EXPECT_EQ(count, 1u) << n;
    } else if (usable_cores() > 1) {
      EXPECT_GT(count, 1u) << n;
    }
    std::size_t sizes[max_body_parts], total = 0;
    std::string why;
    ASSERT_TRUE(check_sealed_parts(fds, count, sizes, &total, &why)) << why;
    EXPECT_EQ(total, n);
    // Into memory one byte off a page boundary, between two bytes that are not the body's.
    std::vector<unsigned char> back(n + 2, 0xab);
    ASSERT_TRUE(read_parts(fds, sizes, count, back.data() + 1));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 1)) << n;
    EXPECT_EQ(back.front(), 0xab) << n;
    EXPECT_EQ(back.back(), 0xab) << n;
    // Closed (a large body's off this thread); the word that they are comes once all of them are.
    std::promise<std::size_t> still_open;
    close_parts(fds, count, n, [&still_open, &fds, count] {
      std::size_t open = 0;
      for (std::size_t i = 0; i < count; ++i) open += fcntl(fds[i], F_GETFD) >= 0;
      still_open.set_value(open);
    });
    auto closed = still_open.get_future();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready) << n;
    EXPECT_EQ(closed.get(), 0u) << n;
  }
}

TEST(BridgeBody, PartsAreCheckedOneByOneAndInSum) {
  std::string why;
  std::size_t sizes[max_body_parts + 1], total = 0;
  Fd good{sealed_memfd("good", "abc", 3)};
  Fd loose{memfd_with("def", F_SEAL_SHRINK | F_SEAL_GROW)};
  ASSERT_GE(good.fd, 0);
  ASSERT_GE(loose.fd, 0);
  int one_loose[] = {good.fd, loose.fd};
  EXPECT_FALSE(check_sealed_parts(one_loose, 2, sizes, &total, &why));
  EXPECT_EQ(why, "body not sealed");

  // Each part within the bound, their sum beyond it (sparse: no memory).
  Fd big[3] = {{memfd_create("big", MFD_CLOEXEC | MFD_ALLOW_SEALING)},
               {memfd_create("big", MFD_CLOEXEC | MFD_ALLOW_SEALING)},
               {memfd_create("big", MFD_CLOEXEC | MFD_ALLOW_SEALING)}};
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ftruncate(big[i].fd, static_cast<off_t>(max_body / 2)), 0);
    ASSERT_EQ(fcntl(big[i].fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE), 0);
    fds[i] = big[i].fd;
  }
  EXPECT_FALSE(check_sealed_parts(fds, 3, sizes, &total, &why));
  EXPECT_EQ(why, "body too large");

  int many[max_body_parts + 1];
  for (auto& f : many) f = good.fd;
  EXPECT_FALSE(check_sealed_parts(many, 0, sizes, &total, &why));
  EXPECT_EQ(why, "body missing");
  EXPECT_FALSE(check_sealed_parts(many, max_body_parts + 1, sizes, &total, &why));
  EXPECT_EQ(why, "body missing");
}

TEST(BridgeBody, FileRangeGoesIntoSealedPartsWhole) {
  char dir_template[] = "/tmp/qel-body-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/f.bin";
  std::vector<unsigned char> data((std::size_t{20} << 20) + 4099);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
  {
    Fd w{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    ASSERT_EQ(write(w.fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  Fd file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(file.fd, 0);
  // From an odd offset, small (one part) and large (parts side by side).
  for (std::size_t at : {std::size_t{0}, std::size_t{5}})
    for (std::size_t n : {std::size_t{0}, std::size_t{3}, data.size() - at}) {
      auto range = SealedBody::file_range(file.fd, at, n);
      ASSERT_TRUE(range) << range.error();
      EXPECT_FALSE(range->filled());
      EXPECT_EQ(range->size(), n);
      auto body = range->fill();
      ASSERT_TRUE(body) << body.error();
      EXPECT_TRUE(body->filled());
      EXPECT_EQ(body->size(), n);
      for (std::size_t i = 0; i < body->parts(); ++i) EXPECT_LT(write(body->fd(i), "x", 1), 0) << "part " << i;
      auto back = body->read();
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ(back->size(), n);
      EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin() + static_cast<std::ptrdiff_t>(at))) << at << " " << n;
    }
  // The file ends before the range does: in the one part, and in the last of several.
  for (std::size_t n : {std::size_t{100}, data.size()}) {
    auto range = SealedBody::file_range(file.fd, data.size() - n + 1, n);
    ASSERT_TRUE(range) << range.error();
    auto body = range->fill();
    ASSERT_FALSE(body) << n;
    EXPECT_EQ(body.error(), "failed to fill whole buffer") << n;
  }
  unlink(path.c_str());
  rmdir(dir_template);
}

TEST(BridgeBody, RoomForALargeBodyHasItsPagesFaultedIn) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t n : {std::size_t{3} << 20, (std::size_t{17} << 20) + 5}) {
    const std::size_t mapped = (n + page - 1) / page * page;
    void* room = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(room, MAP_FAILED);
    std::vector<unsigned char> resident(mapped / page);
    ASSERT_EQ(mincore(room, mapped, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; }), 0) << n;
    {
      FaultIn faulting(room, n);
      faulting.join();
      faulting.join();  // a second join is a no-op, and so is the destructor's
    }
    ASSERT_EQ(mincore(room, mapped, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char c) { return c & 1; }),
              static_cast<std::ptrdiff_t>(resident.size())) << n;
    const auto* bytes = static_cast<const unsigned char*>(room);
    EXPECT_TRUE(std::all_of(bytes, bytes + n, [](unsigned char c) { return c == 0; })) << n;
    munmap(room, mapped);
  }
}
