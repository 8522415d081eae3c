// The desktop opener against a private session bus and a private set of desktop files: a fake file manager
// answers ShowItems, and a recording handler stands in for the default application.
#include "framework/gtk/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/open_files.hpp"
#include "scratch.hpp"
#include "support/session_bus.hpp"

namespace qel::fw {
namespace {

namespace fs = std::filesystem;

// One private dbus-daemon and XDG folders for the whole program: GIO reads both once.
class Environment : public ::testing::Environment {
 public:
  // Builds the scratch folder, two shell handlers, desktop entries and default-application rules.
  // It then points the XDG variables only at them and starts the private bus.
  void SetUp() override {
    dir = std::make_unique<qel::documents::scratch::Dir>();
    const fs::path base = dir->path();
    marker = base / "launched.txt";
    fs::create_directories(base / "data" / "applications");
    fs::create_directories(base / "config");
    // The recorder appends its first argument as one line to the marker file, which launched()
    // then reads back.
    qel::documents::scratch::put(base / "record.sh", "#!/bin/sh\necho \"$1\" >> " + marker.string() + "\n");
    fs::permissions(base / "record.sh", fs::perms::owner_all);
    limit_marker = base / "limit.txt";
    // The limit handler writes its soft open-files limit, so the test can see what a launched
    // program inherits.
    qel::documents::scratch::put(base / "limit.sh", "#!/bin/sh\nulimit -Sn > " + limit_marker.string() + "\n");
    fs::permissions(base / "limit.sh", fs::perms::owner_all);
    qel::documents::scratch::put(base / "data" / "applications" / "qel-limit.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Limit\nExec=" + (base / "limit.sh").string() +
                                     " %u\nMimeType=x-scheme-handler/qel-limit;\n");
    qel::documents::scratch::put(
        base / "data" / "applications" / "qel-recorder.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (base / "record.sh").string() +
            " %u\nMimeType=inode/directory;x-scheme-handler/https;\n");
    // These defaults send folders and https URLs to the recorder, and the qel-limit scheme to the
    // limit handler.
    qel::documents::scratch::put(base / "config" / "mimeapps.list",
                                 "[Default Applications]\ninode/directory=qel-recorder.desktop\n"
                                 "x-scheme-handler/https=qel-recorder.desktop\n"
                                 "x-scheme-handler/qel-limit=qel-limit.desktop\n");
    setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (base / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (base / "config").c_str(), 1);
    // Without a desktop name, no desktop-specific mimeapps.list is looked up, so only the file
    // above decides.
    unsetenv("XDG_CURRENT_DESKTOP");

    bus = std::make_unique<qel::test::PrivateSessionBus>();
    ASSERT_FALSE(bus->address().empty());
    // GIO and the fake file manager both connect to the private bus through this address.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    bus_address = bus->address();
  }
  void TearDown() override {
    bus.reset();
    dir.reset();
  }

