// The desktop single-instance guard against a private session bus: who wins, what a later launch hands over,
// what the running instance refuses, and what becomes of a launch whose running instance died or hangs.
#include "framework/gtk/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/session_bus.hpp"

extern char** environ;

namespace qel::fw {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

test::PrivateSessionBus* bus = nullptr;
int test_number = 0;

// Each test its own identifier, so no test meets another's instance.
std::string fresh_id() { return "com.example.qelguard.t" + std::to_string(++test_number); }

// A running instance: a guard that claims on a thread of its own, whose main context takes the later launches.
class RunningInstance {
 public:
  explicit RunningInstance(std::string id) : id_(std::move(id)), ctx_(g_main_context_new()) {
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return claimed_; });
  }
  ~RunningInstance() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  Result<Outcome> outcome() const { return outcome_; }
  // Waits (bounded) until `count` launches arrived.
  std::vector<Launch> launches(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return launches_.size() >= count; });
    return launches_;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return launches_.size();
  }

 private:
  void run() {
    g_main_context_push_thread_default(ctx_);
    {
      GtkSingleInstance guard(bus->address());
      auto r = guard.claim(id_, Launch{{"/usr/bin/qel"}, "/", ""}, [this](Launch l) {
        std::lock_guard lock(mu_);
        launches_.push_back(std::move(l));
        cv_.notify_all();
      });
      {
        std::lock_guard lock(mu_);
        outcome_ = r;
        claimed_ = true;
      }
      cv_.notify_all();
      g_main_loop_run(loop_);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  std::string id_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool claimed_ = false;
  Result<Outcome> outcome_ = fail("not claimed");
  std::vector<Launch> launches_;
};

// A call to the running instance's Launch method with whatever parameters a hostile peer chooses.
Status call_launch(const std::string& id, GVariant* params) {
  GError* err = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      bus->address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    g_variant_unref(g_variant_ref_sink(params));
    return fail(err->message);
  }
  GVariant* r =
      g_dbus_connection_call_sync(c, id.c_str(), launch_object_path(id).c_str(), launch_interface(id).c_str(), "Launch",
                                  params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  if (r) {
    g_variant_unref(r);
    return {};
  }
  std::string why = err->message;
  g_error_free(err);
  return fail(why);
}

GVariant* launch_params(const std::vector<std::string>& args, const std::string& wd, const std::string& startup) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : args) g_variant_builder_add(&b, "s", a.c_str());
  return g_variant_new("(asss)", &b, wd.c_str(), startup.c_str());
}

TEST(SingleInstance, FirstWinsAndLaterLaunchesArriveWholeAndInOrder) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome()) << first.outcome().error();
  EXPECT_EQ(*first.outcome(), Outcome::first);

  const std::vector<std::string> args = {"/opt/qel/qel-sketch",
                                         "plan b.pdf",
                                         "notes.txt",
                                         "",
                                         "../ü/Plan.pdf",
                                         "--flag",
                                         "\xff"
                                         "bad.pdf"};
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{args, "/home/u/work folder", "launcher-7_TIME123"}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{{"/opt/qel/qel-sketch"}, "", ""}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }

  auto got = first.launches(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> want = args;
  want.back() =
      "\xef\xbf\xbd"
      "bad.pdf";  // texts travel as UTF-8
  EXPECT_EQ(got[0].args, want);
  EXPECT_EQ(got[0].working_dir, "/home/u/work folder");
  EXPECT_EQ(got[0].activation, "launcher-7_TIME123");
  EXPECT_EQ(got[1].args, std::vector<std::string>{"/opt/qel/qel-sketch"});
  EXPECT_EQ(got[1].working_dir, "");
  EXPECT_EQ(got[1].activation, "");
}

TEST(SingleInstance, RefusesMalformedAndOversizedLaunchesAndKeepsRunning) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());

  const std::string big(launch_max_bytes, 'x');
  GVariantBuilder numbers;
  g_variant_builder_init(&numbers, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&numbers, "u", 7u);
  // The bus checks the shape against the published method; the instance checks the sizes.
  const char* shape = "(asss)";
  const char* size = "larger than an instance takes";
  struct Case {
    const char* what;
    GVariant* params;
    const char* error;
  } cases[] = {
      {"no list of texts", g_variant_new("(sss)", "a", "b", "c"), shape},
      {"texts missing", g_variant_new("(s)", "/usr/bin/qel"), shape},
      {"numbers in place of texts", g_variant_new("(auss)", &numbers, "/", ""), shape},
      {"too many arguments", launch_params(std::vector<std::string>(launch_max_args + 1, "a.pdf"), "/", ""), size},
      {"texts too large", launch_params({"/usr/bin/qel", big}, "/", ""), size},
      {"working folder too large", launch_params({"/usr/bin/qel"}, big + "x", ""), size},
      {"startup id with a line break", launch_params({"/usr/bin/qel"}, "/", "id\nX"), size},
      {"startup id too long", launch_params({"/usr/bin/qel"}, "/", std::string(launch_max_activation + 1, 'a')), size},
  };
  for (auto& c : cases) {
    auto r = call_launch(id, c.params);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
  // Nothing of that reached the instance, which still takes a sound launch.
  ASSERT_TRUE(call_launch(id, launch_params({"/usr/bin/qel", "a.pdf"}, "/w", "")));
  auto got = first.launches(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args, (std::vector<std::string>{"/usr/bin/qel", "a.pdf"}));
  EXPECT_EQ(first.count(), 1u);
}

