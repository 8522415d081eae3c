// The desktop single-instance guard against a private session bus: who wins, what a later launch hands over,
// what the running instance refuses, and what becomes of a launch whose running instance died, hangs or belongs
// to another user.
#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/launch_message.hpp"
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

// A peer on the bus that calls the running instance's methods with whatever parameters it chooses; its calls share
// one connection, as the parts of one launch do.
class Peer {
 public:
  Peer() {
    GError* err = nullptr;
    c_ = g_dbus_connection_new_for_address_sync(
        bus->address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c_) {
      error_ = err->message;
      g_error_free(err);
    }
  }
  ~Peer() { leave(); }
  void leave() {
    if (!c_) return;
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
    c_ = nullptr;
  }
  Status call(const std::string& id, const char* method, GVariant* params) {
    if (!c_) {
      g_variant_unref(g_variant_ref_sink(params));
      return fail(error_.empty() ? "left the bus" : error_);
    }
    GError* err = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(c_, id.c_str(), launch_object_path(id).c_str(), launch_interface(id).c_str(),
                                    method, params, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
    if (r) {
      g_variant_unref(r);
      return {};
    }
    std::string why = err->message;
    g_error_free(err);
    return fail(why);
  }

 private:
  GDBusConnection* c_ = nullptr;
  std::string error_;
};

Status call_launch(const std::string& id, GVariant* params) { return Peer().call(id, "Launch", params); }

GVariant* launch_params(const std::vector<std::string>& args, const std::string& wd, const std::string& startup) {
  return encode_launch(Launch{args, wd, startup});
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
                                         "lat\xe9.pdf",
                                         "\xff\xfe"
                                         "bad.pdf"};
  const std::string folder = "/home/u/work \xe9t\xe9";
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{args, folder, "launcher-7_TIME123"}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{{"/opt/qel/qel-sketch"}, "", ""}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }

  // Names that are not UTF-8 arrive byte for byte, as the shell gave them.
  auto got = first.launches(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args, args);
  EXPECT_EQ(got[0].working_dir, folder);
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
  GVariantBuilder texts;
  g_variant_builder_init(&texts, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&texts, "s", "/usr/bin/qel");
  // The bus checks the shape against the published method; the instance checks the sizes.
  const char* shape = "(aayays)";
  const char* size = "larger than an instance takes";
  struct Case {
    const char* what;
    GVariant* params;
    const char* error;
  } cases[] = {
      {"no list of texts", g_variant_new("(sss)", "a", "b", "c"), shape},
      {"texts missing", g_variant_new("(s)", "/usr/bin/qel"), shape},
      {"numbers in place of bytes", g_variant_new("(auss)", &numbers, "/", ""), shape},
      {"texts in place of bytes", g_variant_new("(asss)", &texts, "/", ""), shape},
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

// File names of `length` bytes, numbered in order.
std::vector<std::string> many_files(std::size_t count, std::size_t length) {
  std::vector<std::string> args{"/opt/qel/qel-sketch"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "plans/" + std::to_string(i) + "-";
    name.resize(length - 4, 'p');
    args.push_back(name + ".pdf");
  }
  return args;
}

TEST(SingleInstance, ALaunchLargerThanOneMessageArrivesWholeAndInOrder) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());
  // More arguments and more text than one message holds: 5,000 names of 240 bytes, 1.2 MB.
  const auto args = many_files(5000, 240);
  ASSERT_GT(args.size(), launch_max_args);
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{args, "/home/u/work", "launcher_TIME9"}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::handed_over);
  }
  {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, Launch{{"/opt/qel/qel-sketch", "one.pdf"}, "/w", ""}, [](Launch) {});
    ASSERT_TRUE(r) << r.error();
  }
  auto got = first.launches(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].args == args) << got[0].args.size() << " arguments arrived";
  EXPECT_EQ(got[0].working_dir, "/home/u/work");
  EXPECT_EQ(got[0].activation, "launcher_TIME9");
  // The next launch starts afresh: nothing of the parts before it is left over.
  EXPECT_EQ(got[1].args, (std::vector<std::string>{"/opt/qel/qel-sketch", "one.pdf"}));
}