  std::unique_ptr<qel::documents::scratch::Dir> dir;
  fs::path marker;
  fs::path limit_marker;
  std::string bus_address;
  std::unique_ptr<qel::test::PrivateSessionBus> bus;
};

// Set in main before any test runs, and read by tests and the fake file manager.
Environment* env = nullptr;

// Lines the recording handler wrote, waiting up to a few seconds for `count` of them.
std::vector<std::string> launched(std::size_t count) {
  for (int i = 0; i < 100; ++i) {
    std::vector<std::string> lines;
    std::string all = qel::documents::scratch::get(env->marker), line;
    for (char c : all) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// A file manager on the private bus that records the items it was asked to show.
class FakeFileManager {
 public:
  // Runs the fake on its own thread and main context. The constructor spins until run() has asked
  // for the bus name, so a test calling the opener right after finds the file manager in place.
  FakeFileManager() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex ready_mu;
    std::unique_lock ready(ready_mu);
    thread_ = std::thread([this] { run(); });
    while (!ready_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeFileManager() {
    // The quit is posted to the fake's context so the loop is stopped from its own thread before
    // the thread is joined and the loop and context are freed.
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  std::vector<std::string> shown() {
    // ShowItems calls are recorded on the fake's thread, so a copy is taken under the lock.
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void run() {
    // Making ctx_ the thread default makes the connection deliver method calls to this loop.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        env->bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) std::abort();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    // The strings obtained with '&' are borrowed from params, so each URI is copied into shown_
    // before the call returns. The call returns an empty reply.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(as&s)", &it, &startup);
          const gchar* uri = nullptr;
          std::lock_guard lock(fm->mu_);
          while (g_variant_iter_next(it, "&s", &uri)) fm->shown_.push_back(uri);
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    guint reg = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                  this, nullptr, nullptr);
    // The reply is dropped without being checked.
    GVariant* r =
        g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
    // Set only after the name request returns, which releases the constructor.
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(conn, reg);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);  // drops the name
    g_object_unref(conn);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx_);
  }

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<std::string> shown_;
};

class Opening : public ::testing::Test {
 protected:
  // Removing the marker makes each test count launched lines from zero.
  void SetUp() override { fs::remove(env->marker); }
  // The file URI percent-encodes the path, so "my plan.pdf" appears with its space escaped.
  std::string uri(const fs::path& p) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string s(u);
    g_free(u);
    return s;
  }
  GtkOpener opener;
  qel::documents::scratch::Dir tmp;
};

TEST_F(Opening, MissingItemIsRefusedBeforeAnything) {
  auto r = opener.reveal_item(tmp.path() / "missing.pdf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path doesn't exist");
}

TEST_F(Opening, RevealAsksTheFileManager) {
  qel::documents::scratch::put(tmp.path() / "my plan.pdf", "x");
  FakeFileManager fm;
  auto r = opener.reveal_item(tmp.path() / "my plan.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fm.shown(), std::vector<std::string>{uri(tmp.path() / "my plan.pdf")});
  // When a file manager answers, no default handler runs.
  EXPECT_FALSE(fs::exists(env->marker));
}

// The previous fake closed its connection, so no file manager owns the name and the parent folder
// is opened instead.
TEST_F(Opening, RevealWithoutAFileManagerOpensTheFolder) {
  fs::create_directories(tmp.path() / "sub");
  qel::documents::scratch::put(tmp.path() / "sub" / "f.pdf", "x");
  auto r = opener.reveal_item(tmp.path() / "sub" / "f.pdf");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(launched(1), std::vector<std::string>{(tmp.path() / "sub").string()});  // GIO hands local files as paths
}

TEST_F(Opening, FoldersAndUrlsGoToTheDefaultHandler) {
  ASSERT_TRUE(opener.open_path(tmp.path()));
  auto one = launched(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], tmp.path().string());
  ASSERT_TRUE(opener.open_url("https://example.test/a?b=1"));
  // The recorder appends lines, so the URL is the second line after the folder.
  auto two = launched(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "https://example.test/a?b=1");

  // A scheme with no handler fails with a non-empty error text.
  auto none = opener.open_url("qel-nothing-handles-this:x");
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().empty());
}

// The program raises its own open-files limit; what it starts gets the limit the program was given.
TEST_F(Opening, HandlersStartWithTheOpenFilesLimitTheProgramWasGiven) {
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 300) GTEST_SKIP() << "the hard limit leaves no room to raise";
  // The soft limit is lowered to 300 so that raising it is observable.
  rlimit low = was;
  low.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_open_files_limit();
  ASSERT_TRUE(raised) << raised.error();
  // Raising sets the soft limit to the hard limit and returns that value.
  ASSERT_EQ(*raised, was.rlim_max);
  ASSERT_TRUE(opener.open_url("qel-limit:x"));
  std::string said;
  for (int i = 0; i < 100 && said.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    said = qel::documents::scratch::get(env->limit_marker);
  }
  // The launched handler still sees 300, the limit the test process had before raising.
  EXPECT_EQ(said, "300\n");
}

}  // namespace
}  // namespace qel::fw

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtest takes ownership of the registered environment, so it is never deleted here.
  qel::fw::env = new qel::fw::Environment;
  ::testing::AddGlobalTestEnvironment(qel::fw::env);
  return RUN_ALL_TESTS();
}
