#include "framework/updater/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "framework/fd.hpp"

extern char** environ;

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<pid_t> spawn_detached(const fs::path& program, std::span<const std::string> args, int handed_fd) {
  SpawnAttr s;
  // Its own session, an empty signal mask and default signal actions: nothing of this process's state carries
  // over, and it outlives this process's terminal and group.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Moved first, in case it is one of the standard descriptors; a dup2 onto itself clears close-on-exec, in the
  // child only.
  constexpr int handed_as = 3;
  if (handed_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, handed_fd, handed_as);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, handed_fd >= 0 ? handed_as + 1 : handed_as);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

Status restart(App& app) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program path
  app.cleanup_before_exit();
  auto pid = spawn_detached(self, args);
  if (!pid) return fail(pid.error());
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qel::fw
