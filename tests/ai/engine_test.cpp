#include "ai/engine.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "ai/engine_log.hpp"
#include "ai/fixture.hpp"
#include "framework/fd.hpp"
#include "framework/open_files.hpp"
#include "support/owner.hpp"
#include "support/squatter.hpp"
#include "support/swap.hpp"

using namespace qel;
namespace fs = std::filesystem;

namespace {

std::string answer_text(const Result<fw::Bytes>& r) { return r ? "ok:" + test::text_of(*r) : "error:" + r.error(); }

// A loopback server for one connection: it reads the request head and body, then sends `reply` and closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool answer = true) : reply_(std::move(reply)) {
    fd_ = fw::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_.get(), 4) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback socket");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer] {
      fw::UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c) return;
      char buf[65536];
      for (;;) {
        auto end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto cl = request_.find("Content-Length: ");
          std::size_t n = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
          if (request_.size() >= end + 4 + n) break;
        }
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      if (!answer) {
        ::recv(c.get(), buf, sizeof buf, 0);  // until the client gives up
        return;
      }
      ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }  // after the client's call returned

 private:
  std::string reply_, request_;
  fw::UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

fs::path exe_of(const fs::path& dir) { return dir / ai::engine_file_name; }

// A socket listening on 127.0.0.1 at a port the system gives; `at` says where. Invalid when that fails.
fw::UniqueFd listen_on_loopback(int backlog, sockaddr_in& at) {
  fw::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s.get(), backlog) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return {};
  return s;
}

// The engine host (a program that starts the folder's engine and waits to be killed) and the engine's pid, or 0
// when it started none.
struct Host {
  pid_t pid = -1;
  int engine = 0;
};
Host start_host(const fs::path& folder, const char* soft_limit = nullptr) {
  int out[2];
  if (::pipe(out) != 0) return {};
  Host h;
  h.pid = ::fork();
  if (h.pid == 0) {
    ::dup2(out[1], 1);
    ::execl(QEL_ENGINE_HOST, QEL_ENGINE_HOST, folder.c_str(), soft_limit, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (!line.empty()) h.engine = std::stoi(line);
  return h;
}

}  // namespace

TEST(EngineAnswer, Parsing) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {chunked + "5\r\nhello\r\n0\r\n\r\n", "ok:hello"},
      {chunked + "zz\r\nhello\r\n0\r\n\r\n", "error:bad chunk"},
      {"HTTP/1.1 500 Oops\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", "error:bad chunk"},  // before the status
      {chunked + "5\r\nhello\r\n64\r\n0123456789", "error:the local AI's answer was cut off"},
      {chunked + "5\r\nhello\r\n", "error:the local AI's answer was cut off"},  // no last chunk
      {chunked + "5\r\nhello\r\n0\r\n", "ok:hello"},
      {"HTTP/1.1 503 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n64\r\n0123456789", "error:engine 503"},
      {chunked + "5;name=v\r\nhello\r\n+3 \r\nabc\r\n0\r\nTrailer: x\r\n\r\n", "ok:helloabc"},
      {chunked + "6\r\nhello\nXY0\r\n\r\n", "ok:hello\n"},  // the two bytes after the data are skipped, whatever
      {chunked + "\r\nhello\r\n", "error:bad chunk"},
      {chunked + "-5\r\nhello\r\n", "error:bad chunk"},
      {chunked + "+\r\nhello\r\n", "error:bad chunk"},
      {chunked + "10000000000000000\r\nx\r\n", "error:bad chunk"},                         // beyond 64 bits
      {chunked + "ffffffffffffffff\r\nx\r\n", "error:the local AI's answer was cut off"},  // more than came
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nbody\r\n", "ok:body\r\n"},             // taken as it came
      // A body shorter than announced: the engine went before it had said everything.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"choices\":[{\"i\"",
       "error:the local AI's answer was cut off"},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:\t 5 \r\n\r\nhell", "error:the local AI's answer was cut off"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "ok:hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nhell", "ok:hell"},  // no number: nothing to hold it to
      {"HTTP/1.1 503 X\r\nContent-Length: 100\r\n\r\nhell", "error:engine 503"},
      // Chunked wins over a Content-Length.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", "ok:hi"},
      {"HTTP/1.1 404 Not Found\r\n\r\n{}", "error:engine 404"},
      {"HTTP/1.1 200 OK\r\n", "error:no answer"},
      {"", "error:no answer"},
      {"HTTP/1.1 OK\r\n\r\n", "error:no status"},
      {"HTTP/1.1\r\n\r\n", "error:no status"},
      {"HTTP/1.1 70000 X\r\n\r\n", "error:no status"},
      {"HTTP/1.1 +200 OK\r\n\r\nx", "ok:x"},
      {"HTTP/1.1  200\r\n\r\n", "ok:"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(ai::read_engine_answer(c.raw)), c.expected) << c.raw;
}

