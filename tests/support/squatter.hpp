#pragma once
// A listener on 127.0.0.1 that is not the engine: run as another user (nobody, 65534) where the tests run as root,
// else as a process of the test's own. It answers each request as a healthy engine would, and reports every byte
// it receives before it answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "framework/fd.hpp"

namespace qel::test {

// A port that the system gives for 127.0.0.1 and nobody holds now.
inline std::uint16_t free_loopback_port() {
  fw::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no loopback port");
  return ntohs(a.sin_port);
}

class Squatter {
 public:
  static constexpr uid_t other_user = 65534;

  Squatter() {
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    pid_ = ::fork();
    if (pid_ == 0) serve(ready[1], report[1]);  // system calls only: the test may run threads
    ::close(ready[1]);
    ::close(report[1]);
    report_ = fw::UniqueFd(report[0]);
    ::fcntl(report_.get(), F_SETFL, O_NONBLOCK);
    std::uint32_t got[2] = {0, 0};  // the port, the uid
    const bool ok = ::read(ready[0], got, sizeof got) == sizeof got;
    ::close(ready[0]);
    if (!ok) throw std::runtime_error("the squatter did not listen");
    port_ = static_cast<std::uint16_t>(got[0]);
    uid_ = static_cast<uid_t>(got[1]);
  }
  ~Squatter() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  std::uint16_t port() const { return port_; }
  uid_t uid() const { return uid_; }
  // The bytes of requests it has received so far.
  std::size_t bytes_received() {
    std::uint32_t n;
    while (::read(report_.get(), &n, sizeof n) == sizeof n) received_ += n;
    return received_;
  }

 private:
  [[noreturn]] static void serve(int ready, int report) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0))
      ::_exit(1);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ::_exit(1);
    const std::uint32_t told[2] = {ntohs(a.sin_port), static_cast<std::uint32_t>(::geteuid())};
    if (::write(ready, told, sizeof told) != sizeof told) ::_exit(1);
    static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    for (;;) {
      int c = ::accept(s, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      std::size_t seen = 0;
      char last[4] = {};
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        const std::uint32_t got = static_cast<std::uint32_t>(n);
        (void)!::write(report, &got, sizeof got);
        bool head_end = false;
        for (ssize_t i = 0; i < n; ++i) {
          std::memmove(last, last + 1, 3);
          last[3] = buf[i];
          head_end = head_end || (++seen >= 4 && std::memcmp(last, "\r\n\r\n", 4) == 0);
        }
        if (head_end) {
          (void)!::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
          break;
        }
      }
      ::close(c);
    }
  }

  pid_t pid_ = -1;
  fw::UniqueFd report_;
  std::uint16_t port_ = 0;
  uid_t uid_ = 0;
  std::size_t received_ = 0;
};

}  // namespace qel::test