TEST(SingleInstance, ALaunchTooLargeToHandOverIsAnErrorAndSendsNothing) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());
  GtkSingleInstance later(bus->address());
  auto r = later.claim(id, Launch{std::vector<std::string>(launch_max_args + 1, "a.pdf"), "/", ""}, [](Launch) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger"), std::string::npos) << r.error();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first.count(), 0u);
}

// A running instance in a process of its own, to be killed or stopped.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& id) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string exe = "/proc/self/exe", fd = std::to_string(fds[1]);
    const char* argv[] = {exe.c_str(), "--hold", id.c_str(), fd.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    char c = 0;
    ready_ = pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c == 'F';
    ::close(fds[0]);
  }
  ~OtherProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  void signal(int sig) { ::kill(pid_, sig); }
  void reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(SingleInstance, AKilledInstanceFreesTheIdentifierForTheNextStart) {
  const std::string id = fresh_id();
  OtherProcess other(id);
  ASSERT_TRUE(other.ready());
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }
  other.signal(SIGKILL);
  other.reap();
  GtkSingleInstance next(bus->address());
  auto r = next.claim(id, Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Outcome::first);
}

TEST(SingleInstance, AnInstanceThatDoesNotAnswerEndsTheLaterLaunchWithAnError) {
  const std::string id = fresh_id();
  OtherProcess other(id);
  ASSERT_TRUE(other.ready());
  other.signal(SIGSTOP);
  GtkSingleInstance later(bus->address());
  const auto start = std::chrono::steady_clock::now();
  auto r = later.claim(id, Launch{{"/usr/bin/qel", "a.pdf"}, "/", ""}, [](Launch) {});
  const auto took = std::chrono::steady_clock::now() - start;
  other.signal(SIGCONT);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("did not take this launch"), std::string::npos) << r.error();
  // Bounded by the hand-over time-out, not by the stopped instance (generous for a loaded machine).
  EXPECT_LT(took, GtkSingleInstance::hand_over_timeout + 20s);
}

TEST(SingleInstance, WithoutABusOrAValidIdentifierTheProgramRunsAloneAndSaysSo) {
  struct Case {
    const char* what;
    std::string address, id;
  } cases[] = {
      {"no bus at this address", "unix:path=/nonexistent/qel-bus", fresh_id()},
      {"an identifier that is no bus name", bus->address(), "not a bus name"},
      {"an identifier with an empty element", bus->address(), "com..example"},
  };
  for (const auto& c : cases) {
    GtkSingleInstance guard(c.address);
    testing::internal::CaptureStderr();
    auto r = guard.claim(c.id, Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, Outcome::first) << c.what;
    EXPECT_NE(err.find("running as the only instance"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
  }
}

TEST(SingleInstance, ObjectPathAndInterfaceFollowTheIdentifier) {
  EXPECT_EQ(launch_object_path("com.velmorworks.qelsketch"), "/com/velmorworks/qelsketch");
  EXPECT_EQ(launch_interface("com.velmorworks.qelsketch"), "com.velmorworks.qelsketch");
  EXPECT_EQ(launch_object_path("org.example.my-app"), "/org/example/my_app");
  EXPECT_EQ(launch_interface("org.example.my-app"), "org.example.my_app");
}

// --hold ID FD: claims ID on the bus, writes F (first) or S to FD, and serves launches until killed.
int hold(const char* id, int fd) {
  GtkSingleInstance guard;
  auto r = guard.claim(id, Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
  char c = r && *r == Outcome::first ? 'F' : 'S';
  if (::write(fd, &c, 1) != 1) return 1;
  ::close(fd);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace
}  // namespace qel::fw

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return qel::fw::hold(argv[2], std::atoi(argv[3]));
  ::testing::InitGoogleTest(&argc, argv);
  qel::test::PrivateSessionBus session;
  if (session.address().empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  qel::fw::bus = &session;
  return RUN_ALL_TESTS();
}
