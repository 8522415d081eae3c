#include "ai/engine.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "ai/engine_log.hpp"
#include "ai/folder.hpp"
#include "ai/text.hpp"
#include "framework/fd.hpp"
#include "framework/open_files.hpp"
#include "framework/text.hpp"

extern char** environ;

namespace qel::ai {

namespace fs = std::filesystem;

namespace {

constexpr int connect_wait_ms = 2000;
constexpr std::size_t read_block = 65536;
constexpr std::uint32_t tcp_listen = 10;                        // the kernel's TCP_LISTEN state
constexpr std::size_t large_read_block = std::size_t{1} << 20;  // once an answer is large, it grows in larger steps
// How long a failed start waits for the last words of the engine it stopped.
constexpr std::chrono::milliseconds last_words_wait{1000};

std::string os_error() { return os_error_text(errno); }

// The parent-death signal fires when the thread that forked the child ends, not the process: children are forked
// from one thread that lives as long as the program.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the process ends
    return *s;
  }
  Result<int> run(std::function<Result<int>()> job) {
    std::packaged_task<Result<int>()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<Result<int>()>> jobs_;
};

// The engine as it was checked: the program runs from its descriptor and in the folder held open beside it, so no
// rename in the AI folder after the check can put another program in its place.
struct Launch {
  std::vector<std::string> argv, env;
  int folder = -1;   // the working folder; stays open in the engine, whose libraries are found through it
  int program = -1;  // the engine program
  int output = -1;   // its standard output and error
};

// Runs on the spawner thread. Between fork and exec only async-signal-safe calls; an exec failure comes back
// through a close-on-exec pipe as its errno.
Result<int> fork_exec(const Launch& l) {
  std::vector<char*> argv, envp;
  for (const auto& a : l.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : l.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit fd_limit{};
  const int max_fd = ::getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur < 65536
                         ? static_cast<int>(fd_limit.rlim_cur)
                         : 65536;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error());
  fw::UniqueFd rd(fds[0]), wr(fds[1]);
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours may run in the child
  pid_t pid = ::fork();
  if (pid == 0) {
    auto die = [&](int err) {
      (void)!::write(wr.get(), &err, sizeof err);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    fw::restore_open_files_limit();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);  // the program already went
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) die(errno);
    if (::dup2(null, 0) < 0) die(errno);
    for (int std_fd = 1; std_fd < 3; ++std_fd)
      if (::dup2(l.output, std_fd) < 0) die(errno);
    if (null > 2) ::close(null);
    if (::fchdir(l.folder) != 0) die(errno);
    // The program's descriptors stay with the program (the error pipe among them closes on exec), but for the
    // engine's folder.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (::fcntl(l.folder, F_SETFD, 0) != 0) die(errno);
    // An engine that is a script is read by its interpreter through /dev/fd/N, which must outlive the exec.
    if (::fcntl(l.program, F_SETFD, 0) != 0) die(errno);
    ::syscall(SYS_execveat, l.program, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    die(errno);
  }
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(os_error_text(fork_err));
  wr = fw::UniqueFd();
  int err = 0;
  ssize_t n;
  do n = ::read(rd.get(), &err, sizeof err);
  while (n < 0 && errno == EINTR);
  if (n == sizeof err) {
    ::waitpid(pid, nullptr, 0);
    return fail(os_error_text(err));
  }
  return pid;
}

// A descriptor that the engine's standard streams cannot take the place of.
fw::UniqueFd above_standard_streams(fw::UniqueFd fd) {
  if (fd.get() > 2) return fd;
  return fw::UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

Launch launch_of(const OpenEngine& engine, std::vector<std::string> args, const std::string& key, std::uint16_t port) {
  Launch l;
  l.argv.push_back(engine.path.string());
  for (auto& a : args) l.argv.push_back(std::move(a));
  l.folder = engine.folder.get();
  l.program = engine.program.get();
  // The engine's libraries lie beside it, in the folder that was checked, not at whatever its path names now.
  std::string libs = fmt::format("/proc/self/fd/{}", l.folder);
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LLAMA_API_KEY=") || v.starts_with("LLAMA_ARG_PORT=")) continue;
    if (v.starts_with("LD_LIBRARY_PATH=")) {
      if (v.size() > 16) libs += ":" + std::string(v.substr(16));
      continue;
    }
    l.env.emplace_back(v);
  }
  l.env.push_back("LD_LIBRARY_PATH=" + libs);
  l.env.push_back("LLAMA_API_KEY=" + key);
  l.env.push_back("LLAMA_ARG_PORT=" + std::to_string(port));
  return l;
}

// A port the system gives for 127.0.0.1. The socket is bound, never listening: a listener would show the port in
// the socket tables that every local user can read.
Result<std::uint16_t> free_port() {
  fw::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(os_error());
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(os_error());
  return ntohs(a.sin_port);
}

Result<fw::UniqueFd> connect_loopback(std::uint16_t port) {
  fw::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return fail(os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return fail(os_error());
    pollfd p{s.get(), POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, connect_wait_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(os_error());
    if (n == 0) return fail("connection timed out");
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(os_error());
    if (err != 0) return fail(os_error_text(err));
  }
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error());
  return s;
}

Status send_all(int fd, std::string_view head, const fw::Bytes& body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
  iovec* at = iov;
  int count = body.empty() ? 1 : 2;
  while (count > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= at->iov_len) {
      left -= at->iov_len;
      ++at;
      --count;
    }
    if (count > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + left;
      at->iov_len -= left;
    }
  }
  return {};
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::optional<std::uint16_t> parse_status(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || w.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = fw::hex_value(c);
    if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::size_t find_head_end(const fw::Bytes& raw, std::size_t from) {
  std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  return text.find("\r\n\r\n", from);
}

// What the head before the blank line says.
struct AnswerHead {
  std::optional<std::uint16_t> status;
  bool chunked = false;
  std::optional<std::uint64_t> content_length;  // the first Content-Length line, when it is a number
};

AnswerHead read_head(std::string_view bytes) {
  std::string head = fw::utf8_lossy(bytes);
  for (char& c : head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  AnswerHead h;
  std::size_t i = 0;
  auto word = [&]() -> std::string_view {
    while (i < head.size() && is_ascii_space(head[i])) ++i;
    std::size_t b = i;
    while (i < head.size() && !is_ascii_space(head[i])) ++i;
    return std::string_view(head).substr(b, i - b);
  };
  word();
  if (auto w = word(); !w.empty()) h.status = parse_status(w);
  h.chunked = head.find("transfer-encoding: chunked") != std::string::npos;
  constexpr std::string_view length_line = "\r\ncontent-length:";
  if (std::size_t at = head.find(length_line); at != std::string::npos) {
    std::string_view v = std::string_view(head).substr(at + length_line.size());
    v = v.substr(0, v.find("\r\n"));
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.content_length = parse_decimal_u64(v);
  }
  return h;
}

// Reads until the engine closes the connection, into one buffer that never grows by copying twice: sized by the
// Content-Length when the head gives one, and never beyond what the bridge could carry. The bytes are received
// straight into it, each step held in the budget first.
Result<fw::Bytes> read_until_closed(int fd, AnswerBudget::Read* held) {
  constexpr std::size_t most = max_engine_answer + engine_answer_framing;
  fw::Bytes raw;
  raw.reserve(read_block);
  std::size_t head_end = std::string_view::npos;
  std::optional<std::size_t> whole;  // head and body, when the head gives the length
  for (;;) {
    const std::size_t limit = held ? std::min(most, held->claimed()) : most;
    if (raw.size() >= limit) {
      // Full: the answer must end here.
      std::uint8_t one;
      ssize_t n = ::recv(fd, &one, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error());
      if (n == 0) return raw;
      return fail(std::string(answer_too_large));
    }
    const std::size_t want =
        std::min(limit, raw.size() + (raw.size() < large_read_block ? read_block : large_read_block));
    if (held && !held->hold(want)) return fail(std::string(answer_too_large));
    // No length to go by: room for the largest answer, taken only as pages are written.
    if (want > raw.capacity()) raw.reserve(whole ? std::max(*whole, want) : most);
    const std::size_t before = raw.size();
    raw.resize(want);
    ssize_t n = ::recv(fd, raw.data() + before, want - before, 0);
    raw.resize(before + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (n == 0) return raw;
    if (head_end != std::string_view::npos) continue;
    head_end = find_head_end(raw, before < 3 ? 0 : before - 3);
    if (head_end == std::string_view::npos) continue;
    AnswerHead h = read_head(std::string_view(reinterpret_cast<const char*>(raw.data()), head_end));
    if (h.chunked || !h.content_length) continue;
    if (*h.content_length > max_engine_answer) return fail(std::string(answer_too_large));
    whole = head_end + 4 + static_cast<std::size_t>(*h.content_length);
    // What came beyond the length is taken as it came, within one more step.
    if (held) held->claim(*whole + read_block);
    raw.reserve(*whole);
  }
}

// The table of /proc/net/tcp or tcp6 (every local user may read it) as text.
std::optional<std::string> read_socket_table(const char* path) {
  fw::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char block[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(block, static_cast<std::size_t>(n));
  }
}

// Whether a listener bound to an address (four 32-bit words as they lie in memory, in network order) takes
// connections to 127.0.0.1: bound to it, or to every address. An IPv6 listener on every address may take IPv4 too;
// whether it does is not told, so it counts.
bool reaches_loopback(const std::uint32_t (&w)[4], bool v6) {
  if (!v6) return w[0] == 0 || w[0] == htonl(INADDR_LOOPBACK);
  const bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
  const bool mapped = w[0] == 0 && w[1] == 0 && w[2] == htonl(0xffff) && (w[3] == 0 || w[3] == htonl(INADDR_LOOPBACK));
  return any || mapped;
}

// The listeners of one address family at the port that take connections to 127.0.0.1, from the kernel's socket
// diagnostics: the same sockets as the tables of /proc/net, but only the listening ones are walked, where reading
// a table walks every connection of the system. None when they cannot be asked.
std::optional<std::vector<unsigned long>> diagnosed_listeners(bool v6, std::uint16_t port) {
  fw::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 ask;
  } req{};
  req.head.nlmsg_len = sizeof req;
  req.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.ask.sdiag_family = v6 ? AF_INET6 : AF_INET;
  req.ask.sdiag_protocol = IPPROTO_TCP;
  req.ask.idiag_states = 1u << tcp_listen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  std::vector<unsigned long> inodes;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return inodes;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      std::uint32_t src[4];
      std::memcpy(src, m->id.idiag_src, sizeof src);
      if (m->idiag_state == tcp_listen && ntohs(m->id.idiag_sport) == port && reaches_loopback(src, v6))
        inodes.push_back(m->idiag_inode);
    }
  }
}

}  // namespace

