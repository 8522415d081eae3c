#pragma once
// For the tests of commands under a racing rename: two names exchanged by another process as fast as it can, and
// a folder's whole tree as text, to show that nothing in it was read into an answer, changed or created.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/harness.hpp"

namespace qel::test {

// Exchanges the entries `a` and `b` (renameat2 RENAME_EXCHANGE) in a child process from construction until stop(),
// at most `rounds` times and for at most `seconds`.
class NameSwapper {
 public:
  NameSwapper(const std::filesystem::path& a, const std::filesystem::path& b, long rounds, int seconds) {
    const std::string sa = a.string(), sb = b.string();
    pid_ = ::fork();
    if (pid_ == 0) run(sa.c_str(), sb.c_str(), rounds, seconds);
  }
  ~NameSwapper() { stop(); }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  // Ends the child; false when it could not be started or could not swap the names.
  bool stop() {
    if (pid_ < 0) return false;  // never started
    if (pid_ == 0) return ok_;   // stopped already
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || (WIFEXITED(status) && WEXITSTATUS(status) == 3)) ok_ = false;
    pid_ = 0;
    return ok_;
  }

 private:
  // Only system calls run after fork.
  [[noreturn]] static void run(const char* a, const char* b, long rounds, int seconds) {
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < rounds; ++i) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) _exit(3);
      if ((i & 1023) == 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > seconds) _exit(0);
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  bool ok_ = true;
};

// Every entry below `dir` by its relative path: a file's bytes, or "<folder>".
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
  return out;
}

}  // namespace qel::test
