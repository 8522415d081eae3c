#include "e2e/server.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qel::e2e {

namespace fs = std::filesystem;

// Holds both servers and their listening threads behind the header's forward declaration; the TLS
// server loads the certificate and key when it is constructed, and start checks is_valid
// afterwards.
struct LoopbackWeb::Servers {
  Servers(const fs::path& cert, const fs::path& key) : https(cert.c_str(), key.c_str()) {}
  httplib::SSLServer https;
  httplib::Server http;
  std::thread https_thread, http_thread;
};

namespace {

// Reply to a CONNECT once the TLS server is reached; after it the connection carries raw TLS bytes
// in both directions.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Loops over partial sends and retries on EINTR; any other error or a zero-byte send returns
// false. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so the failure comes back as a
// return value.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int connect_local(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until one side closes, or the network goes (`cut`).
void pump(int a, int b, const std::atomic<bool>& cut) {
  // One buffer serves both directions, since each read is forwarded in full before the next recv.
  char buf[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (cut) return;
    // The 100 ms timeout bounds how long a set cut flag goes unnoticed while neither side sends
    // anything.
    int ready = poll(fds, 2, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error also goes through recv, which then returns 0 or -1 and ends the pump,
      // so a close on either side ends the tunnel.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Index 0 is a and index 1 is b, so data read from one descriptor is written to the other.
      if (!send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

// Passes each byte through unsigned char, since std::tolower is undefined for negative char values
// other than EOF.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Registers the /__e2e routes on one server. start calls it for both servers, and each lambda
// captures its own copy of hooks, so the same callbacks fire whichever scheme a page uses.
void add_routes(httplib::Server& s, const SiteHooks& hooks) {
  // Served files ending in .bin get a generic binary content type.
  s.set_file_extension_and_mimetype_mapping("bin", "application/octet-stream");
  s.Post("/__e2e/log", [hooks](const httplib::Request& req, httplib::Response& res) {
    if (hooks.on_log) hooks.on_log(req.body);
    res.set_content("ok", "text/plain");
  });
  // Unlike the log route, done and close set the reply before calling their hook.
  s.Post("/__e2e/done", [hooks](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    if (hooks.on_done) hooks.on_done(req.body);
  });
  s.Post("/__e2e/close", [hooks](const httplib::Request& req, httplib::Response& res) {
    res.set_content("ok", "text/plain");
    if (hooks.on_close) hooks.on_close(req.body);
  });
  s.Get("/__e2e/opener", [hooks](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // Without an opener_calls hook the answer is an empty JSON array.
    res.set_content(hooks.opener_calls ? hooks.opener_calls() : "[]", "application/json");
  });
  s.Get("/__e2e/file", [hooks](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    std::string rel = req.get_param_value("path");
    fs::path p(rel);
    // A path is looked up only when a root is set, the parameter is non-empty, the path is
    // relative, and (from the loop below) no component is ... Example: a/../b fails on its ..
    // component; any refused path reports exists false with size 0.
    bool ok = !hooks.file_root.empty() && !rel.empty() && p.is_relative();
    for (const auto& part : p)
      if (part == "..") ok = false;
    std::error_code ec;
    // This overload of file_size reports failure through ec instead of throwing; a set ec makes
    // exists false.
    auto size = ok ? fs::file_size(hooks.file_root / p, ec) : 0;
    bool exists = ok && !ec;
    res.set_content(std::string("{\"exists\":") + (exists ? "true" : "false") +
                        ",\"size\":" + std::to_string(exists ? size : 0) + "}",
                    "application/json");
  });
  // The peak and current memory of this process, the program's own (the server runs inside it), in KiB.
  s.Get("/__e2e/memory", [](const httplib::Request&, httplib::Response& res) {
    // If the status file cannot be opened, the loop reads nothing and both values stay "0".
    std::ifstream in("/proc/self/status");
    std::string line, hwm = "0", rss = "0";
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string key, value;
      // A status line splits into key and number, e.g. "VmRSS:  12345 kB" gives key VmRSS: and
      // value 12345; the unit word is left unread.
      fields >> key >> value;
      if (key == "VmHWM:") hwm = value;
      if (key == "VmRSS:") rss = value;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content("{\"peak_kib\":" + hwm + ",\"now_kib\":" + rss + "}", "application/json");
  });
  // Holds a sub-resource back, so that a page's load event comes late.
  s.Get("/__e2e/slow", [](const httplib::Request& req, httplib::Response& res) {
    // A missing or non-numeric ms parses as 0; the clamp keeps the delay within 0 to 15000 ms, so
    // ms=-5 waits 0 and ms=60000 waits 15000.
    long ms = std::strtol(req.get_param_value("ms").c_str(), nullptr, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0L, 15000L)));
    res.set_header("Cache-Control", "no-store");
    res.set_content("/* late */", "text/javascript");
  });
  // The character class limits the name to letters, digits, dot, underscore and hyphen, so it goes
  // into the quoted filename without escaping.
  s.Get(R"(/__e2e/attachment/([A-Za-z0-9._-]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content("QEL e2e download " + name + "\n", "application/octet-stream");
  });
  // An attachment whose body breaks off: 64 KiB announced, 1 KiB sent, then the connection closes.
  s.Get(R"(/__e2e/broken/([A-Za-z0-9._-]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // The provider is called with the count of bytes sent so far. The first call writes 1024
    // bytes; the next call, at offset 1024, returns false, which ends the response short of the
    // 65536 bytes announced.
    res.set_content_provider(64 * 1024, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      std::string part(1024, 'x');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  // Host routes go in after the built-in test routes on the same server.
  if (hooks.extra_routes) hooks.extra_routes(s);
}

}  // namespace

LoopbackWeb::LoopbackWeb() = default;
// stop runs only once, so destroying an already stopped LoopbackWeb does nothing more.
LoopbackWeb::~LoopbackWeb() { stop(); }

// Returns false with *error set at the first step that fails, so error must point to a string.
bool LoopbackWeb::start(const fs::path& site, const fs::path& cert, const fs::path& key, SiteHooks hooks,
                        std::string* error) {
  // A certificate or key that cannot be loaded shows only through is_valid, which is checked right
  // after.
  servers_ = std::make_unique<Servers>(cert, key);
  if (!servers_->https.is_valid()) {
    *error = "the test certificate or key cannot be read: " + cert.string();
    return false;
  }
  // Both servers get the same mount and routes; the cast lets the TLS server share one list with
  // the plain server through their common base class.
  for (httplib::Server* s : {static_cast<httplib::Server*>(&servers_->https), &servers_->http}) {
    if (!s->set_mount_point("/", site.string())) {
      *error = "not a folder: " + site.string();
      return false;
    }
    add_routes(*s, hooks);
  }
  https_port_ = servers_->https.bind_to_any_port("127.0.0.1");
  http_port_ = servers_->http.bind_to_any_port("127.0.0.1");
  if (https_port_ <= 0 || http_port_ <= 0) {
    *error = "cannot bind the loopback servers";
    return false;
  }
  // Binding before listening makes both ports known before any thread runs; each listen call then
  // blocks in its own thread until stop.
  servers_->https_thread = std::thread([this] { servers_->https.listen_after_bind(); });
  servers_->http_thread = std::thread([this] { servers_->http.listen_after_bind(); });

  // sin_port stays 0 from value-initialisation, so the kernel picks a free loopback port;
  // getsockname reads that port back below.
  proxy_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // If socket fails, proxy_fd_ is negative and the short-circuit skips bind, so errno still holds
  // the socket error for the message.
  if (proxy_fd_ < 0 || bind(proxy_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(proxy_fd_, 64) != 0 ||
      getsockname(proxy_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = std::string("cannot start the proxy: ") + std::strerror(errno);
    return false;
  }
  proxy_port_ = ntohs(a.sin_port);
  // The accept thread starts last, after proxy_port_ is set.
  proxy_thread_ = std::thread([this] { proxy_loop(); });
  return true;
}

void LoopbackWeb::stop() {
  // The exchange lets only the first caller, whether an explicit call or the destructor, run the
  // teardown.
  if (stopping_.exchange(true)) return;
  // shutdown on the listening socket makes the blocked accept4 fail, so proxy_loop returns and can
  // be joined before the descriptor is closed.
  if (proxy_fd_ >= 0) shutdown(proxy_fd_, SHUT_RDWR);
  if (proxy_thread_.joinable()) proxy_thread_.join();
  if (proxy_fd_ >= 0) close(proxy_fd_);
  if (servers_) {
    // stop makes each server's listen_after_bind return, so the joins below finish.
    servers_->https.stop();
    servers_->http.stop();
    if (servers_->https_thread.joinable()) servers_->https_thread.join();
    if (servers_->http_thread.joinable()) servers_->http_thread.join();
  }
}

// Accepts until stopping_ is set or accept fails with anything other than EINTR; after stop's
// shutdown, accept fails and the loop exits.
void LoopbackWeb::proxy_loop() {
  while (!stopping_) {
    int c = accept4(proxy_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tunnels end with their connections; the process does not wait for them.
    std::thread([this, c] { tunnel(c); }).detach();
  }
}

// Handles one proxy client: reads the head up to the blank line, chooses the upstream from the
// request line, sends whatever must go before the relay, then pumps until either side closes or
// the proxy goes offline. Every exit closes client, and closes up once it has been opened.
void LoopbackWeb::tunnel(int client) {
  // When offline, the connection is closed before any byte is read.
  if (offline_) {
    close(client);
    return;
  }
  std::string head;
  char buf[8192];
  size_t end = std::string::npos;
  // Reads until the blank line appears. A closed client, a read error, or a head already past
  // 65536 bytes without it closes the connection; the size check runs before the append, so the
  // head can grow by one more read past that bound.
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0 || head.size() > 65536) {
      close(client);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes read past the head, such as a request body or the start of a TLS handshake, are kept in
  // rest and sent upstream before the pump starts.
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);
  std::string first = head.substr(0, head.find("\r\n"));
  auto sp1 = first.find(' ');
  // The request line splits as METHOD SP TARGET SP VERSION: for "CONNECT h.test:443 HTTP/1.1",
  // sp1=7 and sp2=18, giving method CONNECT and target h.test:443. With no space at all, method is
  // the whole line and target is empty.
  auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  std::string method = first.substr(0, sp1);
  std::string target = sp1 == std::string::npos ? "" : first.substr(sp1 + 1, sp2 - sp1 - 1);

  int up = -1;
  // CONNECT ignores its target: every host and port is tunnelled to the one TLS server.
  if (method == "CONNECT") {
    up = connect_local(https_port_);
    if (up < 0 || !send_all(client, kEstablished.data(), kEstablished.size())) {
      if (up >= 0) close(up);
      close(client);
      return;
    }
  } else if (lower(target.substr(0, 7)) == "http://") {
    // One request per connection, in origin form, to the plain server.
    auto slash = target.find('/', 7);
    std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    std::string out = method + " " + path + " HTTP/1.1\r\n";
    // Copies the header lines between the request line and end. The last line's \r\n sits at end,
    // so pos moves to end+2 and the loop stops.
    size_t pos = head.find("\r\n") + 2;
    while (pos < end) {
      size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      std::string name = lower(line.substr(0, line.find(':')));
      // Names are compared in lower case; the connection headers are dropped and a single
      // Connection: close is added, so the server ends the connection after one reply.
      if (name != "connection" && name != "proxy-connection" && name != "keep-alive") out += line + "\r\n";
      pos = eol + 2;
    }
    out += "Connection: close\r\n\r\n";
    up = connect_local(http_port_);
    if (up < 0 || !send_all(up, out.data(), out.size())) {
      if (up >= 0) close(up);
      close(client);
      return;
    }
  } else {
    // Anything else, such as an origin-form GET /, gets the 400 and is closed.
    send_all(client, kBadRequest.data(), kBadRequest.size());
    close(client);
    return;
  }
  // Leftover bytes go upstream before the relay starts, so they keep their order ahead of later
  // reads.
  if (!rest.empty()) send_all(up, rest.data(), rest.size());
  // offline_ acts as the cut flag, so going offline ends this relay within one poll interval.
  pump(client, up, offline_);
  close(up);
  close(client);
}

}  // namespace qel::e2e
