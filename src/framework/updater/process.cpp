#include "framework/updater/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "framework/fd.hpp"
#include "framework/open_files.hpp"

extern char** environ;

namespace qel::fw {

namespace fs = std::filesystem;

namespace {

constexpr int first_handed = 3;
constexpr std::size_t max_handed = 4;

// The child's side of spawn_detached, between fork and exec: system calls only, no allocation, no lock. It writes
// the errno of a failed step to `report` and ends.
[[noreturn]] void start_child(int dir, const char* name, char* const* argv, std::span<const int> handed, int report) {
  auto failed = [&] {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  const int kept_end = first_handed + static_cast<int>(handed.size());
  // Out of the way of the numbers they are given, first: one of them may be 3 already, or a standard descriptor.
  int moved[max_handed];
  for (std::size_t i = 0; i < handed.size(); ++i)
    if ((moved[i] = ::fcntl(handed[i], F_DUPFD, kept_end)) < 0) failed();
  if ((report = ::fcntl(report, F_DUPFD_CLOEXEC, kept_end)) < 0) failed();
  // dup2 makes descriptors without close-on-exec.
  for (std::size_t i = 0; i < handed.size(); ++i)
    if (::dup2(moved[i], first_handed + static_cast<int>(i)) < 0) failed();
  for (int target = 0; target < 3; ++target) {
    int n = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (n < 0) failed();
    if (n != target) {
      if (::dup2(n, target) < 0) failed();
      ::close(n);
    }
  }
  if (report > kept_end) ::close_range(static_cast<unsigned>(kept_end), static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(report + 1), ~0u, 0);

  // Default signal actions and an empty mask; all signals stay blocked until then.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (::setsid() < 0) failed();
  restore_open_files_limit();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Within a checked folder the name is the file that was checked, never a link put in its place; a program named
  // by path (a restart) may be reached through links.
  ::syscall(SYS_execveat, dir, name, argv, environ, dir == AT_FDCWD ? 0 : AT_SYMLINK_NOFOLLOW);
  failed();
  ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_detached(int dir, const fs::path& name, std::span<const std::string> args,
                             std::span<const int> handed) {
  if (handed.size() > max_handed) return fail("too many descriptors to hand over");
  // The folder as the child numbers it.
  int child_dir = AT_FDCWD;
  if (dir != AT_FDCWD) {
    for (std::size_t i = 0; i < handed.size(); ++i)
      if (handed[i] == dir) child_dir = first_handed + static_cast<int>(i);
    if (child_dir == AT_FDCWD) return fail("the program's folder is not handed over");
  }

  std::vector<std::string> argv_text;
  argv_text.push_back(name.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string name_text = name.string();

  // The child tells why it could not start through this pipe; exec closes it, and the end of the pipe says it ran.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd read_end(report[0]), write_end(report[1]);
  // Blocked over the fork, so that no handler of this process runs in the child before the defaults are back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) start_child(child_dir, name_text.c_str(), argv.data(), handed, write_end.get());
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error_text(fork_err));
  write_end = UniqueFd();

  int err = 0;
  ssize_t n;
  do n = ::read(read_end.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return fail(os_error_text(err));
  }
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
