#include "ai/relay.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ai/engine.hpp"
#include "ai/fixture.hpp"
#include "ai/folder_files.hpp"
#include "framework/fd.hpp"
#include "main/shell_app.hpp"
#include "main/startup.hpp"
#include "support/failing_locks.hpp"
#include "support/owner.hpp"
#include "support/swap.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

const std::string chat = R"({"messages":[{"role":"user","content":"hello"}]})";

struct AiHarness : test::Harness {
  AiHarness() = default;
  explicit AiHarness(ai::AiTestSettings settings) : test::Harness(with(std::move(settings))) {}
  static Options with(ai::AiTestSettings settings) {
    Options o;
    o.edit_builder = [settings = std::move(settings)](fw::AppBuilder& b) {
      b.manage<ai::AiTestSettings>(std::make_shared<ai::AiTestSettings>(settings));
    };
    return o;
  }
  fs::path own() const { return data_home() / "com.velmorworks.qelsketch" / "ai"; }
  fs::path family(const char* id) const { return data_home() / id / "ai"; }
  fw::CommandAnswer ask(const std::string& body = chat) { return call_raw("qel_ai", test::bytes_of(body)); }
  std::optional<ai::RunningEngine> engine() {
    auto& a = app().state<ai::Ai>();
    std::lock_guard lock(a.lock);
    return a.slot;
  }
  ~AiHarness() { ai::clear_engine(app()); }
};

std::string text(const fw::CommandAnswer& a) {
  return a.is_error() ? "error:" + a.error_text() : test::text_of(a.bytes());
}

// A JSON answer as its text, an error as "error:" and its text.
std::string outcome(const fw::CommandAnswer& a) { return a.is_error() ? "error:" + a.error_text() : a.value().dump(); }

// The staging folders in a folder, and the names of the files in them.
std::vector<std::string> staged(const fs::path& own) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(own, ec))
    if (e.path().filename().string().starts_with("."))
      for (const auto& f : fs::directory_iterator(e.path(), ec)) out.push_back(f.path().filename().string());
  return out;
}

bool has_staging(const fs::path& own) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(own, ec))
    if (e.path().filename().string().starts_with(".")) return true;
  return false;
}

// "engine.ok" naming `name`, then white space up to `length` bytes in all; with `sparse`, a hole up to that length
// (it reads as zero bytes and takes no room on disk).
void write_marker(const fs::path& p, const std::string& name, off_t length, bool sparse) {
  std::string text = name;
  if (!sparse) text.resize(static_cast<std::size_t>(length), ' ');
  test::write_file(p, text);
  if (sparse) {
    ASSERT_EQ(::truncate(p.c_str(), length), 0);
  }
}

// Another process that holds the lock of the plain file `p` (opened for reading and writing, made when missing)
// until it is released.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& p) {
    const std::string path = p.string();
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char c = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

const std::string busy = "error:another program is filling this AI folder";

// A model of `size` bytes that takes no room on disk.
void sparse_model(const fs::path& dir, off_t size) {
  fw::UniqueFd f(::open((dir / "model.gguf").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
  ASSERT_EQ(::ftruncate(f.get(), size), 0);
}

}  // namespace

TEST(AiChat, FirstCallStartsThenReuses) {
  AiHarness h;
  test::install_engine(h.own());
  EXPECT_EQ(text(h.ask()), chat);
  EXPECT_EQ(text(h.ask("{\"second\":true}")), "{\"second\":true}");
  auto s = test::starts(h.own());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ngl, "999");
  EXPECT_EQ(h.engine()->child->pid(), s[0].pid);
}

TEST(AiChat, EngineKilledFromOutsideIsReplaced) {
  AiHarness h;
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto first = h.engine()->child;
  ::kill(first->pid(), SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return first->ended(); }));
  EXPECT_EQ(text(h.ask()), chat);
  EXPECT_EQ(test::starts(h.own()).size(), 2u);
}

TEST(AiChat, GpuStartFailingFallsBackToCpu) {
  AiHarness h;
  test::install_engine(h.own());
  test::write_file(h.own() / "fake-exit", "999");
  EXPECT_EQ(text(h.ask()), chat);
  auto s = test::starts(h.own());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].ngl, "999");
  EXPECT_EQ(s[1].ngl, "0");
}

// An engine that exits at once, and one that never gets ready within the health limit (its steps scaled down). The
// error names the log in the program's data folder that holds what the last start wrote.
TEST(AiChat, BothStartsFailing) {
  ai::AiTestSettings scaled;
  scaled.health = {std::chrono::milliseconds(20), std::chrono::milliseconds(400)};
  for (auto [order, content, said] :
       {std::tuple{"fake-exit", "", "exiting as told with -ngl 0\n"}, std::tuple{"fake-health-503", "100000000", ""}}) {
    AiHarness h(scaled);
    test::install_engine(h.own());
    test::write_file(h.own() / order, content);
    const fs::path log = h.data_home() / "com.velmorworks.qelsketch" / "engine.log";
    EXPECT_EQ(text(h.ask()), "error:the local AI could not start (what it wrote is in " + log.string() + ")") << order;
    EXPECT_EQ(test::read_file(log), said) << order;
    EXPECT_EQ(test::starts(h.own()).size(), 2u) << order;
    EXPECT_FALSE(h.engine()) << order;
  }
}