// The bridge carries at most max_engine_answer bytes: a larger body is refused, one of exactly that size passes.
TEST(EngineAnswer, SizeBound) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  fw::Bytes raw(head.begin(), head.end());
  raw.resize(head.size() + ai::max_engine_answer, 'x');
  auto fits = ai::read_engine_answer(std::move(raw));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), ai::max_engine_answer);
  fits->insert(fits->begin(), head.begin(), head.end());
  fits->push_back('x');
  auto over = ai::read_engine_answer(std::move(*fits));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the local AI's answer is too large");
}

TEST(EngineRequest, SendsTheSixLinesAndTheBody) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto r = ai::local_request(server.port(), "k3y", "POST", "/v1/chat/completions", test::bytes_of("{\"a\":1}"), 5);
  EXPECT_EQ(answer_text(r), "ok:ok");
  EXPECT_EQ(server.request(),
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k3y\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

TEST(EngineRequest, HealthCheckCarriesAnEmptyBody) {
  OneShotServer server("HTTP/1.1 503 Loading\r\n\r\n{}");
  EXPECT_EQ(answer_text(ai::local_request(server.port(), "k", "GET", "/health", {}, 5)), "error:engine 503");
  EXPECT_NE(server.request().find("GET /health HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(server.request().find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST(EngineRequest, ConnectionFailures) {
  std::uint16_t port;
  {
    OneShotServer gone("");
    port = gone.port();
  }  // closed: nothing listens there now
  EXPECT_EQ(answer_text(ai::local_request(port, "k", "GET", "/health", {}, 5)),
            "error:Connection refused (os error 111)");

  OneShotServer silent("", false);  // takes the request and never answers
  EXPECT_EQ(answer_text(ai::local_request(silent.port(), "k", "GET", "/health", {}, 1)),
            "error:Resource temporarily unavailable (os error 11)");
}

// A listener whose queue is full takes no more connections: the connect wait runs out.
TEST(EngineRequest, ConnectWaitRunsOut) {
  sockaddr_in a{};
  fw::UniqueFd listener = listen_on_loopback(0, a);
  ASSERT_TRUE(listener);
  // Fill the queue with connections that are never accepted.
  std::vector<fw::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fw::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(std::move(c));
  }
  EXPECT_EQ(answer_text(ai::local_request(ntohs(a.sin_port), "k", "GET", "/health", {}, 1)),
            "error:connection timed out");
}

TEST(EngineArgs, OrderAndVisionPair) {
  test::TempDir d;
  auto args = ai::EngineArgs(d.path(), "999");
  std::vector<std::string> expected = {
      "-m", (d.path() / "model.gguf").string(), "--host", "127.0.0.1", "-c", "8192", "--parallel", "1", "-ngl", "999"};
  EXPECT_EQ(args, expected);
  fs::create_directories(d.path() / "mmproj.gguf");  // a folder is not the picture part
  EXPECT_EQ(ai::EngineArgs(d.path(), "999"), expected);
  fs::remove(d.path() / "mmproj.gguf");
  test::write_file(d.path() / "mmproj.gguf", "GGUF");
  expected.push_back("--mmproj");
  expected.push_back((d.path() / "mmproj.gguf").string());
  EXPECT_EQ(ai::EngineArgs(d.path(), "999"), expected);
}

TEST(EngineKey, FreshHexEachTime) {
  auto a = ai::make_engine_key(), b = ai::make_engine_key();
  EXPECT_NE(a, b);
  for (const auto& k : {a, b}) {
    ASSERT_EQ(k.size(), 32u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
}

// The key and the port reach the engine in its environment, never on its command line; the engine runs in its own
// folder, finds its libraries there, leads a process group of its own, and is reaped once terminated.
TEST(EngineStart, StartsReadyAndKeepsTheKeyOffTheCommandLine) {
  test::TempDir d;
  test::install_engine(d.path());
  auto e = ai::start_engine(d.path(), "999");
  ASSERT_TRUE(e) << e.error();
  const int pid = e->child->pid();
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(e->exe, exe_of(d.path()));
  EXPECT_EQ(e->key.size(), 32u);

  std::string cmdline = test::read_file(proc + "/cmdline");
  EXPECT_EQ(cmdline.find(e->key), std::string::npos);
  EXPECT_EQ(cmdline.find(std::to_string(e->port)), std::string::npos);
  EXPECT_NE(cmdline.find(std::string("--host") + '\0' + "127.0.0.1" + '\0'), std::string::npos);
  std::string environ = test::read_file(proc + "/environ");
  EXPECT_NE(environ.find(std::string("\0LLAMA_API_KEY=", 15) + e->key + std::string("\0", 1)), std::string::npos);
  EXPECT_NE(environ.find(std::string("\0LLAMA_ARG_PORT=", 16) + std::to_string(e->port) + std::string("\0", 1)),
            std::string::npos);
  // The libraries are found through the engine's folder held open in it, not through its path.
  const std::string libs = std::string("\0LD_LIBRARY_PATH=/proc/self/fd/", 31);
  const auto at = environ.find(libs);
  ASSERT_NE(at, std::string::npos);
  const auto from = at + libs.size();
  const std::string fd = environ.substr(from, environ.find_first_of(std::string(":\0", 2), from) - from);
  EXPECT_EQ(fs::read_symlink(proc + "/fd/" + fd), d.path());
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), d.path());
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(fs::status(proc + "/fd/0").type(), fs::file_type::character);  // the null device
  EXPECT_EQ(fs::status(proc + "/fd/2").type(), fs::file_type::fifo);       // its output is kept

  // Asked with the key it answers; without it, 401.
  auto with_key = ai::local_request(e->port, e->key, "POST", "/v1/chat/completions", test::bytes_of("hi"), 5);
  EXPECT_EQ(answer_text(with_key), "ok:hi");
  EXPECT_EQ(answer_text(ai::local_request(e->port, "wrong", "POST", "/v1/chat/completions", test::bytes_of("hi"), 5)),
            "error:engine 401");

  EXPECT_FALSE(e->child->ended());
  e->child->terminate();
  EXPECT_TRUE(test::eventually([&] { return e->child->ended() && !fs::exists(proc); })) << "not reaped";
  e->child->terminate();  // already gone: nothing happens
}

// llama.cpp's server needs the libraries beside it: started from its descriptor, it still finds them in its folder.
TEST(EngineStart, FindsTheLibrariesBesideTheEngine) {
  test::TempDir d;
  const fs::path sub = d.path() / "e-0123456789ab", exe = sub / ai::engine_file_name;
  fs::create_directories(sub);
  fs::copy_file(QEL_FAKE_ENGINE_LINKED, exe);
  fs::copy_file(QEL_FAKE_ENGINE_LIB, sub / fs::path(QEL_FAKE_ENGINE_LIB).filename());
  test::write_file(d.path() / "engine.ok", "e-0123456789ab");
  test::write_file(d.path() / "model.gguf", "GGUF");
  // On its own the program cannot even be loaded.
  const int alone = std::system(("cd / && " + exe.string() + " 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(alone));
  ASSERT_EQ(WEXITSTATUS(alone), 127);

  auto e = ai::start_engine(d.path(), "0");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->exe, exe);
  EXPECT_EQ(answer_text(ai::local_request(e->port, e->key, "GET", "/health", {}, 5)), R"(ok:{"status":"ok"})");
  e->child->terminate();
}

// An entry of the engine is exchanged, again and again, with a link to another user's program or folder, whose
// engine leaves a mark when it runs: the engine sub-folder itself, or the flat layout's engine, a link to the fake
// engine. Whatever the timing, the engine that runs is the one that was checked.
TEST(EngineStart, RunsTheEngineThatWasCheckedWhileItsEntryIsSwapped) {
  if (!test::can_give_away()) GTEST_SKIP() << "only root can plant another user's program";
  const std::string sub = "e-0123456789ab";
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "the flat engine a link" : "the engine sub-folder");
    test::TempDir d, outside, real;
    const fs::path mark = outside.path() / "ran";
    test::write_file(outside.path() / ai::engine_file_name, "#!/bin/sh\necho ran >> '" + mark.string() + "'\n");
    fs::permissions(outside.path() / ai::engine_file_name, fs::perms::owner_all);
    test::write_file(d.path() / "model.gguf", "GGUF");
    fs::path entry, swap = d.path() / "swap";
    if (flat) {
      test::install_engine(real.path(), false);
      entry = d.path() / ai::engine_file_name;
      fs::create_symlink(real.path() / ai::engine_file_name, entry);
      fs::create_symlink(outside.path() / ai::engine_file_name, swap);
      ASSERT_TRUE(test::give_away(outside.path() / ai::engine_file_name));
    } else {
      entry = d.path() / sub;
      test::install_engine(entry, false);
      test::write_file(d.path() / "engine.ok", sub);
      fs::create_directory_symlink(outside.path(), swap);
      ASSERT_TRUE(test::give_away(outside.path()));
    }

    const ai::HealthWait wait{std::chrono::milliseconds(5), std::chrono::milliseconds(5000)};
    int started = 0, refused = 0;
    {
      test::NameSwapper swapper(entry, swap, long{1} << 40, 20);
      // Many starts find the other entry, or a lookup the swaps keep disturbing: until ten engines ran.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int i = 0; i < 400 && started < 10 && std::chrono::steady_clock::now() < end; ++i) {
        auto e = ai::start_engine(d.path(), "0", wait);
        if (e) {
          ++started;
          e->child->terminate();
        } else if (e.error() == "No such file or directory (os error 2)" ||
                   e.error() == "Operation not permitted (os error 1)") {
          ++refused;  // the other entry stood there: no engine in place
        } else {
          ADD_FAILURE() << e.error();
        }
      }
      EXPECT_TRUE(swapper.stop());
    }
    EXPECT_FALSE(fs::exists(mark)) << "another user's program ran";
    EXPECT_GT(started, 0);
    // Each start that ran was the fake engine, wherever the swap left its entry.
    fs::path worked_in = d.path();
    if (!flat) worked_in = fs::is_symlink(entry) ? swap : entry;
    EXPECT_EQ(test::starts(worked_in).size(), static_cast<std::size_t>(started));
    RecordProperty(flat ? "refused_flat" : "refused_sub", refused);
  }
}