std::optional<std::vector<unsigned long>> listeners_in_table(std::string_view table, bool v6, std::uint16_t port) {
  std::vector<unsigned long> inodes;
  std::string_view rest(table);
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the column names
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::string_view field[10];
    std::size_t i = 0, at = 0;
    while (i < 10) {
      while (at < line.size() && line[at] == ' ') ++at;
      if (at == line.size()) break;
      std::size_t end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      field[i++] = line.substr(at, end - at);
      at = end;
    }
    if (i < 10 || field[3] != "0A") continue;  // listening only
    const std::string_view local = field[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    auto p = parse_hex_u64(local.substr(colon + 1));
    if (!p || *p != port) continue;
    // The kernel prints each word of the address with %08X.
    const std::string_view address = local.substr(0, colon);
    if (address.size() != (v6 ? 32u : 8u)) continue;
    std::uint32_t w[4] = {};
    bool read = true;
    for (std::size_t k = 0; read && k * 8 < address.size(); ++k) {
      auto v = parse_hex_u64(address.substr(k * 8, 8));
      read = v.has_value();
      if (read) w[k] = static_cast<std::uint32_t>(*v);
    }
    if (!read || !reaches_loopback(w, v6)) continue;
    auto inode = parse_decimal_u64(field[9]);
    if (!inode) return std::nullopt;
    inodes.push_back(static_cast<unsigned long>(*inode));
  }
  return inodes;
}