// Chats that wait while one start runs share its outcome: a start that failed is not tried again for them. A chat
// that comes after it starts afresh.
TEST(AiChat, ChatsWaitingForOneStartShareItsOutcome) {
  ai::AiTestSettings scaled;
  scaled.health = {std::chrono::milliseconds(50), std::chrono::milliseconds(1500)};
  AiHarness h(scaled);
  test::install_engine(h.own());
  test::write_file(h.own() / "fake-health-503", "100000000");
  std::vector<std::string> answers(4);
  std::vector<std::thread> chats;
  chats.emplace_back([&] { answers[0] = text(h.ask()); });
  ASSERT_TRUE(test::eventually([&] { return test::starts(h.own()).size() == 1; })) << "no start under way";
  for (int i = 1; i < 4; ++i) chats.emplace_back([&, i] { answers[i] = text(h.ask()); });
  for (auto& t : chats) t.join();
  const std::string failed = answers[0];
  EXPECT_TRUE(failed.starts_with("error:the local AI could not start")) << failed;
  for (const auto& a : answers) EXPECT_EQ(a, failed);
  EXPECT_EQ(test::starts(h.own()).size(), 2u);  // one start step: the GPU try and the CPU try

  EXPECT_EQ(text(h.ask()), failed);
  EXPECT_EQ(test::starts(h.own()).size(), 4u);
}

// The answers being read hold at most the budget together; later reads wait their turn and still get their answer
// whole. One answer larger than the whole budget is refused, not waited for.
TEST(AiChat, AnswersBeingReadStayWithinTheBudget) {
  constexpr std::size_t answer = std::size_t{3} << 19;  // 1.5 MiB
  for (const char* mode : {"barrier 4", "chunked"}) {
    ai::AiTestSettings s;
    s.answers = std::make_shared<ai::AnswerBudget>(std::size_t{2} << 20);  // room for one answer at a time
    AiHarness h(s);
    test::install_engine(h.own());
    test::write_file(h.own() / "fake-chat", mode);
    std::vector<fw::CommandAnswer> answers(4, fw::CommandAnswer::error("<no answer>"));
    std::vector<std::thread> chats;
    for (int i = 0; i < 4; ++i)
      chats.emplace_back([&, i] { answers[i] = h.ask(std::string(answer, static_cast<char>('a' + i))); });
    for (auto& t : chats) t.join();
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(answers[i].kind(), fw::CommandAnswer::Kind::raw) << mode << ": " << test::error_of(answers[i]);
      EXPECT_EQ(answers[i].bytes().size(), answer) << mode;
      EXPECT_EQ(std::count(answers[i].bytes().begin(), answers[i].bytes().end(), 'a' + i),
                static_cast<std::ptrdiff_t>(answer))
          << mode;
    }
    EXPECT_GE(s.answers->peak(), answer) << mode;  // an answer is held whole while it is read
    EXPECT_LE(s.answers->peak(), s.answers->capacity()) << mode;
    EXPECT_EQ(s.answers->held(), 0u) << mode;

    EXPECT_EQ(text(h.ask(std::string(std::size_t{3} << 20, 'x'))), "error:the local AI's answer is too large") << mode;
    EXPECT_EQ(s.answers->held(), 0u) << mode;
  }
}

TEST(AiChat, BodySizes) {
  AiHarness h;
  test::install_engine(h.own());
  std::string big(ai::max_chat_body, 'x');
  big.front() = '"';
  big.back() = '"';
  auto a = h.ask(big);
  ASSERT_EQ(a.kind(), fw::CommandAnswer::Kind::raw) << test::error_of(a);
  EXPECT_TRUE(a.bytes() == test::bytes_of(big));
  EXPECT_EQ(text(h.ask(big + "x")), "error:bad size");
  EXPECT_EQ(text(h.ask("")), "error:bad size");
  EXPECT_EQ(text(h.call("qel_ai", {{"messages", 1}})), "error:raw body expected");
}

TEST(AiChat, NoLocalAi) {
  AiHarness h;
  EXPECT_EQ(text(h.ask()), "error:no local AI");
  test::install_engine(h.own(), false);  // an engine without a model
  EXPECT_EQ(text(h.ask()), "error:no local AI");
  EXPECT_TRUE(test::starts(h.own()).empty());

  test::ShellApp shell;  // no per-user data folder at all
  auto r = ai::ai_chat_blocking(*shell.app, test::bytes_of(chat));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no folder");
}

