/*
 * Starts a private dbus-daemon, reads the bus address it prints and ends the daemon on
 * destruction. For Users::any it first writes a temporary configuration that includes the standard
 * session one and adds a policy allowing every user; otherwise the daemon runs with --session. Any
 * failure leaves address() empty instead of throwing.
 */
#include "support/session_bus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace qel::test {

namespace {

// The session configuration with connections of every user allowed.
std::string write_any_user_config() {
  // mkstemps keeps the last 5 characters, .conf, as a suffix and replaces the XXXXXX before them.
  char name[] = "/tmp/qel-test-bus-XXXXXX.conf";
  int fd = ::mkstemps(name, 5);
  if (fd < 0) return {};
  const char text[] =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
      "<policy context=\"default\"><allow user=\"*\"/></policy></busconfig>\n";
  // A short write removes the file and returns empty, and the constructor then starts nothing.
  const bool written = ::write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
  ::close(fd);
  if (!written) {
    ::unlink(name);
    return {};
  }
  return name;
}

}  // namespace

PrivateSessionBus::PrivateSessionBus(Users users) {
  if (users == Users::any && (config_ = write_any_user_config()).empty()) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string print = "--print-address=" + std::to_string(fds[1]);
  std::string config = "--config-file=" + config_;
  // The child inherits the pipe's write end for --print-address. Closing the read end in the
  // child, and the write end in the parent, leaves the daemon as the only writer, so its exit ends
  // the read loop.
  const char* argv[] = {"dbus-daemon", config_.empty() ? "--session" : config.c_str(), "--nofork", print.c_str(),
                        nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  int spawned = posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // On a spawn failure daemon_ stays -1, so both the read loop and the destructor skip it.
  if (spawned != 0) daemon_ = -1;
  // The daemon prints its address once it listens; a daemon that failed closes the pipe.
  char c;
  while (daemon_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(fds[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The configuration file is removed even when no daemon ran.
  if (!config_.empty()) ::unlink(config_.c_str());
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  ::waitpid(daemon_, nullptr, 0);
}

}  // namespace qel::test