TEST(SingleInstance, PartsAreCutAtEitherBoundOfAMessage) {
  struct Case {
    const char* what;
    Launch launch;
    std::vector<std::size_t> ends;
  } cases[] = {
      {"fits one message", Launch{many_files(4095, 100), "/w", ""}, {}},
      {"one argument too many", Launch{many_files(4096, 100), "/w", ""}, {4096}},
      {"too much text", Launch{many_files(2000, 1000), "/w", ""}, {1049}},
      {"the folder tips the last message over", Launch{many_files(1047, 1000), std::string(2000, 'w'), ""}, {1048}},
  };
  for (const auto& c : cases) {
    auto ends = launch_part_ends(c.launch);
    ASSERT_TRUE(ends) << c.what;
    EXPECT_EQ(*ends, c.ends) << c.what;
    // Every message stays inside the bounds of one.
    std::size_t from = 0;
    for (std::size_t end : *ends) {
      EXPECT_TRUE(launch_in_bounds(Launch{{c.launch.args.begin() + from, c.launch.args.begin() + end}, "", ""}));
      from = end;
    }
    EXPECT_TRUE(launch_in_bounds(Launch{{c.launch.args.begin() + from, c.launch.args.end()}, c.launch.working_dir, ""}))
        << c.what;
  }
}

TEST(SingleInstance, ALaunchBeyondTheWholeBoundIsAnErrorAndSendsNothing) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());
  const std::string mib(launch_max_bytes, 'x');
  struct Case {
    const char* what;
    Launch launch;
  } cases[] = {
      {"more text than an instance holds", Launch{std::vector<std::string>(65, mib), "/", ""}},
      {"one argument larger than a message", Launch{{"/usr/bin/qel", mib + "x"}, "/", ""}},
  };
  for (const auto& c : cases) {
    GtkSingleInstance later(bus->address());
    auto r = later.claim(id, c.launch, [](Launch) {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "this launch is larger than the running instance takes") << c.what;
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(first.count(), 0u);
}

TEST(SingleInstance, PartsHeldForALaunchAreBoundedAndGivenBackWhenItsSenderLeaves) {
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());
  const std::vector<std::string> mib_part(1, std::string(launch_max_bytes, 'x'));
  // A peer that sends parts and never ends its launch: the instance refuses it once it would hold more than its
  // bound, and refuses the launch whole (its last message then finds no parts).
  Peer hoarder;
  std::size_t taken = 0;
  Status r;
  while ((r = hoarder.call(id, "LaunchPart", encode_launch_part(mib_part))) && taken < 100) ++taken;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than an instance takes"), std::string::npos) << r.error();
  EXPECT_EQ(taken, launch_total_max_bytes / launch_held_bytes(mib_part));
  // Parts of a peer that leaves before its last message are let go: a large launch fits again afterwards.
  Peer quitter;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(quitter.call(id, "LaunchPart", encode_launch_part(mib_part))) << i;
  quitter.leave();
  std::this_thread::sleep_for(300ms);
  GtkSingleInstance later(bus->address());
  auto big = many_files(100000, 240);
  auto claimed = later.claim(id, Launch{big, "/w", ""}, [](Launch) {});
  ASSERT_TRUE(claimed) << claimed.error();
  auto got = first.launches(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].args == big);
}

