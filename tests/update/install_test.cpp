// A verified update hands over for real: the installer runs with --passive, the program ends with status 0 and the
// installer keeps its folder for as long as it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "framework/updater/stage.hpp"
#include "support/harness.hpp"
#include "update/update_server.hpp"

extern char** environ;

namespace {

using namespace qel;
namespace fs = std::filesystem;

// Runs the probe with TMPDIR inside `dir`, so that what it leaves behind goes with the test, and its error stream
// into `errors` when given; its exit status, or -1 when it did not end in time.
int run_probe(const fs::path& dir, const std::vector<std::string>& args, const fs::path& errors = {}) {
  std::vector<std::string> text = {QEL_UPDATE_PROBE};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"TMPDIR=" + dir.string()};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errors.empty())
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  int status = 0;
  for (int i = 0; i < 9000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The application's cache folder for a user whose home is `home`.
fs::path cache_folder(const fs::path& home) {
  test::Harness::Options o;
  o.home = home;
  test::Harness h(o);
  return *h.app().paths().app_cache_dir();
}

TEST(Install, AVerifiedUpdateRunsItsInstallerFromTheCacheFolderAndTheProgramEndsWithStatusZero) {
  for (const char* road : {"install", "startup"}) {
    test::TempDir dir;
    test::MinisignKey key{dir.path().string(), "maker"};
    test::UpdateServer server;
    // The temporary folder may be mounted without the right to run programs: the installer is staged in the
    // user's cache folder instead, and what an earlier update left there goes at the start.
    const fs::path home = dir.path() / "home", tmp = dir.path() / "tmp", cache = cache_folder(home);
    fs::create_directories(tmp);
    fs::create_directories(cache / "update-earlier");
    test::write_file(cache / "update-earlier" / "installer", "#!/bin/sh\n");
    const fs::path out = dir.path() / "installer-args", go = dir.path() / "go";
    // It reports the folder it was read from (its descriptor 4) and how it was started, then runs on until told
    // (at most a minute).
    const std::string installer = "#!/bin/sh\necho \"$(readlink /proc/$$/fd/4)\" \"$0\" \"$@\" > '" + out.string() +
                                  ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'\ni=0\nwhile [ ! -e '" +
                                  go.string() + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
    server.set_payload(installer);
    server.set_manifest(200, test::manifest_json("1.0.2", "", server.payload_url(), key.sign_base64(installer)));

    EXPECT_EQ(run_probe(tmp, {server.endpoint_template(), key.pubkey_base64, road, home.string()}), 0) << road;
    for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(out)) << road << ": the installer did not run";
    const std::string ran = test::read_file(out);
    EXPECT_TRUE(ran.starts_with((cache / "update-").string())) << road << ": " << ran;
    EXPECT_TRUE(ran.ends_with(" /dev/fd/4/installer --passive\n")) << road << ": " << ran;
    EXPECT_TRUE(fs::is_empty(tmp)) << road;
    EXPECT_FALSE(fs::exists(cache / "update-earlier")) << road;

    // The program has ended, its installer still runs: a start now leaves the installer's folder alone.
    const fs::path stage = ran.substr(0, ran.find(' '));
    fw::remove_stale_stages(cache);
    ASSERT_TRUE(fs::exists(stage / "installer")) << road;
    // Told to end, the installer lets go of the folder's lock when it exits; the next start removes the folder.
    test::write_file(go, "");
    fw::UniqueFd lock(::open((stage / "lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock) << road;
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0) << road;  // waits until the installer has ended
    lock = fw::UniqueFd();
    fw::remove_stale_stages(cache);
    EXPECT_FALSE(fs::exists(stage)) << road;
  }
}

TEST(Install, AnUpdateSignedByAnotherKeyNeverRuns) {
  test::TempDir dir;
  test::MinisignKey key{dir.path().string(), "maker"}, other{dir.path().string(), "other"};
  test::UpdateServer server;
  const fs::path out = dir.path() / "installer-ran";
  const std::string installer = "#!/bin/sh\ntouch '" + out.string() + "'\n";
  server.set_payload(installer);
  server.set_manifest(200, test::manifest_json("1.0.2", "", server.payload_url(), other.sign_base64(installer)));
  EXPECT_EQ(run_probe(dir.path(), {server.endpoint_template(), key.pubkey_base64, "install"}), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(out));
}

// Under umask 002 (a private group per user) WebKit makes the cache folder with mode 0775 before the updater runs:
// the update still installs, and the folder is then writable by its owner alone.
TEST(Install, ACacheFolderMadeUnderUmask002Installs) {
  test::TempDir dir;
  test::MinisignKey key{dir.path().string(), "maker"};
  test::UpdateServer server;
  const fs::path home = dir.path() / "home", cache = cache_folder(home), out = dir.path() / "installer-ran";
  const mode_t before = ::umask(002);
  fs::create_directories(cache);
  const std::string installer = "#!/bin/sh\ntouch '" + out.string() + "'\n";
  server.set_payload(installer);
  server.set_manifest(200, test::manifest_json("1.0.2", "", server.payload_url(), key.sign_base64(installer)));
  const fs::path errors = dir.path() / "errors";
  const int status =
      run_probe(dir.path(), {server.endpoint_template(), key.pubkey_base64, "install", home.string()}, errors);
  ::umask(before);
  EXPECT_EQ(status, 0) << test::read_file(errors);
  for (int i = 0; i < 400 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(out)) << "the installer did not run";
  EXPECT_EQ(fs::status(cache).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
  EXPECT_NE(
      test::read_file(errors).find(cache.string() + ": its group may no longer write to it (mode 0755, was 0775)"),
      std::string::npos)
      << test::read_file(errors);
}

// The cache folder of another user, writable by all: another user could put their own installer there. The update
// is not staged in it, no installer runs, and the update's error names the folder and says why.
TEST(Install, ACacheFolderOfAnotherUserIsNotUsedAndNoInstallerRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to make it";
  constexpr uid_t other_uid = 65534;
  test::TempDir dir;
  test::MinisignKey key{dir.path().string(), "maker"};
  test::UpdateServer server;
  const fs::path home = dir.path() / "home", cache = cache_folder(home), out = dir.path() / "installer-ran";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::all, fs::perm_options::replace);
  ASSERT_EQ(::chown(cache.c_str(), other_uid, other_uid), 0);
  const std::string installer = "#!/bin/sh\ntouch '" + out.string() + "'\n";
  server.set_payload(installer);
  server.set_manifest(200, test::manifest_json("1.0.2", "", server.payload_url(), key.sign_base64(installer)));

  const fs::path errors = dir.path() / "errors";
  EXPECT_EQ(run_probe(dir.path(), {server.endpoint_template(), key.pubkey_base64, "install", home.string()}, errors),
            3);
  EXPECT_EQ(test::read_file(errors), "update_probe: error the installer cannot be stored in " + cache.string() +
                                         ": it belongs to another user\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(cache));
}

}  // namespace