// Readiness and the engine start take the same engine program or refuse alike: the page is never told the AI is
// ready when the start would not run it. Others may write the AI folder, so links and FIFOs there do not count.
// Links in the AI folder are followed to what the user or root owns; the engine that runs is the one readiness saw.
TEST(AiChat, ReadinessAndTheStartAgreeOnWhatEngineIsInPlace) {
  const std::string sub = "e-0123456789ab";
  using Plant = std::function<void(const fs::path& own, const fs::path& elsewhere)>;
  struct Case {
    const char* layout;
    Plant plant;
    const char* engine;        // relative to the AI folder; empty: not ready
    bool runs_elsewhere;       // the engine works in the folder outside (its working folder is the linked one)
    bool needs_root = false;   // a file of another user is planted
    bool sub_unnamed = false;  // the sub-folder holds the engine, but the marker that names it is refused
  } cases[] = {
      {"sub-folder with the engine",
       [&](const fs::path& own, const fs::path&) { test::install_engine(own / sub, false); },
       "e-0123456789ab/llama-server", false},
      {"sub-folder a link to a folder with the engine",
       [&](const fs::path& own, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, own / sub); },
       "e-0123456789ab/llama-server", true},
      {"sub-folder a link to another user's folder",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, own / sub);
         ASSERT_TRUE(test::give_away(elsewhere));
       },
       "", false, true},
      {"sub-folder a link to a file",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / ai::engine_file_name, own / sub);
       },
       "", false},
      {"engine in the sub-folder a link to the engine",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_directories(own / sub);
         fs::create_symlink(elsewhere / ai::engine_file_name, own / sub / ai::engine_file_name);
       },
       "e-0123456789ab/llama-server", false},
      {"engine in the sub-folder a FIFO",
       [&](const fs::path& own, const fs::path&) {
         fs::create_directories(own / sub);
         ASSERT_EQ(::mkfifo((own / sub / ai::engine_file_name).c_str(), 0755), 0);
       },
       "", false},
      {"sub-folder without the engine",
       [&](const fs::path& own, const fs::path&) { fs::create_directories(own / sub); }, "", false},
      {"flat engine", [&](const fs::path& own, const fs::path&) { test::install_engine(own, false); }, "llama-server",
       false},
      {"flat engine a link to the engine",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / ai::engine_file_name, own / ai::engine_file_name);
       },
       "llama-server", false},
      {"flat engine a link to a link to the engine",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / ai::engine_file_name, elsewhere / "again");
         fs::create_symlink(elsewhere / "again", own / ai::engine_file_name);
       },
       "llama-server", false},
      {"flat engine a link to another user's engine",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / ai::engine_file_name, own / ai::engine_file_name);
         ASSERT_TRUE(test::give_away(elsewhere / ai::engine_file_name));
       },
       "", false, true},
      {"flat engine a link to a FIFO",
       [&](const fs::path& own, const fs::path& elsewhere) {
         ASSERT_EQ(::mkfifo((elsewhere / "fifo").c_str(), 0755), 0);
         fs::create_symlink(elsewhere / "fifo", own / ai::engine_file_name);
       },
       "", false},
      {"flat engine a link to nothing",
       [&](const fs::path& own, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere / "missing", own / ai::engine_file_name);
       },
       "", false},
      {"flat engine a FIFO",
       [&](const fs::path& own, const fs::path&) {
         ASSERT_EQ(::mkfifo((own / ai::engine_file_name).c_str(), 0755), 0);
       },
       "", false},
      {"the marker a link to a marker",
       [&](const fs::path& own, const fs::path& elsewhere) {
         test::install_engine(own / sub, false);
         test::write_file(elsewhere / "marker", sub);
         fs::remove(own / "engine.ok");
         fs::create_symlink(elsewhere / "marker", own / "engine.ok");
       },
       "e-0123456789ab/llama-server", false},
      {"the marker a link to another user's marker",
       [&](const fs::path& own, const fs::path& elsewhere) {
         test::install_engine(own / sub, false);
         test::write_file(elsewhere / "marker", sub);
         ASSERT_TRUE(test::give_away(elsewhere / "marker"));
         fs::remove(own / "engine.ok");
         fs::create_symlink(elsewhere / "marker", own / "engine.ok");
       },
       "", false, true, true},
      // The model goes to the engine by its path, which the engine opens as it likes: a linked one serves.
      {"flat engine, the model a link to a file",
       [&](const fs::path& own, const fs::path& elsewhere) {
         test::install_engine(own, false);
         fs::remove(own / "model.gguf");
         test::write_file(elsewhere / "model", "GGUF");
         fs::create_symlink(elsewhere / "model", own / "model.gguf");
       },
       "llama-server", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !test::can_give_away()) continue;
    AiHarness h;
    const fs::path own = h.own(), elsewhere = h.data_home() / "elsewhere";
    test::install_engine(elsewhere, false);
    fs::create_directories(own);
    test::write_file(own / "engine.ok", sub + "\n");
    test::write_file(own / "model.gguf", "GGUF");
    c.plant(own, elsewhere);
    const bool ready = *c.engine != '\0';
    EXPECT_EQ(h.call("qel_ai_ready").value().dump(),
              ready ? R"({"ready":true,"vision":false})" : R"({"ready":false,"vision":false})")
        << c.layout;
    EXPECT_EQ(ai::has_engine_and_model(own), ready) << c.layout;
    EXPECT_EQ(ai::engine_in_place(own, sub), c.sub_unnamed || std::string_view(c.engine).starts_with(sub)) << c.layout;
    if (ready) {
      EXPECT_EQ(text(h.ask()), chat) << c.layout;
      ASSERT_TRUE(h.engine()) << c.layout;
      EXPECT_EQ(h.engine()->exe, own / c.engine) << c.layout;
    } else {
      EXPECT_EQ(text(h.ask()), "error:no local AI") << c.layout;
      EXPECT_FALSE(h.engine()) << c.layout;
    }
    EXPECT_EQ(test::starts(elsewhere).size(), c.runs_elsewhere ? 1u : 0u) << c.layout;
  }
}