// A running instance in a process of its own, to be killed or stopped: this test program again, with `mode`
// (--hold or --foreign), its arguments and the end of a pipe on which it writes F once it owns the name.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& id, std::vector<std::string> mode = {"--hold"}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string exe = "/proc/self/exe";
    mode.push_back(id);
    mode.push_back(std::to_string(fds[1]));
    std::vector<char*> argv{exe.data()};
    for (auto& a : mode) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    from_ = fds[0];
    char c = 0;
    ready_ = pid_ > 0 && ::read(from_, &c, 1) == 1 && c == 'F';
  }
  ~OtherProcess() {
    ::close(from_);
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
  // What it wrote on the pipe since it became ready, without waiting for more.
  std::string written() {
    std::string out;
    pollfd p{from_, POLLIN, 0};
    char buf[64];
    while (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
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

// A user that is not this one, to run a foreign owner of the identifier as.
constexpr uid_t other_uid = 65534;

TEST(SingleInstance, ALaterLaunchSendsNothingToAnOwnerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "an owner under another user needs root to start it";
  const std::string id = fresh_id();
  // An owner that takes every launch unchecked, as a hostile one would.
  OtherProcess owner(id, {"--foreign", std::to_string(other_uid)});
  ASSERT_TRUE(owner.ready());
  GtkSingleInstance later(bus->address());
  auto r = later.claim(id, Launch{{"/usr/bin/qel", "/home/u/private.pdf"}, "/home/u", ""}, [](Launch) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the running instance belongs to another user, so this launch was not handed over");
  // A launch it got would have been written before its answer, and so before the claim returned.
  EXPECT_EQ(owner.written(), "");
}

TEST(SingleInstance, TheRunningInstanceRefusesALaunchOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launch under another user needs root to start it";
  const std::string id = fresh_id();
  RunningInstance first(id);
  ASSERT_TRUE(first.outcome());
  OtherProcess sender(id, {"--send-as", std::to_string(other_uid)});
  ASSERT_TRUE(sender.ready());
  sender.reap();
  EXPECT_EQ(sender.written(), "refused");
  EXPECT_EQ(first.count(), 0u);
}

// Sets an environment variable (none: unsets it) for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstance, WithoutABusOrAValidIdentifierTheProgramRunsAloneAndSaysSo) {
  struct Case {
    const char* what;
    std::string address, id;
    const char* says;
  } cases[] = {
      {"no bus at this address", "unix:path=/nonexistent/qel-bus", fresh_id(), "the session bus cannot be reached"},
      {"an identifier that is no bus name", bus->address(), "not a bus name", "is not a bus name"},
      {"an identifier with an empty element", bus->address(), "com..example", "is not a bus name"},
  };
  for (const auto& c : cases) {
    GtkSingleInstance guard(c.address);
    testing::internal::CaptureStderr();
    auto r = guard.claim(c.id, Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, Outcome::first) << c.what;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
    EXPECT_TRUE(err.ends_with(", so this instance runs alone\n")) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
  }
}

TEST(SingleInstance, WithNoSessionBusAtAllOneLineSaysSoInTheProgramsWords) {
  // No address in the environment, no bus socket in the runtime folder, no display: GLib's search for a session
  // bus ends in its failed attempt to start one.
  char runtime[] = "/tmp/qel-no-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(runtime), nullptr);
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr), dir("XDG_RUNTIME_DIR", runtime),
        display("DISPLAY", nullptr);
    GtkSingleInstance guard;
    testing::internal::CaptureStderr();
    auto r = guard.claim(fresh_id(), Launch{{"/usr/bin/qel"}, "/", ""}, [](Launch) {});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Outcome::first);
    EXPECT_EQ(err, "single instance: no session bus, so this instance runs alone\n");
  }
  ::rmdir(runtime);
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

GDBusConnection* connect_as(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return nullptr;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return g_dbus_connection_new_for_address_sync(
      address ? address : "",
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Answers every Launch call at once, whatever it holds, and writes L to the pipe for each.
GDBusMessage* take_every_launch(GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer fd) {
  if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_member(m), "Launch") != 0)
    return m;
  const char l = 'L';
  if (::write(GPOINTER_TO_INT(fd), &l, 1) != 1) std::abort();
  GDBusMessage* reply = g_dbus_message_new_method_reply(m);
  g_dbus_connection_send_message(c, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(m);
  return nullptr;
}

// --foreign UID ID FD: as user UID, owns ID without any guard, takes every launch, writes F to FD once it owns the
// name and L for each launch, and serves until killed.
int foreign_owner(uid_t uid, const char* id, int fd) {
  GDBusConnection* c = connect_as(uid);
  if (!c) return 1;
  g_dbus_connection_add_filter(c, take_every_launch, GINT_TO_POINTER(fd), nullptr);
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", id, 4u), G_VARIANT_TYPE("(u)"),
                                            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  guint32 answer = 0;
  if (r) g_variant_get(r, "(u)", &answer);
  const char f = answer == 1 ? 'F' : 'S';
  if (::write(fd, &f, 1) != 1) return 1;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

// --send-as UID ID FD: as user UID, sends the instance that owns ID a sound launch; writes F, then "taken" or
// "refused" to FD, and ends.
int send_as(uid_t uid, const char* id, int fd) {
  GDBusConnection* c = connect_as(uid);
  const char f = 'F';
  if (!c || ::write(fd, &f, 1) != 1) return 1;
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, id, launch_object_path(id).c_str(), launch_interface(id).c_str(),
                                            "Launch", launch_params({"/usr/bin/qel", "a.pdf"}, "/", ""), nullptr,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &err);
  const bool refused = !r && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED);
  const std::string said = r ? "taken" : refused ? "refused" : err->message;
  return ::write(fd, said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1;
}

}  // namespace
}  // namespace qel::fw

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) return qel::fw::hold(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--foreign") == 0)
    return qel::fw::foreign_owner(static_cast<uid_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--send-as") == 0)
    return qel::fw::send_as(static_cast<uid_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]));
  ::testing::InitGoogleTest(&argc, argv);
  // Other users may connect: the tests run owners and senders under another user on it.
  qel::test::PrivateSessionBus session(qel::test::PrivateSessionBus::Users::any);
  if (session.address().empty()) {
    std::fprintf(stderr, "dbus-daemon did not start\n");
    return 1;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
  qel::fw::bus = &session;
  return RUN_ALL_TESTS();
}