TEST(EngineStart, WaitsWhileTheModelLoads) {
  test::TempDir d;
  test::install_engine(d.path());
  test::write_file(d.path() / "fake-health-503", "1500");
  auto e = ai::start_engine(d.path(), "0");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(test::starts(d.path()).size(), 1u);
  EXPECT_GE(test::lines_of(d.path() / "health.log").size(), 2u);  // asked again while it loaded
  e->child->terminate();
}

// The health wait with its steps scaled down: an engine that never gets ready is asked again at the wait's pace
// until the limit has passed, then terminated.
TEST(EngineStart, HealthWaitGivesUpAfterItsLimit) {
  test::TempDir d;
  test::install_engine(d.path());
  test::write_file(d.path() / "fake-health-503", "100000000");
  const ai::HealthWait wait{std::chrono::milliseconds(100), std::chrono::milliseconds(3000)};
  const auto before = std::chrono::steady_clock::now();
  auto e = ai::start_engine(d.path(), "0", wait);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the local AI could not start");
  EXPECT_GT(took, wait.limit);  // the limit was waited out
  // Every try but the last is followed by a pause: no more tries than the limit holds pauses, and more than one.
  const auto tries = test::lines_of(d.path() / "health.log").size();
  EXPECT_GE(tries, 2u);
  EXPECT_LE(tries, static_cast<std::size_t>(wait.limit / wait.pause) + 2);
  auto s = test::starts(d.path());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(s[0].pid); })) << "not terminated";
}