// A small file system of its own mounted noexec at `at`, taken away at the end.
class NoexecMount {
 public:
  explicit NoexecMount(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("qel-test", at.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=4m") == 0;
  }
  ~NoexecMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// An AI folder where programs may not run says so, in readiness and in the chat, instead of a bare EACCES. What
// counts is where the engine program lies: one linked in from elsewhere runs.
TEST(AiChat, NoexecFolderSaysWhy) {
  if (!test::can_give_away()) GTEST_SKIP() << "mounting a file system needs root";
  const std::string noexec = "the AI folder's file system does not allow running programs (noexec)";
  for (const bool linked : {false, true}) {
    AiHarness h;
    NoexecMount mount(h.own());
    ASSERT_TRUE(mount.mounted()) << std::strerror(errno);
    const fs::path elsewhere = h.data_home() / "elsewhere";
    if (linked) {
      test::install_engine(elsewhere, false);
      fs::create_symlink(elsewhere / ai::engine_file_name, h.own() / ai::engine_file_name);
      test::write_file(h.own() / "model.gguf", "GGUF");
    } else {
      test::install_engine(h.own());
    }
    if (linked) {
      EXPECT_EQ(h.call("qel_ai_ready").value().dump(), R"({"ready":true,"vision":false})");
      EXPECT_EQ(text(h.ask()), chat);
    } else {
      EXPECT_EQ(h.call("qel_ai_ready").value(), fw::Json({{"ready", false}, {"vision", false}, {"error", noexec}}));
      EXPECT_EQ(text(h.ask()), "error:" + noexec);
      EXPECT_FALSE(h.engine());
    }
    ai::clear_engine(h.app());
  }
}

// "engine.ok" longer than its bound is no marker, for the start and the adoption as for readiness; a sparse file of
// a GiB is answered at once, without being read.
TEST(AiChat, LongEngineMarkerIsNoMarker) {
  const std::string sub = "e-0123456789ab";
  const auto bound = static_cast<off_t>(ai::engine_marker_bound);
  struct Case {
    const char* what;
    off_t length;
    bool sparse;
    bool taken;
  } cases[] = {
      {"padded to the bound", bound, false, true},
      {"padded one byte past the bound", bound + 1, false, false},
      {"a sparse GiB", off_t{1} << 30, true, false},
  };
  for (const auto& c : cases) {
    AiHarness h;
    test::TempDir other;
    // The engine only in the sub-folder that the marker names.
    for (const fs::path& dir : {h.own(), other.path()}) {
      test::install_engine(dir / sub, false);
      test::write_file(dir / "model.gguf", "GGUF");
      write_marker(dir / "engine.ok", sub, c.length, c.sparse);
    }
    EXPECT_EQ(ai::engine_dir_named(h.own()).has_value(), c.taken) << c.what;
    EXPECT_EQ(h.call("qel_ai_ready").value().dump(),
              c.taken ? R"({"ready":true,"vision":false})" : R"({"ready":false,"vision":false})")
        << c.what;
    EXPECT_EQ(text(h.ask()), c.taken ? chat : "error:no local AI") << c.what;
    h.dialogs().queue_folder(other.path());
    auto added = h.call("qel_ai_add");
    if (c.taken) {
      EXPECT_FALSE(added.is_error()) << c.what << ": " << added.error_text();
    } else {
      EXPECT_EQ(text(added), "error:not the ai folder") << c.what;
      EXPECT_FALSE(has_staging(h.own())) << c.what;
    }
  }
}

TEST(AiChat, EngineAnswersPassThrough) {
  struct Case {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"chunked", chat},
      {"404", "error:engine 404"},
      // An engine that goes before its answer is complete: never a success.
      {"close-after-head", "error:the local AI's answer was cut off"},
      {"cut 17", "error:the local AI's answer was cut off"},
      {"chunked-cut", "error:the local AI's answer was cut off"},
      // Larger than the bridge carries, with or without a length to tell it before the body.
      {"huge 67108865", "error:the local AI's answer is too large"},
      {"huge-chunked 67108865", "error:the local AI's answer is too large"},
  };
  for (const auto& c : cases) {
    AiHarness h;
    test::install_engine(h.own());
    test::write_file(h.own() / "fake-chat", c.mode);
    EXPECT_EQ(text(h.ask()), c.expected) << c.mode;
  }
}

// An answer of the bridge's full size arrives whole, in one buffer handed on as it is.
TEST(AiChat, LargestAnswerPasses) {
  for (const char* mode : {"huge 67108864", "huge-chunked 67108864"}) {
    AiHarness h;
    test::install_engine(h.own());
    test::write_file(h.own() / "fake-chat", mode);
    auto a = h.ask();
    ASSERT_EQ(a.kind(), fw::CommandAnswer::Kind::raw) << mode << ": " << test::error_of(a);
    EXPECT_EQ(a.bytes().size(), ai::max_engine_answer) << mode;
    EXPECT_EQ(std::count(a.bytes().begin(), a.bytes().end(), 'x'), static_cast<std::ptrdiff_t>(ai::max_engine_answer));
  }
}

TEST(AiChat, ChatsRunSideBySide) {
  AiHarness h;
  test::install_engine(h.own());
  test::write_file(h.own() / "fake-chat", "barrier 4");
  std::vector<std::string> answers(4);
  std::vector<std::thread> chats;
  for (int i = 0; i < 4; ++i)
    chats.emplace_back([&, i] { answers[i] = text(h.ask("{\"n\":" + std::to_string(i) + "}")); });
  for (auto& t : chats) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answers[i], "{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(test::starts(h.own()).size(), 1u);
}

// A sibling's engine serves until the own folder names another engine program; then it is replaced.
TEST(AiChat, ReplacedWhenTheUsableFolderChanges) {
  AiHarness h;
  test::install_engine(h.family("com.velmorworks.qelpapers"));
  ASSERT_EQ(text(h.ask()), chat);
  auto first = h.engine()->child;
  EXPECT_EQ(h.engine()->exe, h.family("com.velmorworks.qelpapers") / ai::engine_file_name);
  test::install_engine(h.own());
  EXPECT_EQ(text(h.ask()), chat);
  EXPECT_EQ(h.engine()->exe, h.own() / ai::engine_file_name);
  EXPECT_TRUE(test::eventually([&] { return first->ended(); }));
}

TEST(AiEngine, ClearAndExitEvent) {
  AiHarness h;
  ai::clear_engine(h.app());  // empty slot: nothing
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto child = h.engine()->child;
  h.app().deliver(fw::RunEvent::exit_requested);  // not the exit: the engine stays
  app::on_run_event(h.app(), fw::RunEvent::exit_requested);
  EXPECT_FALSE(child->ended());
  app::on_run_event(h.app(), fw::RunEvent::exit);
  EXPECT_FALSE(h.engine());
  EXPECT_TRUE(test::eventually([&] { return child->ended(); }));
  ai::clear_engine(h.app());  // twice: nothing
}

// A model that is still loading when the window closes: the start gives up at its next step, no second start
// follows, the engine goes and the exit does not wait out the health limit.
TEST(AiEngine, ExitDuringAStartEndsItsWait) {
  ai::AiTestSettings scaled;
  scaled.health = {std::chrono::milliseconds(100), std::chrono::milliseconds(60000)};
  AiHarness h(scaled);
  test::install_engine(h.own());
  test::write_file(h.own() / "fake-health-503", "100000000");
  fw::CommandAnswer asked = fw::CommandAnswer::error("<no answer>");
  std::thread asking([&] { asked = h.ask(); });
  ASSERT_TRUE(test::eventually([&] { return test::starts(h.own()).size() == 1; })) << "no start under way";

  app::on_run_event(h.app(), fw::RunEvent::exit);
  asking.join();
  EXPECT_EQ(text(asked), "error:the program is closing");
  EXPECT_EQ(test::starts(h.own()).size(), 1u);
  EXPECT_FALSE(h.engine());
}

TEST(AiAdd, CancelKeepsEverything) {
  AiHarness h;
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto child = h.engine()->child;
  auto a = h.call("qel_ai_add");  // nothing queued: the dialog is cancelled
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(a.value().dump(), R"({"ready":true,"vision":false})");
  auto shown = h.dialogs().folders_shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "QEL Sketch · ai");
  EXPECT_FALSE(shown[0].start_folder);
  EXPECT_FALSE(child->ended());
  EXPECT_TRUE(h.engine());
}