namespace {

// The inodes of the listening sockets that a connection to 127.0.0.1:port reaches; none when they cannot be found.
std::optional<std::vector<unsigned long>> loopback_listeners(std::uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const bool v6 : {false, true}) {
    auto listed = diagnosed_listeners(v6, port);
    if (!listed) {
      // Where the diagnostics cannot be asked, the tables every local user may read.
      auto table = read_socket_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
      if (!table && v6 && errno == ENOENT) continue;  // a system without IPv6
      if (table) listed = listeners_in_table(*table, v6, port);
    }
    if (!listed) return std::nullopt;
    inodes.insert(inodes.end(), listed->begin(), listed->end());
  }
  return inodes;
}

struct ListenCheck {
  Listener who = Listener::unknown;
  std::vector<unsigned long> inodes;
};

ListenCheck check_listeners(std::uint16_t port, const EngineProcess& engine) {
  ListenCheck c;
  auto inodes = loopback_listeners(port);
  if (!inodes) return c;
  c.inodes = std::move(*inodes);
  if (c.inodes.empty()) {
    c.who = Listener::nobody;
    return c;
  }
  auto own = engine.holds_sockets(c.inodes);
  if (own) c.who = *own ? Listener::engine : Listener::other;
  return c;
}

std::string unsent_because(Listener who) {
  switch (who) {
    case Listener::nobody:
      return os_error_text(ECONNREFUSED);
    case Listener::other:
      return std::string(port_not_engines);
    default:
      return "the local AI's port cannot be checked";
  }
}

}  // namespace