TEST(EngineStart, EngineThatExitsFailsWithoutWaitingItOut) {
  test::TempDir d;
  test::install_engine(d.path());
  test::write_file(d.path() / "fake-exit", "");
  auto before = std::chrono::steady_clock::now();
  auto e = ai::start_engine(d.path(), "0");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the local AI could not start");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(90));  // far below the 180 s wait
  auto s = test::starts(d.path());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(s[0].pid)); })) << "not reaped";
}

// An engine that is a script (a wrapper around the real program) is started from its descriptor as well: its
// interpreter reads it through /dev/fd.
TEST(EngineStart, AScriptEngineStarts) {
  test::TempDir d, real;
  test::install_engine(real.path());
  test::write_file(exe_of(d.path()), "#!/bin/sh\nexec '" + exe_of(real.path()).string() + "' \"$@\"\n");
  fs::permissions(exe_of(d.path()), fs::perms::owner_all);
  test::write_file(d.path() / "model.gguf", "GGUF");
  auto e = ai::start_engine(d.path(), "0");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(answer_text(ai::local_request(e->port, e->key, "GET", "/health", {}, 5)), R"(ok:{"status":"ok"})");
  e->child->terminate();
}

TEST(EngineStart, ProgramThatCannotRun) {
  test::TempDir d;
  auto missing = ai::start_engine(d.path(), "0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  test::write_file(exe_of(d.path()), "not a program");
  fs::permissions(exe_of(d.path()), fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = ai::start_engine(d.path(), "0");
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

// The engine ends with the program, also when the program is killed and no exit event runs.
TEST(EngineStart, DiesWithTheProgram) {
  test::TempDir d;
  test::install_engine(d.path());
  const Host host = start_host(d.path());
  ASSERT_NE(host.engine, 0) << "the host did not start an engine";
  const int engine = host.engine;
  EXPECT_FALSE(test::process_gone(engine));
  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(engine); })) << "engine " << engine << " outlived";
}

