#pragma once
// The loopback web that e2e pages run in: one HTTPS and one plain HTTP server for every host name, and an HTTP
// proxy in front of them that the runner's web view (only it) uses. CONNECT host:port goes to the HTTPS server
// whatever the host and port; a plain request goes to the HTTP server.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace qel::e2e {

struct SiteHooks {
  // POST /__e2e/log: the body.
  std::function<void(const std::string&)> on_log;
  // POST /__e2e/done: the body.
  std::function<void(const std::string&)> on_done;
  // POST /__e2e/close: the verdict, after which the runner closes the window as a user would.
  std::function<void(const std::string&)> on_close;
  // GET /__e2e/opener: what the page's addresses handed to the system so far, as a JSON text.
  std::function<std::string()> opener_calls;
  // GET /__e2e/file?path=REL looks the path up under this folder (HOME); empty: not served.
  std::filesystem::path file_root;
  // Extra routes of a host program (the benchmark), added before the static files.
  std::function<void(httplib::Server&)> extra_routes;
};

class LoopbackWeb {
 public:
  LoopbackWeb();
  ~LoopbackWeb();
  LoopbackWeb(const LoopbackWeb&) = delete;
  LoopbackWeb& operator=(const LoopbackWeb&) = delete;

  // Serves `site` on loopback; the error text when a server cannot start.
  bool start(const std::filesystem::path& site, const std::filesystem::path& cert, const std::filesystem::path& key,
             SiteHooks hooks, std::string* error);
  int proxy_port() const { return proxy_port_; }
  // Offline: the proxy takes no connection and cuts the ones it carries, as when the network is gone.
  void set_offline(bool offline) { offline_ = offline; }
  int https_port() const { return https_port_; }
  void stop();

 private:
  void proxy_loop();
  void tunnel(int client);

  struct Servers;
  std::unique_ptr<Servers> servers_;
  int proxy_fd_ = -1;
  int proxy_port_ = 0;
  int https_port_ = 0;
  int http_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> offline_{false};
  std::thread proxy_thread_;
};

}  // namespace qel::e2e
