#include "support/session_bus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qel::test {

PrivateSessionBus::PrivateSessionBus() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string print = "--print-address=" + std::to_string(fds[1]);
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", print.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  int spawned = posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (spawned != 0) daemon_ = -1;
  // The daemon prints its address once it listens; a daemon that failed closes the pipe.
  char c;
  while (daemon_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(fds[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

}  // namespace qel::test