// Another user listens on the port before the engine can: nothing is sent there, the engine of that start is
// stopped, and the start moves to another port once; when that one is taken too, it gives up.
TEST(EngineStart, PortTakenByAnotherProgram) {
  for (const bool second_taken : {false, true}) {
    test::TempDir d;
    test::install_engine(d.path());
    test::Squatter first, second;
    if (::geteuid() == 0) {
      ASSERT_EQ(first.uid(), test::Squatter::other_user);
    }
    const std::uint16_t ports[] = {first.port(), second_taken ? second.port() : test::free_loopback_port()};
    std::size_t asked = 0;
    ai::HealthWait wait{std::chrono::milliseconds(50), std::chrono::milliseconds(10000)};
    wait.port_for_test = [&]() -> Result<std::uint16_t> {
      if (asked == 2) return fail("asked for a third port");
      return ports[asked++];
    };
    auto e = ai::start_engine(d.path(), "0", wait);
    EXPECT_EQ(asked, 2u) << second_taken;
    EXPECT_EQ(first.bytes_received() + second.bytes_received(), 0u) << second_taken;
    if (second_taken) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), "the local AI could not start: its port was taken by another program");
    } else {
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->port, ports[1]);
      EXPECT_EQ(answer_text(ai::local_request(e->port, e->key, "GET", "/health", {}, 5)), R"(ok:{"status":"ok"})");
    }
    // The engines of the starts that gave up are stopped (one may have been stopped before it ran far enough to
    // note its start).
    for (const auto& start : test::starts(d.path())) {
      if (!e || start.pid != e->child->pid()) {
        EXPECT_TRUE(test::eventually([&] { return test::process_gone(start.pid); })) << "not stopped";
      }
    }
    if (e) e->child->terminate();
  }
}

// A request that names the engine it is for is sent only where that engine itself listens.
TEST(EngineRequest, NothingIsSentWhereTheEngineDoesNotListen) {
  test::TempDir d;
  test::install_engine(d.path());
  auto e = ai::start_engine(d.path(), "0");
  ASSERT_TRUE(e) << e.error();
  const ai::RequestGuard guard{e->child.get(), nullptr};
  test::Squatter squatter;
  EXPECT_EQ(ai::listener_on(squatter.port(), *e->child), ai::Listener::other);
  EXPECT_EQ(ai::listener_on(e->port, *e->child), ai::Listener::engine);
  EXPECT_EQ(answer_text(ai::local_request(squatter.port(), e->key, "POST", "/v1/chat/completions",
                                          test::bytes_of("secret"), 5, guard)),
            "error:the local AI's port is held by another program");
  EXPECT_EQ(squatter.bytes_received(), 0u);
  EXPECT_EQ(
      answer_text(ai::local_request(e->port, e->key, "POST", "/v1/chat/completions", test::bytes_of("hi"), 5, guard)),
      "ok:hi");
  e->child->terminate();
  ASSERT_TRUE(test::eventually([&] { return e->child->ended(); }));
  EXPECT_EQ(ai::listener_on(e->port, *e->child), ai::Listener::nobody);
  EXPECT_EQ(answer_text(ai::local_request(e->port, e->key, "GET", "/health", {}, 5, guard)),
            "error:Connection refused (os error 111)");
}