TEST(AiAdd, ModuleDataFolderIsSearchedForItsAiFolder) {
  AiHarness h;
  test::install_engine(h.family("com.velmorworks.qelpapers"));
  ASSERT_EQ(text(h.ask()), chat);  // a sibling's engine runs
  auto child = h.engine()->child;

  test::TempDir other;
  test::install_engine(other.path() / "ai");
  test::write_file(other.path() / "ai" / "mmproj.gguf", "GGUF");
  test::write_file(other.path() / "ai" / "notes.txt", "n");
  fs::create_directories(other.path() / "ai" / "sub");
  test::write_file(other.path() / "ai" / "sub" / "inner.txt", "i");
  fs::create_symlink(other.path() / "ai" / "notes.txt", other.path() / "ai" / "link.txt");
  h.dialogs().queue_folder(other.path());
  auto a = h.call("qel_ai_add");
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(a.value().dump(), R"({"ready":true,"vision":true})");
  EXPECT_TRUE(test::eventually([&] { return child->ended(); }));  // stopped before the copy
  EXPECT_FALSE(h.engine());
  for (const char* f : {"llama-server", "model.gguf", "mmproj.gguf", "notes.txt"})
    EXPECT_TRUE(ai::is_file(h.own() / f)) << f;
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.own() / "link.txt")));
  EXPECT_FALSE(fs::exists(h.own() / "sub"));
  EXPECT_EQ(fs::status(h.own() / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // Nothing is left aside, and the next chat starts the adopted engine.
  for (const auto& e : fs::directory_iterator(h.own())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
  EXPECT_EQ(text(h.ask()), chat);
  EXPECT_EQ(h.engine()->exe, h.own() / ai::engine_file_name);
}

TEST(AiAdd, FolderWithOnlyAModelIsRefused) {
  AiHarness h;
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto child = h.engine()->child;
  test::TempDir other;
  test::write_file(other.path() / "model.gguf", "GGUF");
  test::write_file(other.path() / "ai" / "llama-server", "x");  // not looked at: the picked folder has a model
  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(text(h.call("qel_ai_add")), "error:not the ai folder");
  EXPECT_FALSE(child->ended());
  EXPECT_EQ(fs::file_size(h.own() / "model.gguf"), 4u);
  EXPECT_FALSE(fs::exists(h.own() / "ai"));
}

// The download layout keeps its engine in a sub-folder, which is not copied: the own folder stays without an
// engine, and readiness comes from the family's folders.
TEST(AiAdd, DownloadLayoutBringsOnlyItsTopLevelFiles) {
  AiHarness h;
  test::TempDir other;
  test::write_file(other.path() / "model.gguf", "GGUF");
  test::write_file(other.path() / "engine.ok", "e-0123456789ab\n");
  test::install_engine(other.path() / "e-0123456789ab", false);
  test::write_file(other.path() / "download.lock", "theirs");
  h.dialogs().queue_folder(other.path());
  auto a = h.call("qel_ai_add");
  ASSERT_FALSE(a.is_error()) << a.error_text();
  EXPECT_EQ(a.value().dump(), R"({"ready":false,"vision":false})");
  EXPECT_TRUE(ai::is_file(h.own() / "engine.ok"));
  EXPECT_TRUE(ai::is_file(h.own() / "model.gguf"));
  EXPECT_FALSE(fs::exists(h.own() / "e-0123456789ab"));
  // The other folder's download lock belongs to that folder's writers; the own folder has its own.
  EXPECT_EQ(test::read_file(h.own() / "download.lock"), "");

  test::install_engine(h.family("com.velmorworks.qelaudit"));
  EXPECT_EQ(h.call("qel_ai_ready").value().dump(), R"({"ready":true,"vision":false})");
}

// A copy that cannot finish never leaves the own folder looking complete.
TEST(AiAdd, UnfinishedCopyNeverLooksComplete) {
  AiHarness h;
  fs::create_directories(h.own() / "model.gguf");  // the model cannot be put in place
  test::TempDir other;
  test::install_engine(other.path());
  h.dialogs().queue_folder(other.path());
  auto a = h.call("qel_ai_add");
  ASSERT_TRUE(a.is_error());
  EXPECT_NE(a.error_text().find("(os error "), std::string::npos) << a.error_text();
  EXPECT_FALSE(ai::has_engine_and_model(h.own()));
  EXPECT_EQ(h.call("qel_ai_ready").value().dump(), R"({"ready":false,"vision":false})");
  for (const auto& e : fs::directory_iterator(h.own())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

// What the picked folder cannot give is named, rather than a success whose folder is not ready: a model that is a
// link, and files that went while the copy was under way. The own folder stays as it was, the engine runs on.
TEST(AiAdd, WhatCouldNotBeCopiedIsNamed) {
  {
    AiHarness h;
    test::install_engine(h.own());
    ASSERT_EQ(text(h.ask()), chat);
    test::TempDir other, elsewhere;
    test::install_engine(other.path(), false);
    test::write_file(elsewhere.path() / "model", "GGUF");
    fs::create_symlink(elsewhere.path() / "model", other.path() / "model.gguf");
    const auto before = test::tree_contents(h.own());
    h.dialogs().queue_folder(other.path());
    EXPECT_EQ(text(h.call("qel_ai_add")), "error:model.gguf could not be copied: it is a link");
    auto after = test::tree_contents(h.own());
    after.erase("download.lock");  // the adoption's lock, made when it began
    EXPECT_TRUE(after == before) << "the own folder changed";
    ASSERT_TRUE(h.engine());
    EXPECT_FALSE(h.engine()->child->ended());
  }
  {
    ai::AiTestSettings s;
    s.copy_block_pause = std::chrono::milliseconds(50);
    AiHarness h(s);
    test::TempDir parent;
    const fs::path other = parent.path() / "ai";
    test::install_engine(other);
    for (int i = 0; i < 30; ++i) test::write_file(other / fmt::format("n{:02}", i), "plain");
    h.dialogs().queue_folder(other);
    fw::CommandAnswer added = fw::CommandAnswer::error("<no answer>");
    std::thread adding([&] { added = h.call("qel_ai_add"); });
    ASSERT_TRUE(test::eventually([&] { return !staged(h.own()).empty(); })) << "no copy under way";
    fs::remove_all(other);  // the folder is taken away halfway
    adding.join();
    ASSERT_TRUE(added.is_error());
    const std::string e = added.error_text(), tail = " could not be copied: it went away during the copy";
    ASSERT_TRUE(e.ends_with(tail)) << e;
    const std::string name = e.substr(0, e.size() - tail.size());
    EXPECT_TRUE(name == "model.gguf" || name == ai::engine_file_name || name.starts_with("n")) << e;
    EXPECT_FALSE(has_staging(h.own()));
    EXPECT_FALSE(fs::exists(h.own() / "model.gguf"));
  }
}

TEST(AiAdd, NoOwnFolder) {
  test::ShellApp shell;
  fw::CommandAnswer answer = fw::CommandAnswer::error("<no answer>");
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  shell.app->handle(fw::Request{"qel_ai_add", fw::Json::object(), {}, fw::Resolver([&](fw::CommandAnswer a) {
                                  std::lock_guard lock(mu);
                                  answer = std::move(a);
                                  done = true;
                                  cv.notify_all();
                                })});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
  EXPECT_EQ(text(answer), "error:no folder");
  EXPECT_TRUE(shell.dialogs->folders_shown().empty());
}

// The copy runs without the engine's lock: chats go on meanwhile from the folder as it was, and closing the
// program stops the copy, clears what it staged and leaves the own folder as it was.
TEST(AiAdd, ClosingStopsACopyUnderWay) {
  ai::AiTestSettings s;
  s.copy_block_pause = std::chrono::milliseconds(200);  // 256 blocks: almost a minute to copy
  AiHarness h(s);
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto child = h.engine()->child;

  test::TempDir other;
  test::install_engine(other.path());
  sparse_model(other.path(), off_t{256} << 20);
  h.dialogs().queue_folder(other.path());
  fw::CommandAnswer added = fw::CommandAnswer::error("<no answer>");
  std::thread adding([&] { added = h.call("qel_ai_add"); });
  ASSERT_TRUE(test::eventually([&] { return !staged(h.own()).empty(); })) << "no copy under way";

  EXPECT_EQ(text(h.ask("{\"during\":1}")), "{\"during\":1}");  // the engine from before still serves
  EXPECT_FALSE(child->ended());
  app::on_run_event(h.app(), fw::RunEvent::exit);
  {
    // The exit returned because the copy had stopped, not because its wait for the copy ran out.
    auto& adoptions = h.app().state<ai::Ai>().adoptions;
    std::lock_guard lock(adoptions.mu);
    EXPECT_EQ(adoptions.running, 0);
  }
  adding.join();
  EXPECT_EQ(text(added), "error:the program is closing");
  EXPECT_TRUE(test::eventually([&] { return child->ended(); }));
  EXPECT_FALSE(has_staging(h.own()));
  EXPECT_EQ(fs::file_size(h.own() / "model.gguf"), 4u);  // the own folder as it was

  h.dialogs().queue_folder(other.path());  // once closing, no copy starts
  EXPECT_EQ(text(h.call("qel_ai_add")), "error:the program is closing");
  EXPECT_FALSE(has_staging(h.own()));
}

// Two adoptions at once take turns: neither clears what the other is staging.
TEST(AiAdd, TwoAdoptionsTakeTurns) {
  ai::AiTestSettings s;
  s.copy_block_pause = std::chrono::milliseconds(20);
  AiHarness h(s);
  test::TempDir other;
  test::install_engine(other.path());
  sparse_model(other.path(), off_t{8} << 20);
  h.dialogs().queue_folder(other.path());
  h.dialogs().queue_folder(other.path());
  std::vector<fw::CommandAnswer> added(2, fw::CommandAnswer::error("<no answer>"));
  std::vector<std::thread> adding;
  for (auto& a : added) adding.emplace_back([&] { a = h.call("qel_ai_add"); });
  for (auto& t : adding) t.join();
  for (const auto& a : added)
    EXPECT_EQ(a.is_error() ? a.error_text() : a.value().dump(), R"({"ready":true,"vision":false})");
  EXPECT_EQ(fs::file_size(h.own() / "model.gguf"), std::uintmax_t{8} << 20);
  EXPECT_FALSE(has_staging(h.own()));
}

// Entries swapped after the listing for links or pipes are opened as what they are then, and skipped.
TEST(AiAdd, EntriesSwappedDuringTheCopyAreNotFollowed) {
  ai::AiTestSettings s;
  s.copy_block_pause = std::chrono::milliseconds(50);
  AiHarness h(s);
  test::TempDir other, elsewhere;
  test::write_file(elsewhere.path() / "secret", "secret");
  test::install_engine(other.path());
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back(fmt::format("n{:02}", i));
    test::write_file(other.path() / names.back(), "plain");
  }
  h.dialogs().queue_folder(other.path());
  fw::CommandAnswer added = fw::CommandAnswer::error("<no answer>");
  std::thread adding([&] { added = h.call("qel_ai_add"); });
  ASSERT_TRUE(test::eventually([&] { return !staged(h.own()).empty(); })) << "no copy under way";
  int swapped = 0;
  auto seen = staged(h.own());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (std::find(seen.begin(), seen.end(), names[i]) != seen.end()) continue;
    // Replaced in one step: an entry that is gone for a moment would fail the adoption.
    fs::path p = other.path() / names[i], tmp = other.path() / ("tmp-" + names[i]);
    if (i % 2 == 0)
      fs::create_symlink(elsewhere.path() / "secret", tmp);
    else
      ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
    fs::rename(tmp, p);
    ++swapped;
  }
  adding.join();
  ASSERT_FALSE(added.is_error()) << added.error_text();
  EXPECT_GT(swapped, 0);
  EXPECT_TRUE(ai::has_engine_and_model(h.own()));
  for (const auto& n : names) {
    fs::path p = h.own() / n;
    auto st = fs::symlink_status(p);
    if (!fs::exists(st)) continue;
    EXPECT_TRUE(fs::is_regular_file(st)) << n;
    EXPECT_EQ(test::read_file(p), "plain") << n;
  }
  EXPECT_FALSE(has_staging(h.own()));
}

// A write that fails answers the system's own text; nothing of the copy stays.
TEST(AiAdd, FullDiskAnswersTheSystemsText) {
  ai::AiTestSettings s;
  s.copy_target = "/dev/full";
  AiHarness h(s);
  test::TempDir other;
  test::install_engine(other.path());
  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(text(h.call("qel_ai_add")), "error:No space left on device (os error 28)");
  EXPECT_FALSE(ai::has_engine_and_model(h.own()));
  EXPECT_FALSE(has_staging(h.own()));
}

// Where the own folder's file system has no locks (NFS without its lock manager), the adoption says so and what to
// do, and changes nothing.
TEST(AiAdd, WithoutLocksTheAnswerSaysWhyAndNothingChanges) {
  AiHarness h;
  test::TempDir other;
  test::install_engine(other.path());
  test::install_engine(h.own());
  test::write_file(h.own() / "download.lock", "");  // as a folder used before has it
  const auto before = test::tree_contents(h.own());
  h.dialogs().queue_folder(other.path());
  test::FailingLocks no_locks(ENOLCK);
  EXPECT_EQ(text(h.call("qel_ai_add")),
            "error:this folder's file system cannot lock files: No locks available (os error 37); on NFS its lock "
            "manager must run (rpc.statd and lockd, from nfs-common), or use a folder on a local disk");
  EXPECT_EQ(test::tree_contents(h.own()), before);
  EXPECT_FALSE(has_staging(h.own()));
}

// While a download fills the own folder it holds the folder's lock: an adoption then changes nothing, and the
// engine keeps running. Once the download is over, the adoption goes ahead.
TEST(AiAdd, RefusedWhileADownloadFillsTheFolder) {
  AiHarness h;
  test::install_engine(h.own());
  ASSERT_EQ(text(h.ask()), chat);
  auto child = h.engine()->child;
  test::TempDir other;
  test::install_engine(other.path());
  test::write_file(other.path() / "model.gguf", "other model");

  LockHolder download(h.own() / "download.lock");
  ASSERT_TRUE(download.held());
  const auto before = test::tree_contents(h.own());
  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(text(h.call("qel_ai_add")), busy);
  EXPECT_EQ(test::tree_contents(h.own()), before);
  EXPECT_FALSE(child->ended());
  EXPECT_TRUE(h.engine());

  download.release();
  {
    // This program's own download: named as such.
    fw::UniqueFd dir(::open(h.own().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto own_download = ai::lock_ai_folder(dir.get(), ai::FolderWriter::download);
    ASSERT_TRUE(own_download) << own_download.error();
    h.dialogs().queue_folder(other.path());
    EXPECT_EQ(text(h.call("qel_ai_add")), "error:a download is filling this AI folder");
    EXPECT_EQ(test::tree_contents(h.own()), before);
  }
  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(outcome(h.call("qel_ai_add")), R"({"ready":true,"vision":false})");
  EXPECT_EQ(test::read_file(h.own() / "model.gguf"), "other model");
}

// A staging folder that another program is filling is locked: the clean-up of what interrupted adoptions left
// removes only the folders that nobody uses.
TEST(AiAdd, CleanUpLeavesStagingFoldersInUse) {
  AiHarness h;
  const fs::path in_use = h.own() / ".adding-inuse", stale = h.own() / ".adding-stale";
  test::write_file(in_use / "model.gguf", "copying");
  test::write_file(stale / "model.gguf", "left");
  LockHolder other_program(in_use / ai::adoption_staging_lock);
  ASSERT_TRUE(other_program.held());
  test::TempDir other;
  test::install_engine(other.path());

  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(outcome(h.call("qel_ai_add")), R"({"ready":true,"vision":false})");
  EXPECT_EQ(test::read_file(in_use / "model.gguf"), "copying");
  EXPECT_FALSE(fs::exists(stale));

  other_program.release();  // it ended without clearing its folder
  h.dialogs().queue_folder(other.path());
  EXPECT_EQ(outcome(h.call("qel_ai_add")), R"({"ready":true,"vision":false})");
  EXPECT_FALSE(has_staging(h.own()));
}

// Two instances of the program adopt into the same folder at once: the one that came first fills it, the other one
// is told so and changes nothing, and neither loses a file of the other. A download meanwhile is refused as well.
TEST(AiAdd, TwoProgramsAdoptingAtOnce) {
  AiHarness h;
  test::TempDir first, second;
  test::install_engine(first.path());
  sparse_model(first.path(), off_t{8} << 20);
  test::install_engine(second.path());
  test::write_file(second.path() / "model.gguf", "second");
  fs::create_directories(h.own());

  const std::string from = first.path().string(), into = h.own().string();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t host = ::fork();
  if (host == 0) {
    ::dup2(out[1], 1);
    // 100 ms after each of the model's eight blocks.
    ::execl(QEL_ADOPT_HOST, QEL_ADOPT_HOST, from.c_str(), into.c_str(), "100", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  EXPECT_TRUE(test::eventually([&] { return has_staging(h.own()); })) << "the other program copies nothing";

  h.dialogs().queue_folder(second.path());
  EXPECT_EQ(text(h.call("qel_ai_add")), busy);
  {
    fw::UniqueFd own(::open(h.own().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto download = ai::lock_ai_folder(own.get(), ai::FolderWriter::download);
    ASSERT_FALSE(download);
    EXPECT_EQ("error:" + download.error(), busy);
  }

  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_EQ(line, "ok");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fs::file_size(h.own() / "model.gguf"), std::uintmax_t{8} << 20);
  EXPECT_FALSE(has_staging(h.own()));

  h.dialogs().queue_folder(second.path());
  EXPECT_EQ(outcome(h.call("qel_ai_add")), R"({"ready":true,"vision":false})");
  EXPECT_EQ(test::read_file(h.own() / "model.gguf"), "second");
}
