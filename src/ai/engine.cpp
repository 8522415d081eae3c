#include "ai/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "ai/folder.hpp"
#include "ai/text.hpp"
#include "framework/fd.hpp"
#include "framework/text.hpp"

extern char** environ;

namespace qel::ai {

namespace fs = std::filesystem;

namespace {

constexpr int connect_wait_ms = 2000;
constexpr std::size_t read_block = 65536;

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
    for (int std_fd = 0; std_fd < 3; ++std_fd)
      if (::dup2(null, std_fd) < 0) die(errno);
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

Launch launch_of(const OpenEngine& engine, std::vector<std::string> args, const std::string& key) {
  Launch l;
  l.argv.push_back(engine.path.string());
  for (auto& a : args) l.argv.push_back(std::move(a));
  l.folder = engine.folder.get();
  l.program = engine.program.get();
  // The engine's libraries lie beside it, in the folder that was checked, not at whatever its path names now.
  std::string libs = fmt::format("/proc/self/fd/{}", l.folder);
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LLAMA_API_KEY=")) continue;
    if (v.starts_with("LD_LIBRARY_PATH=")) {
      if (v.size() > 16) libs += ":" + std::string(v.substr(16));
      continue;
    }
    l.env.emplace_back(v);
  }
  l.env.push_back("LD_LIBRARY_PATH=" + libs);
  l.env.push_back("LLAMA_API_KEY=" + key);
  return l;
}

Result<std::uint16_t> free_port() {
  fw::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return fail(os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(os_error());
  if (::listen(s.get(), 128) != 0) return fail(os_error());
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

// Reads until the engine closes the connection, into one buffer: sized by the Content-Length when the head gives
// one, and never beyond what the bridge could carry.
Result<fw::Bytes> read_until_closed(int fd) {
  constexpr std::size_t most = max_engine_answer + engine_answer_framing;
  fw::Bytes raw;
  raw.reserve(read_block);
  std::size_t head_end = std::string_view::npos;
  std::vector<std::uint8_t> block(read_block);
  for (;;) {
    ssize_t n = ::recv(fd, block.data(), block.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error());
    }
    if (n == 0) return raw;
    const std::size_t got = static_cast<std::size_t>(n);
    if (raw.size() + got > most) return fail(std::string(answer_too_large));
    const std::size_t before = raw.size();
    raw.insert(raw.end(), block.begin(), block.begin() + n);
    if (head_end != std::string_view::npos) continue;
    head_end = find_head_end(raw, before < 3 ? 0 : before - 3);
    if (head_end == std::string_view::npos) continue;
    AnswerHead h = read_head(std::string_view(reinterpret_cast<const char*>(raw.data()), head_end));
    if (h.chunked || !h.content_length) {
      // No length to go by: room for the largest answer, taken only as pages are written, so the buffer never
      // grows by doubling (two copies of a large answer at once).
      raw.reserve(most);
      continue;
    }
    if (*h.content_length > max_engine_answer) return fail(std::string(answer_too_large));
    raw.reserve(head_end + 4 + static_cast<std::size_t>(*h.content_length));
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

std::vector<std::string> EngineArgs(const fs::path& folder, std::uint16_t port, std::string_view ngl) {
  std::vector<std::string> a = {"-m",         (folder / model_file_name).string(),
                                "--host",     "127.0.0.1",
                                "--port",     std::to_string(port),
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

Result<RunningEngine> start_engine(const fs::path& folder, std::string_view ngl, HealthWait wait) {
  auto port = free_port();
  if (!port) return fail(port.error());
  std::string key = make_engine_key();
  auto engine = open_engine(folder);
  if (!engine) return fail(os_error());
  if (on_noexec_file_system(engine->program.get())) return fail(std::string(noexec_text));
  engine->folder = above_standard_streams(std::move(engine->folder));
  engine->program = above_standard_streams(std::move(engine->program));
  if (!engine->folder || !engine->program) return fail(os_error());
  Launch launch = launch_of(*engine, EngineArgs(folder, *port, ngl), key);
  auto pid = Spawner::get().run([&launch] { return fork_exec(launch); });
  if (!pid) return fail(pid.error());
  auto child = EngineProcess::adopt(*pid);
  fs::path exe = std::move(engine->path);
  engine.reset();

  const auto stopped = [&] { return wait.stop && wait.stop->load(); };
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (stopped()) break;
    if (local_request(*port, key, "GET", "/health", {}, 5)) return RunningEngine{child, std::move(key), exe, *port};
    if (child->ended()) break;
    if (std::chrono::steady_clock::now() - started > wait.limit) break;
    // The pause in short steps, so that a closing program does not wait for a model that is still loading.
    const auto resume = std::chrono::steady_clock::now() + wait.pause;
    while (!stopped() && std::chrono::steady_clock::now() < resume)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          resume - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
  }
  child->terminate();
  if (stopped()) return fail(std::string(program_closing));
  return fail("the local AI could not start");
}

Result<fw::Bytes> local_request(std::uint16_t port, std::string_view key, std::string_view method,
                                std::string_view path, const fw::Bytes& body, unsigned limit) {
  auto s = connect_loopback(port);
  if (!s) return fail(s.error());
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

  auto raw = read_until_closed(fd);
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