std::shared_ptr<EngineProcess> EngineProcess::adopt(int pid) {
  std::shared_ptr<EngineProcess> child(new EngineProcess(pid));
  // Waits without reaping, then reaps under the lock that terminate() signals under.
  std::thread([child] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child->pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(child->mu_);
    ::waitpid(child->pid_, nullptr, WNOHANG);
    child->reaped_ = true;
  }).detach();
  return child;
}

bool EngineProcess::ended() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

void EngineProcess::terminate() {
  std::lock_guard lock(mu_);
  if (reaped_) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

namespace {

// The socket inodes among the open descriptors of process `pid`; none when they cannot be read.
std::optional<std::vector<unsigned long>> socket_inodes_of(int pid) {
  fw::UniqueFd dir(::open(fmt::format("/proc/{}/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  DIR* d = ::fdopendir(dir.get());
  if (!d) return std::nullopt;
  const int at = dir.release();
  std::vector<unsigned long> out;
  bool readable = true;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      readable = errno == 0;
      break;
    }
    char target[64];
    ssize_t n = ::readlinkat(at, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;  // "." and "..", or a descriptor closed meanwhile
    std::string_view t(target, static_cast<std::size_t>(n));
    if (!t.starts_with("socket:[") || !t.ends_with(']')) continue;
    if (auto inode = parse_decimal_u64(t.substr(8, t.size() - 9))) out.push_back(static_cast<unsigned long>(*inode));
  }
  ::closedir(d);
  if (!readable) return std::nullopt;
  return out;
}

// This user's other processes in the process group `group`: a wrapper script's engine runs in it.
std::vector<int> group_members(int group) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    auto pid = parse_decimal_u64(e->d_name);
    if (!pid || static_cast<int>(*pid) == group) continue;
    struct stat st {};
    if (::getpgid(static_cast<pid_t>(*pid)) == group && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
        st.st_uid == ::geteuid())
      out.push_back(static_cast<int>(*pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::optional<bool> EngineProcess::holds_sockets(const std::vector<unsigned long>& inodes) const {
  // Under the lock the process is not reaped, so its pid (and its group's) names no other process meanwhile.
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  auto own = socket_inodes_of(pid_);
  if (!own) return std::nullopt;
  auto missing = [&] {
    return std::any_of(inodes.begin(), inodes.end(),
                       [&](unsigned long i) { return std::find(own->begin(), own->end(), i) == own->end(); });
  };
  if (!missing()) return true;
  for (int member : group_members(pid_))
    if (auto theirs = socket_inodes_of(member)) own->insert(own->end(), theirs->begin(), theirs->end());
  return !missing();
}

Listener listener_on(std::uint16_t port, const EngineProcess& engine) { return check_listeners(port, engine).who; }

std::vector<std::string> EngineArgs(const fs::path& folder, std::string_view ngl) {
  std::vector<std::string> a = {"-m",         (folder / model_file_name).string(),
                                "--host",     "127.0.0.1",
                                "-c",         "8192",
                                "--parallel", "1",
                                "-ngl",       std::string(ngl)};
  if (fs::path vision = folder / vision_file_name; is_file(vision)) {
    a.push_back("--mmproj");
    a.push_back(vision.string());
  }
  return a;
}

std::string make_engine_key() {
  std::uint64_t v[2];
  auto* p = reinterpret_cast<unsigned char*>(v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fw::fatal("no secure random source: " + os_error());
    }
    got += static_cast<std::size_t>(n);
  }
  return fmt::format("{:016x}{:016x}", v[0], v[1]);
}

namespace {

enum class Ended { ready, failed, closing, port_taken };

struct Waited {
  Ended how = Ended::failed;
  std::optional<RunningEngine> engine;
  bool logged = false;  // a failed start left the engine's last output in the log
};

// One engine on one port: started, then asked for its health once it listens there itself. An error when it could
// not be started at all.
Result<Waited> run_and_wait(const OpenEngine& engine, const fs::path& folder, std::uint16_t port,
                            const std::string& key, std::string_view ngl, const HealthWait& wait) {
  const auto stopped = [&] { return wait.stop && wait.stop->load(); };
  auto output = EngineOutput::open();
  if (!output) return fail(output.error());
  fw::UniqueFd writer = above_standard_streams((*output)->take_writer());
  if (!writer) return fail(os_error());
  Launch launch = launch_of(engine, EngineArgs(folder, ngl), key, port);
  launch.output = writer.get();
  auto pid = Spawner::get().run([&launch] { return fork_exec(launch); });
  writer = fw::UniqueFd();
  if (!pid) return fail(pid.error());
  auto child = EngineProcess::adopt(*pid);

  Waited w;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (stopped()) {
      w.how = Ended::closing;
      break;
    }
    // Nothing goes to the port before the engine itself listens there.
    const Listener who = listener_on(port, *child);
    if (who == Listener::other) {
      w.how = Ended::port_taken;
      break;
    }
    if (who == Listener::unknown) break;
    if (who == Listener::engine &&
        local_request(port, key, "GET", "/health", {}, 5, RequestGuard{child.get(), wait.answers})) {
      w.how = Ended::ready;
      w.engine = RunningEngine{child, key, engine.path, port};
      return w;
    }
    if (child->ended()) break;
    if (std::chrono::steady_clock::now() - started > wait.limit) break;
    // The pause in short steps, so that a closing program does not wait for a model that is still loading.
    const auto resume = std::chrono::steady_clock::now() + wait.pause;
    while (!stopped() && std::chrono::steady_clock::now() < resume)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          resume - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
  child->terminate();
  // What the engine wrote before it went is the user's only clue to why.
  if (w.how == Ended::failed && !wait.log.empty())
    w.logged = static_cast<bool>(write_engine_log(wait.log, (*output)->last(last_words_wait)));
  return w;
}

}  // namespace

Result<RunningEngine> start_engine(const fs::path& folder, std::string_view ngl, HealthWait wait) {
  auto port = wait.port_for_test ? wait.port_for_test() : free_port();
  if (!port) return fail(port.error());
  std::string key = make_engine_key();
  auto engine = open_engine(folder);
  if (!engine) return fail(os_error());
  if (on_noexec_file_system(engine->program.get())) return fail(std::string(noexec_text));
  engine->folder = above_standard_streams(std::move(engine->folder));
  engine->program = above_standard_streams(std::move(engine->program));
  if (!engine->folder || !engine->program) return fail(os_error());
  // A port that another program took before the engine could listen on it is given up once for another one.
  for (int attempt = 0;; ++attempt) {
    auto w = run_and_wait(*engine, folder, *port, key, ngl, wait);
    if (!w) return fail(w.error());
    switch (w->how) {
      case Ended::ready:
        return std::move(*w->engine);
      case Ended::closing:
        return fail(std::string(program_closing));
      case Ended::failed:
        if (w->logged) return fail(fmt::format("{} (what it wrote is in {})", could_not_start, wait.log.string()));
        return fail(std::string(could_not_start));
      case Ended::port_taken:
        if (attempt == 1) return fail(std::string(port_taken));
        break;
    }
    port = wait.port_for_test ? wait.port_for_test() : free_port();
    if (!port) return fail(port.error());
    key = make_engine_key();
  }
}

Result<fw::Bytes> local_request(std::uint16_t port, std::string_view key, std::string_view method,
                                std::string_view path, const fw::Bytes& body, unsigned limit, RequestGuard guard) {
  ListenCheck before;
  if (guard.engine) {
    before = check_listeners(port, *guard.engine);
    if (before.who != Listener::engine) return fail(unsent_because(before.who));
  }
  auto s = connect_loopback(port);
  if (!s) return fail(s.error());
  if (guard.engine) {
    // A listener of the engine's that stood before the connection and stands now held the port all the while: no
    // other program could listen there meanwhile, so the connection is the engine's.
    ListenCheck after = check_listeners(port, *guard.engine);
    if (after.who != Listener::engine) return fail(unsent_because(after.who));
    const bool stood = std::any_of(after.inodes.begin(), after.inodes.end(), [&](unsigned long i) {
      return std::find(before.inodes.begin(), before.inodes.end(), i) != before.inodes.end();
    });
    if (!stood) return fail(std::string(port_not_engines));
  }
  int fd = s->get();
  timeval tv{static_cast<time_t>(limit), 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(os_error());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string head = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, key, body.size());
  if (auto sent = send_all(fd, head, body); !sent) return fail(sent.error());

  // The answer holds its bytes in the budget until it has been handed on.
  std::optional<AnswerBudget::Read> held;
  if (guard.answers) held.emplace(*guard.answers, max_engine_answer + engine_answer_framing);
  auto raw = read_until_closed(fd, held ? &*held : nullptr);
  if (!raw) return fail(raw.error());
  return read_engine_answer(std::move(*raw));
}

Result<fw::Bytes> read_engine_answer(fw::Bytes raw) {
  std::size_t end = find_head_end(raw, 0);
  if (end == std::string_view::npos) return fail("no answer");
  AnswerHead head = read_head(std::string_view(reinterpret_cast<const char*>(raw.data()), end));
  if (!head.status) return fail("no status");

  std::uint8_t* body = raw.data() + end + 4;
  std::size_t size = raw.size() - end - 4;
  bool complete = true;
  if (head.chunked) {
    auto chunks = decode_chunks_in_place(body, size);
    if (!chunks) return fail(chunks.error());
    size = chunks->size;
    complete = chunks->complete;
  } else if (head.content_length) {
    // More than announced is taken as it came; less means the engine went before it had said everything.
    complete = size >= *head.content_length;
  }
  if (*head.status != 200) return fail(fmt::format("engine {}", *head.status));
  if (!complete) return fail(std::string(answer_cut_off));
  if (size > max_engine_answer) return fail(std::string(answer_too_large));
  // The body moves to the front of the same buffer: no second copy of the answer.
  std::memmove(raw.data(), body, size);
  raw.resize(size);
  return raw;
}

Result<fw::Bytes> read_engine_answer(std::string_view raw) {
  return read_engine_answer(fw::Bytes(raw.begin(), raw.end()));
}

Result<Chunks> decode_chunks_in_place(std::uint8_t* data, std::size_t n) {
  std::string_view all(reinterpret_cast<const char*>(data), n);
  Chunks out;
  std::size_t at = 0;  // what is still to decode begins here; out.size <= at
  while (n - at >= 2) {
    std::size_t eol = all.find("\r\n", at);
    if (eol == std::string_view::npos) break;
    std::string line = fw::utf8_lossy(all.substr(at, eol - at));
    std::string_view field(line);
    field = trim_white_space(field.substr(0, field.find(';')));
    auto size = parse_hex_u64(field);
    if (!size) return fail("bad chunk");
    if (*size == 0) {
      out.complete = true;  // trailers after the last chunk are ignored
      break;
    }
    std::size_t from = eol + 2;
    if (*size > n - from) break;  // an incomplete chunk is dropped whole
    std::memmove(data + out.size, data + from, *size);
    out.size += *size;
    at = from + *size;
    at = n - at < 2 ? n : at + 2;  // the two bytes after the data, whatever they are
  }
  return out;
}

Result<fw::Bytes> decode_chunked(std::string_view raw) {
  fw::Bytes out(raw.begin(), raw.end());
  auto chunks = decode_chunks_in_place(out.data(), out.size());
  if (!chunks) return fail(chunks.error());
  if (!chunks->complete) return fail(std::string(answer_cut_off));
  out.resize(chunks->size);
  return out;
}

void clear_slot(Ai& ai) {
  if (auto engine = std::exchange(ai.slot, std::nullopt)) engine->child->terminate();
}

void clear_engine(fw::App& app) {
  Ai* ai = app.try_state<Ai>();
  if (!ai) return;
  try {
    std::lock_guard lock(ai->lock);
    clear_slot(*ai);
  } catch (const std::system_error&) {
    // The lock could not be taken: nothing to do.
  }
}

}  // namespace qel::ai