// The program raises its own open-files limit; the engine gets the one the program was given.
TEST(EngineStart, TheEngineGetsTheOpenFilesLimitTheProgramWasGiven) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 300) GTEST_SKIP() << "hard limit too low to tell the two apart";
  test::TempDir d;
  test::install_engine(d.path());
  const Host host = start_host(d.path(), "300");
  // "Max open files  <soft>  <hard>  files" of a process.
  auto soft_limit = [](int pid) {
    for (const auto& l : test::lines_of("/proc/" + std::to_string(pid) + "/limits"))
      if (l.starts_with("Max open files")) return std::stoul(l.substr(15));
    return 0ul;
  };
  if (host.engine != 0) {
    EXPECT_EQ(soft_limit(host.pid), mine.rlim_max);  // the program's own is raised
    EXPECT_EQ(soft_limit(host.engine), 300u);
  }
  ::kill(host.pid, SIGKILL);
  ::waitpid(host.pid, nullptr, 0);
  ASSERT_NE(host.engine, 0) << "the host did not start an engine";
}

// A start that fails leaves what the engine last wrote, at most the bound, in a log only the user can read, which
// the next failed start replaces; the error names it.
TEST(EngineStart, AFailedStartLeavesTheEnginesLastOutputInALog) {
  test::TempDir d, state;
  test::install_engine(d.path());
  const fs::path log = state.path() / "app" / "engine.log";
  fs::create_directories(log.parent_path());
  test::write_file(log, "an older log");
  ::chmod(log.c_str(), 0644);
  test::write_file(d.path() / "fake-exit", "");
  test::write_file(d.path() / "fake-noise", "200000");
  ai::HealthWait wait;
  wait.log = log;
  auto e = ai::start_engine(d.path(), "0", wait);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "the local AI could not start (what it wrote is in " + log.string() + ")");
  std::string text = test::read_file(log);
  EXPECT_EQ(text.size(), ai::engine_log_bound);
  EXPECT_TRUE(text.ends_with("\nexiting as told with -ngl 0\n")) << text.substr(text.size() - 100);
  EXPECT_NE(text.find("noise line "), std::string::npos);
  EXPECT_EQ(text.find("noise line 0\n"), std::string::npos);  // the first lines made way for the last ones
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(d.path() / "fake-noise");
  e = ai::start_engine(d.path(), "0", wait);
  ASSERT_FALSE(e);
  EXPECT_EQ(test::read_file(log), "exiting as told with -ngl 0\n");
  for (const auto& entry : fs::directory_iterator(log.parent_path()))
    EXPECT_EQ(entry.path().filename(), "engine.log");  // nothing left aside
}

// Where the socket diagnostics cannot be asked, the tables of /proc/net tell the listeners that a connection to
// 127.0.0.1 reaches: bound to it or to every address, IPv4-mapped too, listening (state 0A) only.
TEST(EngineListeners, ReadFromTheSocketTables) {
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const std::string v4 =
      head +
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 101 1\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 102 1\n"
      "   2: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 103 1\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 104 1\n"
      "   4: 0100007F:1F90 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1000        0 105 1\n";
  EXPECT_EQ(ai::listeners_in_table(v4, false, 0x1F90), (std::vector<unsigned long>{101, 102}));
  EXPECT_EQ(ai::listeners_in_table(v4, false, 0x1F92), std::vector<unsigned long>{});
  const std::string v6 =
      head +
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 0:0 00:0 0 1000 0 201 1\n"
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 0:0 00:0 0 1000 0 202 1\n"
      "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 0:0 00:0 0 1000 0 203 1\n";
  EXPECT_EQ(ai::listeners_in_table(v6, true, 0x1F90), (std::vector<unsigned long>{201, 203}));  // not ::1
  EXPECT_FALSE(ai::listeners_in_table(head + "   0: 0100007F:1F90 0 0A 0:0 0:0 0 0 0 x 1\n", false, 0x1F90));

  // The system's own table names a listener of this test by the inode of its socket.
  sockaddr_in a{};
  fw::UniqueFd listener = listen_on_loopback(1, a);
  ASSERT_TRUE(listener);
  struct stat st {};
  ASSERT_EQ(::fstat(listener.get(), &st), 0);
  EXPECT_EQ(ai::listeners_in_table(test::read_file("/proc/net/tcp"), false, ntohs(a.sin_port)),
            std::vector<unsigned long>{static_cast<unsigned long>(st.st_ino)});
}
